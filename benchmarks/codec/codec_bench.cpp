// SPDX-License-Identifier: MIT
// Payload codec and message reader/writer benchmarks.
//
// Each library operation that has a raw counterpart is timed in the same run
// next to the dependency doing the same work: libb64's streaming coder in
// 1024-byte chunks for the payload operations, rapidxml parsing a fresh copy
// of the same text for the readers. The ratios are printed after the run.
//
//   tarvik_codec_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N]
//
// On a busy machine single runs vary by a third; the ratios take the best of
// the repetitions, so a few repetitions give steadier figures.
#include "CopyOut.h"
#include "GetEndPointsMessage.h"
#include "MessageXml.h"
#include "TarvikMessageLib.h"

#include <benchmark/benchmark.h>
#include <rapidxml/rapidxml.hpp>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;

// Signed 64-bit, the type that Arg() takes and state.range() returns, so the sizes in main pass
// through without conversion.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
// An int because libb64 takes its block lengths as int. Both raw coders step through their input
// by this amount.
constexpr int CHUNK = 1024;

// The type of the host messages the payload benchmarks make.
const std::string BENCH_HOST_TYPE = std::string(HostMessage::TYPE_PREFIX) + "bench";

// ---------------------------------------------------------------------------
// Inputs, built once per size and shared by every benchmark that needs them.

// Incompressible-looking bytes, NULs included, the same on every run.
std::string MakeBytes(size_t length) {
    // A xorshift generator with a fixed start value. The state must not be zero, since shifts and
    // XORs would keep it at zero and fill the string with NULs. The top byte of the state becomes
    // the output byte.
    std::string bytes(length, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 56);
    }
    return bytes;
}

// Hands CopyOut the size and a callback that fills the buffer, the same size-then-fill pair of
// calls that the benchmarks below make by hand.
std::string DataOf(const TarvikMessage& message) {
    return brenlo::tarvik::impl::CopyOut(message.GetDataSize(), [&](char* b) { message.GetData(b); });
}

std::string XmlOf(const TarvikMessage& message) {
    return brenlo::tarvik::impl::CopyOut(message.GetXmlSize(), [&](char* b) { message.ToXml(b); });
}

// The fields other than bytes are derived from bytes, so the library and the raw side of a
// comparison work on the same content. Benchmarks get it as const and must leave it unchanged for
// the next one.
struct PayloadInput {
    std::string bytes;
    std::unique_ptr<HostMessage> host;  // carrying the bytes as its payload
    std::string data;                   // its data element
    std::string envelope;               // its envelope
};

// Builds the input on the first request for a size and returns the stored one afterwards. Entries
// of a std::map stay in place when others are added, so a returned reference remains valid until
// the program ends. The lookup takes no lock, so calls must come from one thread, which holds as
// no benchmark here asks for more.
const PayloadInput& Payload(size_t length) {
    static std::map<size_t, PayloadInput> inputs;
    auto found = inputs.find(length);
    if (found != inputs.end()) return found->second;
    PayloadInput& input = inputs[length];
    input.bytes = MakeBytes(length);
    input.host.reset(new HostMessage(BENCH_HOST_TYPE.c_str()));
    // The app id and the payload must be set before DataOf and XmlOf run, because those copy out
    // the message as it stands at that moment.
    MessageUtil::SetAppId(*input.host, "VRQA");
    input.host->SetPayload(input.bytes.data(), input.bytes.size());
    input.data = DataOf(*input.host);
    input.envelope = XmlOf(*input.host);
    return input;
}

// ---------------------------------------------------------------------------
// The raw dependencies.

size_t EncodedBound(size_t length) { return 4 * ((length + 2) / 3) + length / 54 + 16; }

