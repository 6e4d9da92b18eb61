// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "Payload.h"
#include "TarvikMessageCommon.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Holds a message made of a payload, one source endpoint and a list of destinations, and moves it
// to and from the XML data element. The payload is kept as encoded text beside payloadEncoding,
// which says how to read it, and is decoded on request. GetDataSize and GetData both go through
// WriteData, and SetData reads the same element back. The object owns the payload and destinations
// arrays, so destinationCount has to change together with destinations.
const char* const SuiteMessage::TYPE_PREFIX = "tarvik.SuiteMessage.";

SuiteMessage::SuiteMessage(const char* type)
    : payload(nullptr), payloadEncoding(BASE64), source(), destinations(nullptr),
      destinationCount(0) {
    // The base constructor has already stored a default type, which SetString frees and replaces
    // here; a null type leaves the field null.
    TarvikMessageCommon::SetString(type, &this->type);
}

SuiteMessage::SuiteMessage(const SuiteMessage& other)
    : TarvikMessage(other), payload(nullptr), payloadEncoding(other.payloadEncoding),
      source(other.source), destinations(nullptr), destinationCount(0) {
    // Both copies stay in smart pointers until the second has succeeded: the destructor does not
    // run for an object whose constructor throws, so a raw payload would leak.
    std::unique_ptr<char[]> newPayload = impl::Duplicate(other.payload);
    std::unique_ptr<EndPoint[]> newDestinations =
        impl::CopyEndPoints(other.destinations, other.destinationCount);
    payload = newPayload.release();
    destinations = newDestinations.release();
    destinationCount = destinations != nullptr ? other.destinationCount : 0;
}

SuiteMessage& SuiteMessage::operator=(const SuiteMessage& other) {
    if (this == &other) return *this;
    // Everything that can fail happens before the target changes: the copy,
    // then the source assignment (which itself copies before it exchanges).
    // The target's type, application id and scope are its own.
    SuiteMessage copy(other);
    source = copy.source;
    // After the swaps, copy holds the old arrays and its destructor frees them on return.
    std::swap(payload, copy.payload);
    std::swap(payloadEncoding, copy.payloadEncoding);
    std::swap(destinations, copy.destinations);
    std::swap(destinationCount, copy.destinationCount);
    return *this;
}

SuiteMessage::~SuiteMessage() {
    delete[] destinations;
    delete[] payload;
}

TarvikMessage* SuiteMessage::Clone() const { return new SuiteMessage(*this); }

bool SuiteMessage::IsSuiteMessage(const TarvikMessage& message) {
    return impl::HasTypePrefix(message, TYPE_PREFIX);
}

void SuiteMessage::SetPayload(const char* data, size_t length) {
    // Encoding comes first, so if it throws, payloadEncoding still matches the old text. The reset
    // to BASE64 is needed because SetData can have stored another format.
    impl::payload::EncodeBase64(data, length, &payload);
    payloadEncoding = BASE64;
}

void SuiteMessage::SetPayload(const char* text) {
    // The terminating NUL is not part of the payload: "abc" is encoded as 3 bytes, giving 4
    // characters and a final line feed.
    SetPayload(text, text != nullptr ? std::strlen(text) : 0);
}

size_t SuiteMessage::GetPayloadSize() const {
    return impl::payload::GetPayloadSize(payload, payloadEncoding);
}

void SuiteMessage::GetPayload(char* buffer) const {
    impl::payload::GetPayload(payload, payloadEncoding, buffer);
}

void SuiteMessage::SetSource(const EndPoint& endPoint) { source = endPoint; }

EndPoint SuiteMessage::GetSource() const { return source; }

void SuiteMessage::SetDestination(const EndPoint& endPoint) { SetDestinations(&endPoint, 1); }

void SuiteMessage::SetDestinations(const EndPoint* list, size_t count) {
    // SetEndPoints builds the new list before the old one goes: the list may
    // be this message's own array, and a failed allocation leaves it in place.
    TarvikMessageCommon::SetEndPoints(list, count, &destinations);
    // A null list with a count of 2 yields a null array, so 0 is stored and WriteData's loop never
    // indexes through null.
    destinationCount = destinations != nullptr ? count : 0;
}

size_t SuiteMessage::GetDestinationCount() const { return destinationCount; }

void SuiteMessage::GetDestinations(EndPoint* out) const {
    TarvikMessageCommon::GetEndPoints(out, destinations, destinationCount);
}

namespace {

// Sizing and writing both run this, so the two cannot disagree.
size_t WriteData(XmlWriter& writer, const char* payload, EncodingFormat encoding,
                 const EndPoint& source, const EndPoint* destinations, size_t count) {
    writer.Tag("<data>");
    impl::payload::Write(writer, payload, encoding);
    writer.Tag("<source>");
    writer.Embed(source);
    writer.Tag("</source><destinations>");
    for (size_t i = 0; i < count; ++i) writer.Embed(destinations[i]);
    writer.Tag("</destinations></data>");
    return writer.Finish();
}

}  // namespace

size_t SuiteMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return WriteData(counter, payload, payloadEncoding, source, destinations, destinationCount);
}

void SuiteMessage::GetData(char* buffer) const {
    // A writer built on null only counts, as in GetDataSize, so there would be nothing to deliver.
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteData(writer, payload, payloadEncoding, source, destinations, destinationCount);
}

void SuiteMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    // rapidxml parses in place and its nodes point into buffer, which must therefore stay
    // unchanged until the last child has been read.
    std::vector<char> buffer;
    bool references;
    if (!impl::xml::Parse(document, xml, buffer, &references)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    if (data == nullptr) return;

    // Everything new is built before any field changes, and nothing after
    // that can fail.
    impl::EndPointTexts newSource = impl::xml::SingleEndPoint(impl::xml::Child(data, "source"), references);
    size_t newCount = 0;
    std::unique_ptr<EndPoint[]> newDestinations =
        impl::xml::EndPointArray(impl::xml::Child(data, "destinations"), &newCount, references);
    // A data element without a payload child ends with a null text and clears the old payload;
    // fields are replaced, not merged.
    EncodingFormat encoding = BASE64;
    std::unique_ptr<char[]> text = impl::payload::Read(data, &encoding);

    impl::endpoints::Adopt(source, newSource);
    impl::Replace(&payload, std::move(text));
    payloadEncoding = encoding;
    delete[] destinations;
    destinations = newDestinations.release();
    destinationCount = newCount;
}

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
