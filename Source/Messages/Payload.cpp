// SPDX-License-Identifier: MIT
#include "Payload.h"

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace payload {

namespace {

// libb64's streaming interface is fed in chunks of this size (input bytes
// when encoding, text characters when decoding).
constexpr size_t CHUNK = 1024;
// libb64 breaks its output after this many complete 3-byte groups.
constexpr size_t GROUPS_PER_LINE = 18;
constexpr size_t LINE_INPUT = 3 * GROUPS_PER_LINE;  // input bytes per line
// More than libb64's end step writes: the last group, its padding and the
// final line feed.
constexpr size_t END_ROOM = 16;

// Feeds the length bytes at in to step(piece, size, written) in chunks, as
// libb64's streaming coder is fed both ways (written: what the steps before
// wrote); what all the steps wrote.
template <typename Step>
size_t InChunks(const char* in, size_t length, Step step) {
    size_t written = 0;
    for (size_t done = 0; done < length; done += CHUNK) {
        const size_t chunk = length - done < CHUNK ? length - done : CHUNK;
        written += static_cast<size_t>(step(in + done, static_cast<int>(chunk), written));
    }
    return written;
}

// Encodes in chunks straight into out; returns the characters written.
size_t EncodeInto(const char* data, size_t length, char* out) {
    base64_encodestate state;
    base64_init_encodestate(&state);
    size_t written = InChunks(data, length, [&](const char* piece, int size, size_t at) {
        return base64_encode_block(piece, size, out + at, &state);
    });
    written += static_cast<size_t>(base64_encode_blockend(out + written, &state));
    return written;
}

// The exact-size fast path relies on libb64's line layout. Check it once, so
// that a libb64 built with another line length can never write past the
// buffer.
bool LayoutMatches() {
    static const bool matches = [] {
        // Two full lines and a padded group.
        char input[2 * LINE_INPUT + 1];
        for (size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<char>(i * 7);
        char output[2 * sizeof input + END_ROOM];
        return EncodeInto(input, sizeof input, output) == EncodedLength(sizeof input);
    }();
    return matches;
}

// Any libb64 line layout: grow a buffer by a bound that holds whatever one
// chunk can produce (4 characters per 3 bytes and a line break at most every
// 4, so less than 2 per byte). The text, with room for a NUL after its
// *written characters.
std::unique_ptr<char[]> EncodeAnyLayout(const char* data, size_t length, size_t* written) {
    std::vector<char> text;
    base64_encodestate state;
    base64_init_encodestate(&state);
    *written = InChunks(data, length, [&](const char* piece, int size, size_t at) {
        text.resize(at + 2 * static_cast<size_t>(size) + END_ROOM);
        return base64_encode_block(piece, size, text.data() + at, &state);
    });
    text.resize(*written + END_ROOM);
    *written += static_cast<size_t>(base64_encode_blockend(text.data() + *written, &state));
    return Duplicate(text.data(), *written + 1);
}

// 1 for every character that libb64's decoder turns into six bits; it skips
// all others.
struct AlphabetTable {
    unsigned char valid[256];
    AlphabetTable() {
        for (int c = 0; c < 256; ++c) {
            valid[c] = base64_decode_value(static_cast<char>(c)) >= 0 ? 1 : 0;
        }
    }
};

const AlphabetTable& Alphabet() {
    static const AlphabetTable table;
    return table;
}

}  // namespace

size_t EncodedLength(size_t length) {
    const size_t groups = length / 3;
    const size_t partial = length % 3 != 0 ? 1 : 0;
    return 4 * (groups + partial) + groups / GROUPS_PER_LINE + 1;
}

void EncodeBase64(const char* data, size_t length, char** text) {
    if (data == nullptr) {
        Replace(text, nullptr);
        return;
    }
    // Beyond this the size arithmetic would wrap; no such buffer can exist.
    if (length > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();

    std::unique_ptr<char[]> encoded;
    size_t written;
    if (LayoutMatches()) {
        encoded.reset(new char[EncodedLength(length) + 1]);
        written = EncodeInto(data, length, encoded.get());
    } else {
        encoded = EncodeAnyLayout(data, length, &written);
    }
    encoded[written] = '\0';
    Replace(text, std::move(encoded));
}

size_t DecodedLength(const char* text) {
    if (text == nullptr) return 0;
    const unsigned char* valid = Alphabet().valid;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    // Four independent sums keep the loop free of a carried dependency.
    size_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        c0 += valid[p[i]];
        c1 += valid[p[i + 1]];
        c2 += valid[p[i + 2]];
        c3 += valid[p[i + 3]];
    }
    for (; i < length; ++i) c0 += valid[p[i]];
    const size_t sextets = c0 + c1 + c2 + c3;
    // Six bits per character; a last incomplete byte is dropped.
    return sextets / 4 * 3 + (sextets % 4) * 6 / 8;
}

size_t DecodeBase64(const char* text, char* out) {
    if (text == nullptr) return 0;
    const size_t length = std::strlen(text);
    base64_decodestate state;
    base64_init_decodestate(&state);
    return InChunks(text, length, [&](const char* piece, int size, size_t at) {
        return base64_decode_block(piece, size, out + at, &state);
    });
}

size_t GetPayloadSize(const char* text, api::EncodingFormat encoding) {
    if (text == nullptr || encoding != api::BASE64) return 1;
    return DecodedLength(text) + 1;
}

void GetPayload(const char* text, api::EncodingFormat encoding, char* buffer) {
    if (buffer == nullptr) return;
    if (text == nullptr || encoding != api::BASE64) {
        buffer[0] = '\0';
        return;
    }
    buffer[DecodeBase64(text, buffer)] = '\0';
}

void Write(XmlWriter& writer, const char* text, api::EncodingFormat encoding) {
    writer.Tag("<payload>");
    if (text != nullptr) writer.Text(text);
    writer.Tag("</payload><payloadEncoding>");
    if (encoding == api::BINX_BASE64) {
        writer.Tag(keywords::BINX_BASE64);
    } else {
        writer.Tag(keywords::BASE64);
    }
    writer.Tag("</payloadEncoding>");
}

std::unique_ptr<char[]> Read(rapidxml::xml_node<char>* data, api::EncodingFormat* encoding) {
    rapidxml::xml_node<char>* payloadNode = xml::Child(data, "payload");
    rapidxml::xml_node<char>* encodingNode = xml::Child(data, "payloadEncoding");
    *encoding = encodingNode != nullptr
                    ? TarvikMessageCommon::StringToEncodingFormat(xml::Text(encodingNode))
                    : api::BASE64;
    // An element without text gives an empty text, not null.
    return payloadNode != nullptr ? Duplicate(xml::Text(payloadNode)) : nullptr;
}

}  // namespace payload
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
