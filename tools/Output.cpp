// SPDX-License-Identifier: MIT
#include "Output.h"

#include "CopyOut.h"
#include "Keywords.h"

extern "C" {
#include <b64/cencode.h>
}

#include <algorithm>
#include <vector>

namespace tarvik {
namespace tool {

namespace api = brenlo::tarvik::api;
namespace keywords = brenlo::tarvik::impl::keywords;
using brenlo::tarvik::impl::CopyOut;
using nlohmann::json;

namespace {

// Payload getters write the bytes and a NUL; the bytes may hold NULs.
template <typename Message>
std::string Payload(const Message& message) {
    // The length comes from the message and not from a search for the NUL, which would cut a
    // payload at its first zero byte.
    return CopyOut(message.GetPayloadSize(), [&](char* buffer) { message.GetPayload(buffer); });
}

template <typename Message>
std::string Specifier(const Message& message) {
    // A template because the getters are reached through the concrete message classes; SpecifierOf
    // and MessageJson find the class first and then call this.
    return CopyOut(message.GetTargetSpecifierSize(),
                   [&](char* buffer) { message.GetTargetSpecifier(buffer); });
}

void PutPayload(json& out, const std::string& bytes) {
    // nlohmann-json refuses to write a string that is not UTF-8: that is
    // the test for whether the payload can travel as JSON text.
    try {
        (void)json(bytes).dump();
        out["payload"] = bytes;
        out["payloadFormat"] = "text";
    } catch (const json::exception&) {
        // The bytes are kept exactly, and payloadFormat tells the reader to decode them.
        out["payload"] = Base64(bytes);
        out["payloadFormat"] = "base64";
    }
}

}  // namespace

std::string TypeOf(const api::TarvikMessage& message) {
    return CopyOut(message.GetTypeSize(), [&](char* buffer) { message.GetType(buffer); });
}

std::string AppIdOf(const api::TarvikMessage& message) {
    return CopyOut(message.GetAppIdSize(), [&](char* buffer) { message.GetAppId(buffer); });
}

std::string IdOf(const api::EndPoint& endPoint) {
    return CopyOut(endPoint.GetIdSize(), [&](char* buffer) { endPoint.GetId(buffer); });
}

std::string AppIdOf(const api::EndPoint& endPoint) {
    return CopyOut(endPoint.GetAppIdSize(), [&](char* buffer) { endPoint.GetAppId(buffer); });
}

std::string SpecifierOf(const api::TarvikMessage& message) {
    // Tries in turn the message classes that carry a specifier. Others give an empty text, so a
    // caller cannot tell them from a message whose specifier is empty.
    if (auto* m = dynamic_cast<const api::IsAppInstalledMessage*>(&message)) return Specifier(*m);
    if (auto* m = dynamic_cast<const api::IsAppRunningMessage*>(&message)) return Specifier(*m);
    if (auto* m = dynamic_cast<const api::GetAppPathMessage*>(&message)) return Specifier(*m);
    if (auto* m = dynamic_cast<const api::LaunchAppMessage*>(&message)) return Specifier(*m);
    return {};
}

std::string PayloadOf(const api::TarvikMessage& message) {
    // Only host and suite messages have a payload; empty text stands both for an empty payload and
    // for a message of another class.
    if (auto* m = dynamic_cast<const api::HostMessage*>(&message)) return Payload(*m);
    if (auto* m = dynamic_cast<const api::SuiteMessage*>(&message)) return Payload(*m);
    return {};
}

std::string ErrorOf(const api::ErrorMessage& message) {
    return CopyOut(message.GetErrorSize(), [&](char* buffer) { message.GetError(buffer); });
}

std::string FaultOf(const api::ErrorMessage& message) {
    return CopyOut(message.GetFaultSize(), [&](char* buffer) { message.GetFault(buffer); });
}

std::string EnvelopeLine(const api::TarvikMessage& message) {
    std::string xml = CopyOut(message.GetXmlSize(), [&](char* buffer) { message.ToXml(buffer); });
    std::string line;
    line.reserve(xml.size());
    for (char c : xml) {
        // Line breaks become character references, so that one message stays on one output line;
        // an XML reader turns them back into line breaks when they stand in text. A text of a,
        // line feed, b is printed as a&#10;b.
        if (c == '\n')
            line += "&#10;";
        else if (c == '\r')
            line += "&#13;";
        else
            line += c;
    }
    return line;
}

json EndPointJson(const api::EndPoint& endPoint) {
    // The same two members that FaultFields builds for an endPoint, so endpoints look alike in
    // answers and in failures.
    return json{{"id", IdOf(endPoint)}, {"appId", AppIdOf(endPoint)}};
}

json MessageJson(const api::TarvikMessage& message) {
    json out;
    // These three members are common to all messages; the branches below add those of the concrete
    // class. A message of a class not listed keeps just these.
    out["type"] = TypeOf(message);
    out["appId"] = AppIdOf(message);
    out["scope"] = message.GetScope() == api::HOST ? keywords::HOST : keywords::SUITE;

    if (auto* m = dynamic_cast<const api::HostMessage*>(&message)) {
        PutPayload(out, Payload(*m));
    } else if (auto* m = dynamic_cast<const api::SuiteMessage*>(&message)) {
        PutPayload(out, Payload(*m));
        out["source"] = EndPointJson(m->GetSource());
        std::vector<api::EndPoint> destinations(m->GetDestinationCount());
        m->GetDestinations(destinations.data());
        // Made an array before the loop, so that a message without destinations shows an empty
        // list and not a missing member.
        out["destinations"] = json::array();
        for (const auto& destination : destinations)
            out["destinations"].push_back(EndPointJson(destination));
    } else if (auto* m = dynamic_cast<const api::IsAppInstalledMessage*>(&message)) {
        out["targetSpecifier"] = Specifier(*m);
        out["result"] = m->GetResult();
    } else if (auto* m = dynamic_cast<const api::IsAppRunningMessage*>(&message)) {
        out["targetSpecifier"] = Specifier(*m);
        out["result"] = m->GetResult();
    } else if (auto* m = dynamic_cast<const api::GetAppPathMessage*>(&message)) {
        out["targetSpecifier"] = Specifier(*m);
        out["result"] = CopyOut(m->GetResultSize(), [&](char* buffer) { m->GetResult(buffer); });
    } else if (auto* m = dynamic_cast<const api::LaunchAppMessage*>(&message)) {
        out["targetSpecifier"] = Specifier(*m);
        out["cmdLine"] = CopyOut(m->GetCmdLineSize(), [&](char* buffer) { m->GetCmdLine(buffer); });
        out["focus"] = m->GetFocus();
        out["result"] = m->GetResult();
    } else if (auto* m = dynamic_cast<const api::GetTargetSpecifiersMessage*>(&message)) {
        // As with destinations, no specifiers must give an empty list, which RunSpecifiers then
        // goes through.
        out["result"] = json::array();
        for (unsigned long i = 0; i < m->GetResultCount(); ++i)
            out["result"].push_back(
                CopyOut(m->GetResultSize(i), [&](char* buffer) { m->GetResult(i, buffer); }));
    } else if (auto* m = dynamic_cast<const api::ErrorMessage*>(&message)) {
        out["error"] = ErrorOf(*m);
        out["fault"] = FaultOf(*m);
    }
    return out;
}

std::string JsonLine(const json& value) {
    // Compact form, with line breaks inside strings escaped, so the value takes one line. Bytes
    // that are not UTF-8 are replaced instead of throwing; payloads do not lose data by this,
    // since PutPayload has already encoded such ones as base64.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Base64(const std::string& bytes) {
    // The encoder takes its length as an int, so large input goes through in pieces of 1 MiB.
    // Base64 makes 4 characters of 3 bytes, about 1.4 million for a piece, and the encoder adds
    // line breaks; twice the piece size has room for both.
    const size_t chunk = 1 << 20;
    std::vector<char> buffer(2 * chunk + 16);
    // Carries the leftover bits from one piece to the next. It is needed because 1048576 is not a
    // multiple of 3: one byte is left over after the first piece.
    base64_encodestate state;
    base64_init_encodestate(&state);
    std::string out;
    // Room for the whole result: 10 bytes reserve 3 * 4 + 8 = 20 characters, and 16 are used.
    out.reserve(bytes.size() / 3 * 4 + 8);
    auto append = [&](int n) {
        // The encoder breaks its output into lines; the breaks are dropped so that the result is
        // one unbroken text.
        for (int i = 0; i < n; ++i)
            if (buffer[i] != '\n') out += buffer[i];
    };
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        // The last piece may be shorter. Empty input skips the loop, and the result is then empty
        // too.
        size_t n = std::min(chunk, bytes.size() - at);
        append(base64_encode_block(bytes.data() + at, static_cast<int>(n), buffer.data(), &state));
    }
    // Has to come last and once: it writes what the state still holds, with the padding. The
    // single byte "a" ends as "YQ==".
    append(base64_encode_blockend(buffer.data(), &state));
    return out;
}

}  // namespace tool
}  // namespace tarvik
