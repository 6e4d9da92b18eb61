// SPDX-License-Identifier: MIT
// The payload codec shared by the host and the suite message: bytes become
// libb64 base64 text, and that text becomes bytes again only on request.
#ifndef TARVIK_PAYLOAD_H
#define TARVIK_PAYLOAD_H

#include "TarvikMessageLib.h"
#include "TarvikMessageCommon.h"

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <memory>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace payload {

// Bytes of the text that EncodeBase64 produces for length input bytes, NUL
// excluded: 4 per started 3-byte group, a line feed after every 18 complete
// groups, and one final line feed.
size_t EncodedLength(size_t length);

// Replaces the owned text *text with the base64 form of length bytes at data.
// The new text exists before the old one is released, so data may point into
// it. A null data makes the text null.
void EncodeBase64(const char* data, size_t length, char** text);

// Bytes that DecodeBase64 yields for a NUL-terminated text (null: 0).
size_t DecodedLength(const char* text);

// Decodes a NUL-terminated text into out, which holds at least
// DecodedLength(text) + 1 bytes (the decoder may touch the byte after the
// last one it completes). Returns the bytes decoded; appends no NUL.
size_t DecodeBase64(const char* text, char* out);

// The payload getters of both message classes.
size_t GetPayloadSize(const char* text, api::EncodingFormat encoding);
void GetPayload(const char* text, api::EncodingFormat encoding, char* buffer);

// Writes "<payload>...</payload><payloadEncoding>...</payloadEncoding>".
void Write(XmlWriter& writer, const char* text, api::EncodingFormat encoding);

// Reads the payload text and the encoding from the children of a data
// element: a missing "payload" gives null, a missing or unknown
// "payloadEncoding" gives BASE64.
std::unique_ptr<char[]> Read(rapidxml::xml_node<char>* data, api::EncodingFormat* encoding);

}  // namespace payload
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_PAYLOAD_H