// Encodes length bytes into out, which needs room for EncodedBound(length) characters, and returns
// the number written; callers go by that count and not by a terminator. The state has to live
// across chunks: 1024 is 341 * 3 + 1, so a full chunk ends inside a three-byte group and its
// leftover bits belong to the next one.
size_t RawEncode(const char* data, size_t length, char* out) {
    base64_encodestate state;
    base64_init_encodestate(&state);
    size_t written = 0;
    for (size_t done = 0; done < length; done += CHUNK) {
        // The last chunk takes what remains: 200 bytes are one chunk of 200, 8192 bytes are eight
        // of 1024. The explicit size_t is needed because CHUNK is an int and std::min wants one
        // type; the result is at most 1024 and fits an int.
        const int chunk = static_cast<int>(std::min<size_t>(CHUNK, length - done));
        written += static_cast<size_t>(base64_encode_block(data + done, chunk, out + written, &state));
    }
    // Writes the characters still held in the state and the padding. It must come once, after the
    // last chunk; without it a length that is not a multiple of three would lose its end.
    written += static_cast<size_t>(base64_encode_blockend(out + written, &state));
    return written;
}

// The reverse of RawEncode, with the state again joining groups of four characters that a chunk
// boundary splits. There is no closing call, as libb64's decoder writes out bytes as soon as it
// has their bits. Returns the number of bytes, with no terminator added.
size_t RawDecode(const char* text, size_t length, char* out) {
    base64_decodestate state;
    base64_init_decodestate(&state);
    size_t written = 0;
    for (size_t done = 0; done < length; done += CHUNK) {
        const int chunk = static_cast<int>(std::min<size_t>(CHUNK, length - done));
        written += static_cast<size_t>(base64_decode_block(text + done, chunk, out + written, &state));
    }
    return written;
}

// What every reader starts with: a NUL-terminated copy parsed in place.
void RawParse(const std::string& text) {
    // The + 1 takes in the NUL that c_str() guarantees, which rapidxml needs to find the end.
    // Parsing writes into the buffer, so the shared input text cannot be handed over directly. The
    // copy is declared before the document because the nodes point into it and it has to outlive
    // them.
    std::vector<char> copy(text.c_str(), text.c_str() + text.size() + 1);
    rapidxml::xml_document<char> document;
    // The flag leaves out separate data nodes; the text is still reachable as the value of its
    // element.
    document.parse<rapidxml::parse_no_data_nodes>(copy.data());
    benchmark::DoNotOptimize(document.first_node());
}

// ---------------------------------------------------------------------------
// Payload operations against libb64.

