// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "CopyOut.h"
#include "TarvikMessageCommon.h"

#include <cstring>
#include <memory>
#include <string>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Keeps what the message classes share, namely scope, type and application id, and wraps the
// concrete class's data element in the XML envelope. GetXmlSize and ToXml run the same
// WriteEnvelope, one to count and the other to write, so a caller sizes its buffer with the first
// before calling the second. HasTypePrefix tells message families apart by the start of their type
// text.
const char* const TarvikMessage::TYPE_PREFIX = "tarvik.";

namespace {

// The envelope, with the concrete class's <data> element written in place.
size_t WriteEnvelope(XmlWriter& writer, const TarvikMessage& message, const char* type,
                     MessageScope scope, const char* appId) {
    writer.Tag("<message><extensionId></extensionId>");
    writer.Element("<type>", type, "</type>");
    writer.Tag("<scope>");
    // Any scope value other than HOST is written as the suite keyword.
    if (scope == HOST)
        writer.Tag(impl::keywords::HOST);
    else
        writer.Tag(impl::keywords::SUITE);
    writer.Tag("</scope>");
    writer.Element("<appId>", appId, "</appId>");
    writer.Embed(message);
    writer.Tag("</message>");
    return writer.Finish();
}

}  // namespace

TarvikMessage::TarvikMessage() : scope(SUITE), type(nullptr), appId(nullptr) {
    TarvikMessageCommon::SetString(TYPE_PREFIX, &type);
}

TarvikMessage::TarvikMessage(const TarvikMessage& other)
    : scope(other.scope), type(nullptr), appId(nullptr) {
    // If the second copy throws, the first is freed by its smart pointer, since this object's
    // destructor would not run.
    std::unique_ptr<char[]> newType = impl::Duplicate(other.type);
    std::unique_ptr<char[]> newAppId = impl::Duplicate(other.appId);
    type = newType.release();
    appId = newAppId.release();
}

TarvikMessage::~TarvikMessage() {
    delete[] type;
    delete[] appId;
}

void TarvikMessage::GetAppId(char* buffer) const { TarvikMessageCommon::GetString(buffer, appId); }

// A null id still counts 1, for the single NUL that GetAppId then writes.
size_t TarvikMessage::GetAppIdSize() const { return TarvikMessageCommon::GetStringSize(appId, true); }

size_t TarvikMessage::GetTypeSize() const { return TarvikMessageCommon::GetStringSize(type, true); }

void TarvikMessage::GetType(char* buffer) const { TarvikMessageCommon::GetString(buffer, type); }

MessageScope TarvikMessage::GetScope() const { return scope; }

size_t TarvikMessage::GetXmlSize() const {
    XmlWriter counter(nullptr);
    return WriteEnvelope(counter, *this, type, scope, appId);
}

void TarvikMessage::ToXml(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteEnvelope(writer, *this, type, scope, appId);
}

}  // namespace api

namespace impl {

bool HasTypePrefix(const api::TarvikMessage& message, const char* prefix) {
    const size_t size = message.GetTypeSize();
    const size_t prefixLength = std::strlen(prefix);
    // The size includes the NUL and is at least 1, so the subtraction cannot wrap. The type
    // "tarvik." has size 8, and 7 is below the 20 characters of the suite prefix, so the answer is
    // false without copying the text.
    if (size - 1 < prefixLength) return false;
    const std::string type = CopyOut(size, [&](char* b) { message.GetType(b); });
    return type.compare(0, prefixLength, prefix) == 0;
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
