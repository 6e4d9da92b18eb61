// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "Payload.h"
#include "TarvikMessageCommon.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Carries a payload between host applications as base64 text plus the name of its encoding, under
// a type chosen by the creator. SetPayload encodes at once and GetPayload decodes on each call, so
// the stored text can go into the data element as it is. SetData takes over the text and encoding
// it finds without decoding them.
const char* const HostMessage::TYPE_PREFIX = "tarvik.HostMessage.";

namespace {

// Sizing and writing both run this, so the two cannot disagree.
size_t WriteData(XmlWriter& writer, const char* payload, EncodingFormat encoding) {
    writer.Tag("<data>");
    impl::payload::Write(writer, payload, encoding);
    writer.Tag("</data>");
    return writer.Finish();
}

}  // namespace

HostMessage::HostMessage(const char* type) : payload(nullptr), payloadEncoding(BASE64) {
    // The parameter hides the inherited member, hence this->type.
    TarvikMessageCommon::SetString(type, &this->type);
    scope = HOST;
}

HostMessage::HostMessage(const HostMessage& other)
    : TarvikMessage(other), payload(impl::Duplicate(other.payload).release()),
      payloadEncoding(other.payloadEncoding) {}

HostMessage& HostMessage::operator=(const HostMessage& other) {
    if (this == &other) return *this;
    // The copy exists before anything of the target changes; the target's
    // type, application id and scope are its own.
    HostMessage copy(other);
    std::swap(payload, copy.payload);
    std::swap(payloadEncoding, copy.payloadEncoding);
    return *this;
}

HostMessage::~HostMessage() { delete[] payload; }

TarvikMessage* HostMessage::Clone() const { return new HostMessage(*this); }

bool HostMessage::IsHostMessage(const TarvikMessage& message) {
    return impl::HasTypePrefix(message, TYPE_PREFIX);
}

// The length is explicit, so the data may contain NUL bytes. Null data clears the payload. If
// encoding throws, the old text and its encoding both stay.
void HostMessage::SetPayload(const char* data, size_t length) {
    impl::payload::EncodeBase64(data, length, &payload);
    payloadEncoding = BASE64;
}

void HostMessage::SetPayload(const char* text) {
    SetPayload(text, text != nullptr ? std::strlen(text) : 0);
}

// Counts the terminating NUL: the 5 bytes of "hello" are stored as 8 characters and a line feed, 7
// of them carry data, and the result is 5 + 1 = 6. For an encoding other than BASE64 it is 1, and
// GetPayload gives an empty text.
size_t HostMessage::GetPayloadSize() const {
    return impl::payload::GetPayloadSize(payload, payloadEncoding);
}

void HostMessage::GetPayload(char* buffer) const {
    impl::payload::GetPayload(payload, payloadEncoding, buffer);
}

size_t HostMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return WriteData(counter, payload, payloadEncoding);
}

void HostMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteData(writer, payload, payloadEncoding);
}

void HostMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    if (data == nullptr) return;

    // A local, because Read sets the encoding before it copies the text; if that copy fails, the
    // message keeps its old pair.
    EncodingFormat encoding = BASE64;
    impl::Replace(&payload, impl::payload::Read(data, &encoding));
    payloadEncoding = encoding;
}

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