void SetPayload(benchmark::State& state) {
    // One message is reused for the whole loop, so its construction is not timed and each pass
    // replaces the payload of the one before. ClobberMemory makes the compiler treat the writes as
    // observed, so that it can't drop the work.
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    HostMessage message(BENCH_HOST_TYPE.c_str());
    for (auto _ : state) {
        message.SetPayload(input.bytes.data(), input.bytes.size());
        benchmark::ClobberMemory();
    }
    // Counts payload bytes, not encoded characters. The raw coders count the same way, which makes
    // the throughput columns comparable.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The library also allocates its text on every SetPayload.
void RawB64Encode(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // EncodedBound gives four characters per started group of three bytes, one more per 54
        // bytes (72 characters) for a line break, and 16 spare. For 200 bytes that is 4 * 67 + 3 +
        // 16 = 287.
        std::unique_ptr<char[]> out(new char[EncodedBound(input.bytes.size())]);
        benchmark::DoNotOptimize(RawEncode(input.bytes.data(), input.bytes.size(), out.get()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void GetPayloadSize(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    // The size reported is one more than the bytes stored, 201 for a payload of 200. The check
    // stands outside the loop so that it isn't timed, and after SkipWithError the loop below makes
    // no passes.
    if (input.host->GetPayloadSize() != input.bytes.size() + 1) state.SkipWithError("wrong payload size");
    for (auto _ : state) benchmark::DoNotOptimize(input.host->GetPayloadSize());
    // Reports the payload size although a pass returns just a number, so the rate can be read next
    // to RawB64Decode, the counterpart main pairs it with.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void GetPayload(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    // Sized by GetPayloadSize, so there is one byte more than the payload itself. The first
    // decode, before the loop, is there to be checked.
    std::unique_ptr<char[]> out(new char[input.host->GetPayloadSize()]);
    input.host->GetPayload(out.get());
    // The length is passed explicitly because the bytes contain NULs; a comparison of C strings
    // would stop at the first one and miss differences after it.
    if (input.bytes.compare(0, std::string::npos, out.get(), input.bytes.size()) != 0)
        state.SkipWithError("payload does not decode to its bytes");
    for (auto _ : state) {
        input.host->GetPayload(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Decodes the same text into a buffer the caller holds, as GetPayload does.
void RawB64Decode(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    // The text comes from libb64's own encoder and is made before the loop, so the timing covers
    // decoding alone.
    std::unique_ptr<char[]> text(new char[EncodedBound(input.bytes.size())]);
    const size_t textLength = RawEncode(input.bytes.data(), input.bytes.size(), text.get());
    // Four characters decode to three bytes, and the + 4 covers the part lost by the integer
    // division. The 268 characters that 200 bytes need without line breaks give 268 / 4 * 3 + 4 =
    // 205 bytes of room. Line breaks in the text only add to it.
    std::unique_ptr<char[]> out(new char[textLength / 4 * 3 + 4]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RawDecode(text.get(), textLength, out.get()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Host message data element and envelope, by payload size.

void HostGetData(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    std::unique_ptr<char[]> out(new char[input.host->GetDataSize()]);
    for (auto _ : state) {
        // The size is asked for in each pass, although the buffer is already there, because a
        // caller who wants the text has to make both calls.
        benchmark::DoNotOptimize(input.host->GetDataSize());
        input.host->GetData(out.get());
        benchmark::ClobberMemory();
    }
    // Counts characters of the data element and not payload bytes, as RawParseHostData does, so
    // the two rates refer to the same text.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.data.size()));
}

void HostSetData(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    HostMessage message(BENCH_HOST_TYPE.c_str());
    // A first call before the loop shows that the text is really taken in; otherwise the benchmark
    // could time a quick rejection. The passes then overwrite a message that is already filled.
    message.SetData(input.data.c_str());
    if (message.GetPayloadSize() != input.bytes.size() + 1) state.SkipWithError("SetData lost the payload");
    for (auto _ : state) {
        message.SetData(input.data.c_str());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.data.size()));
}

void RawParseHostData(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) RawParse(input.data);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.data.size()));
}

void HostToXml(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    // The buffer is allocated once and reused, so the loop times measuring and writing the
    // envelope but not the allocation.
    std::unique_ptr<char[]> out(new char[input.host->GetXmlSize()]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.host->GetXmlSize());
        input.host->ToXml(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.envelope.size()));
}

void HostCreateMessage(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The caller owns the new message. The unique_ptr deletes it at the end of the pass, so
        // destruction is part of the time.
        std::unique_ptr<TarvikMessage> message(MessageUtil::CreateMessage(input.envelope.c_str()));
        benchmark::DoNotOptimize(message.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.envelope.size()));
}

void RawParseHostEnvelope(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) RawParse(input.envelope);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.envelope.size()));
}

// Bytes in, envelope out, message back, bytes out: what an application pair
// exchanging envelope texts pays per message.
void HostRoundTrip(benchmark::State& state) {
    const PayloadInput& input = Payload(static_cast<size_t>(state.range(0)));
    {
        // Reads the stored envelope back once, untimed. A dynamic_cast of null gives null, so a
        // failed creation and a message of another class both end in the error. This check is what
        // allows the unchecked static_cast in the loop.
        std::unique_ptr<TarvikMessage> back(MessageUtil::CreateMessage(input.envelope.c_str()));
        auto* host = dynamic_cast<HostMessage*>(back.get());
        if (host == nullptr || host->GetPayloadSize() != input.bytes.size() + 1)
            state.SkipWithError("the envelope does not read back");
    }
    for (auto _ : state) {
        // Message, envelope buffer, second message and output buffer are made afresh in each pass,
        // so their allocation and release count towards the time, unlike in the benchmarks of the
        // single steps.
        HostMessage message(BENCH_HOST_TYPE.c_str());
        message.SetPayload(input.bytes.data(), input.bytes.size());
        std::unique_ptr<char[]> xml(new char[message.GetXmlSize()]);
        message.ToXml(xml.get());
        std::unique_ptr<TarvikMessage> back(MessageUtil::CreateMessage(xml.get()));
        auto* host = static_cast<HostMessage*>(back.get());
        std::unique_ptr<char[]> bytes(new char[host->GetPayloadSize()]);
        host->GetPayload(bytes.get());
        benchmark::ClobberMemory();
    }
    // The payload is counted once per pass, although it is both encoded and decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Every class with a typical data element.

struct Sample {
    // Becomes the last part of the benchmark names. The pointer is not owned; the samples use
    // string literals.
    const char* name;
    // Filled from data, and kept unchanged while benchmarks run: SetData works on a clone and
    // ToXml just reads it.
    std::unique_ptr<TarvikMessage> message;
    std::string data;
    std::string envelope;
};

using tarvik::test::EndPointXml;

// The reply to an endpoint refresh with count live endpoints.
std::string EndPointsReplyData(size_t count) {
    // The apps repeat in turn over the list: with eight of them, endpoint 99 gets index 99 % 8 =
    // 3, which is JENT.
    static const char* const APPS[] = {"VRQA", "KWBX", "TLMN", "JENT", "NUVE", "YOSK", "GRSP", "MVRT"};
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        // The 24 characters of the fixed part, 12 digits and the NUL make 37, which fits. The
        // number is padded with zeros, so 7 becomes 000000000007 and the ids have equal length for
        // counts of this order.
        char id[48];
        std::snprintf(id, sizeof id, "6f1c2a90-3b7d-4e15-9a0c-%012zu", i);
        list += EndPointXml(id, APPS[i % (sizeof APPS / sizeof APPS[0])]);
    }
    // The single endpoint passed ahead of the list has the same id and app as list entry 0.
    return tarvik::test::EndPointListData("false", EndPointXml("6f1c2a90-3b7d-4e15-9a0c-000000000000", "VRQA"),
                                          list);
}

std::vector<Sample> MakeSamples() {
    // The strings name and type are not owned. They point to literals, to TYPE constants or into
    // strings local to MakeSamples, which must live until the loop over texts is done.
    struct Text {
        const char* name;
        const char* type;
        std::string data;
    };
    // The texts differ in what they ask of a parser: the LaunchApp one has entities to translate,
    // the Error one nested elements and an attribute, GetTargetSpecifiers and GetEndPoints100
    // repeated elements.
    std::vector<Text> texts = {
        {"GetAppPath", GetAppPathMessage::TYPE,
         "<data><targetSpecifier>varqen</targetSpecifier><result>/opt/brenlo/varqen/bin/varqen</result></data>"},
        {"IsAppInstalled", IsAppInstalledMessage::TYPE,
         "<data><targetSpecifier>tolmanic</targetSpecifier><result>true</result></data>"},
        {"IsAppRunning", IsAppRunningMessage::TYPE,
         "<data><targetSpecifier>varqen</targetSpecifier><result>true</result></data>"},
        {"LaunchApp", LaunchAppMessage::TYPE,
         "<data><targetSpecifier>jentaro</targetSpecifier><cmdLine>--open &quot;/home/u/a&amp;b.txt&quot;</cmdLine>"
         "<focus>true</focus><result>true</result></data>"},
        {"Error", ErrorMessage::TYPE,
         "<data><error>AppNotInstalled</error><fault><detail code=\"7\">varqen is not installed</detail></fault>"
         "</data>"},
        {"GetTargetSpecifiers", GetTargetSpecifiersMessage::TYPE,
         "<data><result><targetSpecifier>varqen</targetSpecifier><targetSpecifier>kawbex</targetSpecifier>"
         "<targetSpecifier>tolmanic</targetSpecifier><targetSpecifier>jentaro</targetSpecifier>"
         "<targetSpecifier>nuvessa</targetSpecifier></result></data>"},
        {"GetEndPoints100", GetEndPointsMessage::TYPE, EndPointsReplyData(100)},
    };

    // The free-form messages with a 200-byte payload; the suite message also
    // with its source and three destinations.
    const std::string bytes = MakeBytes(200);
    // Named variables and not temporaries, since texts keeps the c_str() pointers of hostType and
    // suiteType until the samples are built.
    const std::string hostType = std::string(HostMessage::TYPE_PREFIX) + "clipboard";
    const std::string suiteType = std::string(SuiteMessage::TYPE_PREFIX) + "chat";
    HostMessage host(hostType.c_str());
    host.SetPayload(bytes.data(), bytes.size());
    // The message writes its own data element here, so the sample doesn't depend on a hand-written
    // payload encoding.
    texts.push_back({"Host", hostType.c_str(), DataOf(host)});
    SuiteMessage suite(suiteType.c_str());
    suite.SetPayload(bytes.data(), bytes.size());
    suite.SetSource(EndPoint::Create(EndPointXml("6f1c2a90-3b7d-4e15-9a0c-000000000001", "VRQA").c_str()));
    std::vector<EndPoint> destinations;
    // Gives ids ending in 2, 3 and 4, after the source's 1. The number is appended without
    // padding, so it has to stay a single digit to keep the id's length.
    for (int i = 2; i < 5; ++i)
        destinations.push_back(
            EndPoint::Create(EndPointXml("6f1c2a90-3b7d-4e15-9a0c-00000000000" + std::to_string(i), "KWBX").c_str()));
    suite.SetDestinations(destinations.data(), destinations.size());
    texts.push_back({"Suite", suiteType.c_str(), DataOf(suite)});

    std::vector<Sample> samples;
    for (Text& text : texts) {
        // The envelope starts empty and is filled in below, once the message has its data.
        Sample sample{text.name, std::unique_ptr<TarvikMessage>(MessageUtil::CreateMessageByType(text.type)),
                      text.data, ""};
        // The samples are built while main registers benchmarks, so a type without a class ends
        // the program before anything is timed, whatever the filter.
        if (!sample.message) {
            std::fprintf(stderr, "no message class for %s\n", text.type);
            std::exit(1);
        }
        MessageUtil::SetAppId(*sample.message, "VRQA");
        // Measured after the app id is set and before SetData, so that a difference in size can
        // come from the data alone. SetData's outcome is judged by this: if the element has not
        // grown beyond that of a fresh message, the sample is taken as not filled and the program
        // exits.
        const size_t defaultSize = sample.message->GetDataSize();
        sample.message->SetData(sample.data.c_str());
        if (sample.message->GetDataSize() <= defaultSize) {
            std::fprintf(stderr, "SetData of the %s sample filled nothing\n", text.name);
            std::exit(1);
        }
        // Has to follow SetData, or the envelope would carry the default data.
        sample.envelope = XmlOf(*sample.message);
        // Moved because the unique_ptr in the sample can't be copied.
        samples.push_back(std::move(sample));
    }
    return samples;
}

// Built on the first call and constant from then on. Its elements therefore keep their addresses,
// which the registered benchmarks rely on, and main's later call for the ratios gets the same
// samples.
const std::vector<Sample>& Samples() {
    static const std::vector<Sample> samples = MakeSamples();
    return samples;
}

void RegisterSampleBenchmarks() {
    for (const Sample& sample : Samples()) {
        // The lambdas run long after this function has returned, so they capture a pointer to the
        // element by value. It points into the static vector and not to anything local.
        const Sample* s = &sample;
        const std::string name = sample.name;
        // The names built here must match the ones main puts into its ratios letter for letter; a
        // pair that differs finds no time and is left out of the table.
        benchmark::RegisterBenchmark(("SetData/" + name).c_str(), [s](benchmark::State& state) {
            // Works on a clone so that the shared sample stays as it was for the other benchmarks.
            // The clone is already filled, so the passes time replacing data, not filling an empty
            // message.
            std::unique_ptr<TarvikMessage> message(s->message->Clone());
            for (auto _ : state) {
                message->SetData(s->data.c_str());
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s->data.size()));
        });
        benchmark::RegisterBenchmark(("RawParse/Data/" + name).c_str(), [s](benchmark::State& state) {
            for (auto _ : state) RawParse(s->data);
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s->data.size()));
        });
        benchmark::RegisterBenchmark(("CreateMessage/" + name).c_str(), [s](benchmark::State& state) {
            for (auto _ : state) {
                // Times creation together with deletion, as in HostCreateMessage.
                std::unique_ptr<TarvikMessage> message(MessageUtil::CreateMessage(s->envelope.c_str()));
                benchmark::DoNotOptimize(message.get());
            }
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s->envelope.size()));
        });
        benchmark::RegisterBenchmark(("RawParse/Envelope/" + name).c_str(), [s](benchmark::State& state) {
            for (auto _ : state) RawParse(s->envelope);
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s->envelope.size()));
        });
        benchmark::RegisterBenchmark(("ToXml/" + name).c_str(), [s](benchmark::State& state) {
            std::unique_ptr<char[]> out(new char[s->message->GetXmlSize()]);
            for (auto _ : state) {
                benchmark::DoNotOptimize(s->message->GetXmlSize());
                s->message->ToXml(out.get());
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s->envelope.size()));
        });
    }
}

