// SPDX-License-Identifier: MIT
// Owned texts, keywords and endpoint arrays; the façade's reading and
// writing members pass on to their rooms.
#include "TarvikMessageCommon.h"

#include <cstring>

namespace brenlo {
namespace tarvik {
namespace impl {

using api::EncodingFormat;
using api::EndPoint;
using api::MessageScope;

// ---------------------------------------------------------------------------
// Owned texts

std::unique_ptr<char[]> Duplicate(const char* bytes, size_t size) {
    if (bytes == nullptr || size == 0) return nullptr;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), bytes, size);
    return copy;
}

std::unique_ptr<char[]> Duplicate(const char* text) {
    return Duplicate(text, text != nullptr ? std::strlen(text) + 1 : 0);
}

void TarvikMessageCommon::SetString(const char* source, size_t size, char** target) {
    if (target == nullptr) return;
    // The copy is made before the old buffer goes, so a source that lies in
    // the buffer being replaced is still read intact, and a failed allocation
    // leaves the target as it was.
    Replace(target, Duplicate(source, size));
}

void TarvikMessageCommon::SetString(const char* source, char** target) {
    if (target == nullptr) return;
    Replace(target, Duplicate(source));
}

void SetStringPair(const char* first, char** firstTarget, const char* second, char** secondTarget) {
    std::unique_ptr<char[]> newFirst = Duplicate(first);
    std::unique_ptr<char[]> newSecond = Duplicate(second);
    Replace(firstTarget, std::move(newFirst));
    Replace(secondTarget, std::move(newSecond));
}

void TarvikMessageCommon::GetString(char* buffer, const char* source) {
    if (buffer == nullptr) return;
    if (source == nullptr) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, source, std::strlen(source) + 1);
}

void TarvikMessageCommon::GetString(char* buffer, const char* source, size_t size) {
    if (buffer == nullptr) return;
    if (source != nullptr && size > 0)
        std::memcpy(buffer, source, size);
    else
        buffer[0] = '\0';
}

size_t TarvikMessageCommon::GetStringSize(const char* text, bool withTerminator) {
    return (text != nullptr ? std::strlen(text) : 0) + (withTerminator ? 1 : 0);
}

std::string TarvikMessageCommon::GetStlString(char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------
// Keywords

size_t TarvikMessageCommon::GetScopeStrSize(MessageScope scope) {
    return scope == api::HOST ? sizeof keywords::HOST : sizeof keywords::SUITE;
}

void TarvikMessageCommon::ToScopeStr(MessageScope scope, char* buffer) {
    GetString(buffer, scope == api::HOST ? keywords::HOST : keywords::SUITE);
}

size_t TarvikMessageCommon::GetEncodingFormatStrSize(EncodingFormat format) {
    return format == api::BINX_BASE64 ? sizeof keywords::BINX_BASE64 : sizeof keywords::BASE64;
}

void TarvikMessageCommon::ToEncodingFormatStr(EncodingFormat format, char* buffer) {
    GetString(buffer, format == api::BINX_BASE64 ? keywords::BINX_BASE64 : keywords::BASE64);
}

EncodingFormat TarvikMessageCommon::StringToEncodingFormat(const char* text) {
    return text != nullptr && std::strcmp(text, keywords::BINX_BASE64) == 0 ? api::BINX_BASE64
                                                                            : api::BASE64;
}

// ---------------------------------------------------------------------------
// Endpoint arrays

std::unique_ptr<EndPoint[]> CopyEndPoints(const EndPoint* list, size_t count) {
    if (list == nullptr || count == 0) return nullptr;
    std::unique_ptr<EndPoint[]> copy(new EndPoint[count]);
    for (size_t i = 0; i < count; ++i) copy[i] = list[i];
    return copy;
}

void TarvikMessageCommon::SetEndPoints(const EndPoint* source, size_t count, EndPoint** target) {
    if (target == nullptr) return;
    // The new array is complete before the old one goes, so a source inside
    // the replaced array is still read intact and a failure changes nothing.
    std::unique_ptr<EndPoint[]> replacement = CopyEndPoints(source, count);
    delete[] *target;
    *target = replacement.release();
}

void TarvikMessageCommon::GetEndPoints(EndPoint* out, const EndPoint* source, size_t count) {
    if (out == nullptr || source == nullptr) return;
    for (size_t i = 0; i < count; ++i) out[i] = source[i];
}

// ---------------------------------------------------------------------------
// The rooms

bool TarvikMessageCommon::ParseXml(rapidxml::xml_document<char>& document, const char* xml,
                                   std::vector<char>& buffer) {
    return xml::Parse(document, xml, buffer, nullptr);
}

std::vector<EndPoint> TarvikMessageCommon::ParseEndPointsFromXml(rapidxml::xml_node<char>* parent) {
    return xml::EndPointList(parent);
}

size_t TarvikMessageCommon::GetXmlTextWidth(const char* text) {
    XmlWriter counter(nullptr);
    counter.Text(text);
    return counter.Length();
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
