// SPDX-License-Identifier: MIT
// The message model's inside: owned texts, keywords, and the façade
// TarvikMessageCommon over the writer (XmlWriter.h), the reading side
// (XmlReader.h) and the endpoint-list reading (EndPointListReader.h).
//
// How the message model, the dispatcher and the service-manager client
// handle errors:
// - Bad input is no error. A reader leaves its object unchanged (SetData),
//   or gives null (the factory), the invalid endpoint (EndPoint::Create) or
//   an empty string (the lookups). rapidxml's parse_error is caught in one
//   place, xml::Parse, and becomes a false result there.
// - Running out of memory is not caught: std::bad_alloc passes to the
//   caller, and the object it happened in is left as it was (every reader
//   builds first and commits with operations that cannot fail).
// - The client throws std::runtime_error with one of its fixed texts
//   (ZOLT_NOT_INSTALLED, FATAL_ERROR, the resolve error naming the function);
//   the dispatcher passes every exception on to the application unchanged.
// - Exceptions are stopped, never translated, in the two places the design
//   asks for: ITarvikMessageDispatcher::Create, which turns any failure of
//   construction into a null result, and the client's event callback, which
//   keeps exceptions out of the launcher's code. Nothing catches an
//   exception to throw another in its place.
#ifndef TARVIK_MESSAGE_COMMON_H
#define TARVIK_MESSAGE_COMMON_H

#include "EndPointListReader.h"
#include "Keywords.h"
#include "TarvikMessageLib.h"
#include "XmlReader.h"
#include "XmlWriter.h"

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {

class TARVIK_API TarvikMessageCommon {
public:
    TarvikMessageCommon() = delete;

    // Owned texts: NUL-terminated bytes in an array-new buffer, or null.
    static void SetString(const char* source, size_t size, char** target);
    static void SetString(const char* source, char** target);
    static void GetString(char* buffer, const char* source);
    static void GetString(char* buffer, const char* source, size_t size);
    static size_t GetStringSize(const char* text, bool withTerminator);
    static std::string GetStlString(char* text);

    static size_t GetScopeStrSize(api::MessageScope scope);
    static void ToScopeStr(api::MessageScope scope, char* buffer);
    static size_t GetEncodingFormatStrSize(api::EncodingFormat format);
    static void ToEncodingFormatStr(api::EncodingFormat format, char* buffer);
    static api::EncodingFormat StringToEncodingFormat(const char* text);

    // xml::Parse without the reference flag.
    static bool ParseXml(rapidxml::xml_document<char>& document, const char* xml,
                         std::vector<char>& buffer);

    static void SetEndPoints(const api::EndPoint* source, size_t count, api::EndPoint** target);
    static void GetEndPoints(api::EndPoint* out, const api::EndPoint* source, size_t count);
    // xml::EndPointList.
    static std::vector<api::EndPoint> ParseEndPointsFromXml(rapidxml::xml_node<char>* parent);

    static std::string AppIdToSpecifier(const std::string& appId);
    static std::string GetSpecifierName(const std::string& specifier);

    // Written width of a text as XML character data (0 for null).
    static size_t GetXmlTextWidth(const char* text);

    static constexpr size_t MAX_XML_DEPTH = xml::MAX_DEPTH;
};

// The one way the library makes an owned text: a new array-new buffer with
// a copy of the size bytes at bytes, nothing appended; null for null bytes
// or a size of 0. The owner releases it into its raw field once nothing
// else can fail.
std::unique_ptr<char[]> Duplicate(const char* bytes, size_t size);
// The same for a NUL-terminated text, its NUL included (null for null).
std::unique_ptr<char[]> Duplicate(const char* text);
// A new array of copies of the count endpoints at list; null for a null
// list or a count of 0.
std::unique_ptr<api::EndPoint[]> CopyEndPoints(const api::EndPoint* list, size_t count);

// Replaces the owned text *target with owned (which may be null).
inline void Replace(char** target, std::unique_ptr<char[]> owned) noexcept {
    delete[] *target;
    *target = owned.release();
}

// TarvikMessageCommon::SetString of two texts at once: both copies are made
// before either target changes, so a failed allocation changes neither.
void SetStringPair(const char* first, char** firstTarget, const char* second, char** secondTarget);

// True when the message's type begins with prefix (the host and suite
// message families).
bool HasTypePrefix(const api::TarvikMessage& message, const char* prefix);

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_MESSAGE_COMMON_H