// ---------------------------------------------------------------------------
// Endpoints and the endpoint-list reply.

const std::string& TypicalEndPoint() {
    // Built on the first call and then returned by reference, so the loops that call it in every
    // pass don't build the text again.
    static const std::string xml = EndPointXml("6f1c2a90-3b7d-4e15-9a0c-000000000001", "VRQA");
    return xml;
}

void EndPointCreate(benchmark::State& state) {
    // Compares with INVALID_ENDPOINT before timing, so that a text that can't be read shows up as
    // an error and not as a fast result.
    if (EndPoint::Create(TypicalEndPoint().c_str()) == EndPoint::INVALID_ENDPOINT)
        state.SkipWithError("the endpoint text does not read");
    for (auto _ : state) benchmark::DoNotOptimize(EndPoint::Create(TypicalEndPoint().c_str()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TypicalEndPoint().size()));
}

void RawParseEndPoint(benchmark::State& state) {
    for (auto _ : state) RawParse(TypicalEndPoint());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TypicalEndPoint().size()));
}

void EndPointToXml(benchmark::State& state) {
    const EndPoint endPoint = EndPoint::Create(TypicalEndPoint().c_str());
    std::unique_ptr<char[]> out(new char[endPoint.GetXmlSize()]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(endPoint.GetXmlSize());
        endPoint.ToXml(out.get());
        benchmark::ClobberMemory();
    }
}

// What the router does with an endpoint-list reply: make the message from
// its type, fill it from the data text, and copy the list out.
void EndPointsReplyIntake(benchmark::State& state) {
    // The reply text is built once, outside the timed loop.
    const std::string data = EndPointsReplyData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<TarvikMessage> message(MessageUtil::CreateMessageByType(GetEndPointsMessage::TYPE));
        message->SetData(data.c_str());
        // The message was made from GetEndPointsMessage::TYPE just above, which is what the
        // unchecked cast relies on.
        auto* reply = static_cast<GetEndPointsMessage*>(message.get());
        const size_t count = reply->GetResultCount();
        // Creating the array, filling it and destroying its endpoints are part of each pass, as
        // the list is released when the pass ends.
        std::unique_ptr<EndPoint[]> list(new EndPoint[count]);
        reply->GetResult(list.get());
        benchmark::DoNotOptimize(list.get());
        // Compares two numbers, so it can stay in the loop. SkipWithError doesn't leave the loop
        // by itself, hence the break.
        if (count != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the reply lost endpoints");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    // kIsRate divides the total by the measured time: 1000 passes over 100 endpoints in half a
    // second show as 200000 per second.
    state.counters["endpoints/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

void RawParseEndPointsReply(benchmark::State& state) {
    const std::string data = EndPointsReplyData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) RawParse(data);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// ---------------------------------------------------------------------------
// Ratios, from the times the console reporter sees.

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that saved output stays plain.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // The benchmark library calls this with finished runs. The times are noted for the ratios
    // first, then the runs go on to the base class, without which the console would show no
    // results.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A failed run leaves no time, so its ratio is later omitted, and zero iterations
            // would make the division below meaningless.
            if (run.error_occurred || run.iterations == 0) continue;
            // The run name has no suffix for the kind of aggregate, so repetitions and their
            // median share one key, such as SetPayload/200.
            const std::string name = run.run_name.str();
            // The accumulated time is the total in seconds for the run: 2 s over 1000 iterations
            // give 0.002.
            const double perIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (run.run_type == Run::RT_Iteration) {
                // emplace doesn't replace an existing entry, so a further repetition goes through
                // the minimum: 5, 4 and 6 us leave 4 us.
                auto entry = times_.emplace(name, perIteration);
                if (!entry.second) entry.first->second = std::min(entry.first->second, perIteration);
            } else if (run.aggregate_name == "median") {
                // With --benchmark_report_aggregates_only the single runs
                // never arrive here; the median stands in for them.
                medians_[name] = perIteration;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration, the best of the repetitions; 0 when not run.
    double Time(const std::string& name) const {
        // Single runs take precedence; the median is consulted just when none was recorded under
        // that name.
        auto found = times_.find(name);
        if (found != times_.end()) return found->second;
        auto median = medians_.find(name);
        return median == medians_.end() ? 0.0 : median->second;
    }

private:
    // Both maps go from run name to seconds per iteration and are filled by ReportRuns as results
    // arrive.
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

// Pairs two benchmarks by their full run names, including the argument, as in GetPayload/200 and
// RawB64Decode/200.
struct Ratio {
    std::string library;
    std::string raw;
    double goal;  // 0: no goal, shown for information
};

void PrintRatios(const RatioReporter& reporter, const std::vector<Ratio>& ratios) {
    std::printf("\nLibrary time / raw dependency time (real time per operation; best repetition, or the\n"
                "median with --benchmark_report_aggregates_only)\n");
    std::printf("%-36s %-32s %12s %12s %7s %s\n", "library", "raw", "library us", "raw us", "ratio", "goal");
    int missed = 0;
    for (const Ratio& ratio : ratios) {
        const double library = reporter.Time(ratio.library);
        const double raw = reporter.Time(ratio.raw);
        // Time returns exactly 0.0 for a benchmark that was filtered out or failed, so the
        // comparison is exact. It also keeps the division below from having a zero divisor.
        if (library == 0.0 || raw == 0.0) continue;
        const double value = library / raw;
        // Stays a dash for pairs without a goal, which don't count as missed either.
        char goal[32] = "-";
        if (ratio.goal > 0) {
            // The goal is an upper limit: 2.2 us against 2.0 us is a ratio of 1.10 and meets 1.15,
            // while 2.4 us gives 1.20 and misses it.
            const bool met = value <= ratio.goal;
            missed += met ? 0 : 1;
            std::snprintf(goal, sizeof goal, "<= %.2f %s", ratio.goal, met ? "met" : "MISSED");
        }
        // The times are kept in seconds; the factor 1e6 turns them into microseconds.
        std::printf("%-36s %-32s %12.3f %12.3f %7.3f %s\n", ratio.library.c_str(), ratio.raw.c_str(),
                    library * 1e6, raw * 1e6, value, goal);
    }
    if (missed > 0) std::printf("%d ratio(s) missed their goal\n", missed);
}

}  // namespace

int main(int argc, char** argv) {
    // A size becomes both state.range(0) and the suffix of the run name, so the ratios further
    // down must be built from the same lists. The message sizes are a subset of the payload sizes
    // and so reuse inputs that Payload has stored.
    const std::vector<int64_t> payloadSizes = {200, KiB, 8 * KiB, MiB, 16 * MiB, 64 * MiB};
    const std::vector<int64_t> messageSizes = {200, 8 * KiB, MiB, 16 * MiB};
    // Lets the library take up to 15 percent longer than libb64.
    const double payloadGoal = 1.15;
    const double setDataGoal = 1.5;

    // Adds one run per size. The unit affects how the console prints the times and not the ratios,
    // which are computed from seconds.
    auto withSizes = [](benchmark::internal::Benchmark* b, const std::vector<int64_t>& sizes) {
        for (int64_t size : sizes) b->Arg(size);
        b->Unit(benchmark::kMicrosecond);
    };
    withSizes(benchmark::RegisterBenchmark("SetPayload", SetPayload), payloadSizes);
    withSizes(benchmark::RegisterBenchmark("RawB64Encode", RawB64Encode), payloadSizes);
    withSizes(benchmark::RegisterBenchmark("GetPayloadSize", GetPayloadSize), payloadSizes);
    withSizes(benchmark::RegisterBenchmark("GetPayload", GetPayload), payloadSizes);
    withSizes(benchmark::RegisterBenchmark("RawB64Decode", RawB64Decode), payloadSizes);
    withSizes(benchmark::RegisterBenchmark("Host/GetData", HostGetData), messageSizes);
    withSizes(benchmark::RegisterBenchmark("Host/SetData", HostSetData), messageSizes);
    withSizes(benchmark::RegisterBenchmark("RawParse/HostData", RawParseHostData), messageSizes);
    withSizes(benchmark::RegisterBenchmark("Host/ToXml", HostToXml), messageSizes);
    withSizes(benchmark::RegisterBenchmark("Host/CreateMessage", HostCreateMessage), messageSizes);
    withSizes(benchmark::RegisterBenchmark("RawParse/HostEnvelope", RawParseHostEnvelope), messageSizes);
    withSizes(benchmark::RegisterBenchmark("Host/RoundTrip", HostRoundTrip), messageSizes);
    // Builds the samples as a side effect of registering, before the command line is read.
    RegisterSampleBenchmarks();
    benchmark::RegisterBenchmark("EndPoint/Create", EndPointCreate);
    benchmark::RegisterBenchmark("RawParse/EndPoint", RawParseEndPoint);
    benchmark::RegisterBenchmark("EndPoint/ToXml", EndPointToXml);
    // The argument is the number of endpoints and adds /100 to the name, which the last ratio
    // below spells out.
    benchmark::RegisterBenchmark("EndPointsReply/Intake", EndPointsReplyIntake)->Arg(100)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RawParse/EndPointsReply", RawParseEndPointsReply)
        ->Arg(100)
        ->Unit(benchmark::kMicrosecond);

    std::vector<Ratio> ratios;
    for (int64_t size : payloadSizes) {
        // Follows the library's naming of arguments, plain decimal digits after a slash, so MiB
        // gives SetPayload/1048576.
        const std::string n = "/" + std::to_string(size);
        ratios.push_back({"SetPayload" + n, "RawB64Encode" + n, payloadGoal});
        // Finding the size is measured against a full decode, the same raw counterpart as for
        // GetPayload.
        ratios.push_back({"GetPayloadSize" + n, "RawB64Decode" + n, payloadGoal});
        ratios.push_back({"GetPayload" + n, "RawB64Decode" + n, payloadGoal});
    }
    for (int64_t size : messageSizes) {
        const std::string n = "/" + std::to_string(size);
        ratios.push_back({"Host/SetData" + n, "RawParse/HostData" + n, setDataGoal});
        // A goal of 0 prints the ratio without judging it.
        ratios.push_back({"Host/CreateMessage" + n, "RawParse/HostEnvelope" + n, 0});
    }
    for (const Sample& sample : Samples()) {
        const std::string name = sample.name;
        ratios.push_back({"SetData/" + name, "RawParse/Data/" + name, setDataGoal});
        ratios.push_back({"CreateMessage/" + name, "RawParse/Envelope/" + name, 0});
    }
    ratios.push_back({"EndPoint/Create", "RawParse/EndPoint", 0});
    ratios.push_back({"EndPointsReply/Intake/100", "RawParse/EndPointsReply/100", 0});

    // Initialize takes the benchmark flags it knows out of argv, so whatever is left afterwards is
    // unrecognized and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Passed to the run as its display reporter. It must outlive the run, because PrintRatios
    // reads the collected times from it.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios(reporter, ratios);
    // Missed goals are printed but don't change the exit code.
    return 0;
}
