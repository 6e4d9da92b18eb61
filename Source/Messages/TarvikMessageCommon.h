// Shared text, keyword and XML routines of the message model.
#ifndef TARVIK_MESSAGE_COMMON_H
#define TARVIK_MESSAGE_COMMON_H

#include "TarvikMessageLib.h"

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

    // Parses a NUL-terminated copy of xml (kept in buffer) into document.
    // False for null text, malformed XML and nesting deeper than
    // MAX_XML_DEPTH; never throws for bad input.
    static bool ParseXml(rapidxml::xml_document<char>& document, const char* xml,
                         std::vector<char>& buffer);

    static void SetEndPoints(const api::EndPoint* source, size_t count, api::EndPoint** target);
    static void GetEndPoints(api::EndPoint* out, const api::EndPoint* source, size_t count);
    static std::vector<api::EndPoint> ParseEndPointsFromXml(rapidxml::xml_node<char>* parent);

    static std::string AppIdToSpecifier(const std::string& appId);
    static std::string GetSpecifierName(const std::string& specifier);

    // Written width of a text as XML character data (0 for null).
    static size_t GetXmlTextWidth(const char* text);

    // Element nesting that ParseXml accepts. The message formats need fewer
    // than ten levels; the bound keeps the recursive parser and printer well
    // inside a 256 KiB thread stack.
    static constexpr size_t MAX_XML_DEPTH = 256;
};

// Writes XML into a caller's buffer, or only counts when the buffer is null,
// so that every size function runs the same code as its writer.
class XmlWriter {
public:
    explicit XmlWriter(char* out) : out_(out) {}

    // Markup, keywords or text that is already XML: copied unchanged.
    void Raw(const char* text, size_t length);
    void Raw(const char* text);
    template <size_t N>
    void Tag(const char (&tag)[N]) { Raw(tag, N - 1); }
    // A text value, with the five reserved characters as entity references.
    void Text(const char* text);
    void Bool(bool value) { value ? Raw("true", 4) : Raw("false", 5); }
    // A text element: <name>text</name>.
    template <size_t N1, size_t N2>
    void Element(const char (&open)[N1], const char* text, const char (&close)[N2]) {
        Tag(open);
        Text(text);
        Tag(close);
    }

    // Text that is already XML, written in place by its owner: a message's
    // <data> element or an endpoint's XML form.
    void Embed(const api::TarvikMessage& message);
    void Embed(const api::EndPoint& endPoint);

    size_t Length() const { return length_; }
    // Appends the final NUL (when writing) and returns the bytes written.
    size_t Finish();

private:
    char* out_;
    size_t length_ = 0;
};

// The two owned texts of an endpoint that a reader has made, before an
// endpoint takes them over. Both are set.
struct EndPointTexts {
    std::unique_ptr<char[]> id;
    std::unique_ptr<char[]> appId;
};

// The texts of the invalid endpoint ("INVALID" twice); may throw.
EndPointTexts InvalidTexts();

// Endpoints that take over texts instead of copying them (in EndPoint.cpp,
// which alone reaches an endpoint's fields).
namespace endpoints {
// Makes the texts of one endpoint after the other; may throw.
class TextSource {
public:
    virtual EndPointTexts Next() = 0;

protected:
    ~TextSource() = default;
};
// Gives target the texts and releases its own.
void Adopt(api::EndPoint& target, EndPointTexts& texts) noexcept;
// A new array of count endpoints (for array-delete) whose elements take
// their texts from source, in order. If anything fails, nothing is left.
api::EndPoint* NewArray(TextSource& source, size_t count);
}  // namespace endpoints

// True when the message's type begins with prefix (the host and suite
// message families).
bool HasTypePrefix(const api::TarvikMessage& message, const char* prefix);

// TarvikMessageCommon::SetString of two texts at once: both copies are made
// before either target changes, so a failed allocation changes neither.
void SetStringPair(const char* first, char** firstTarget, const char* second, char** secondTarget);

// Helpers of the readers.
namespace xml {
// TarvikMessageCommon::ParseXml, which also tells whether the text has a
// character reference ("&#"): only those decode to a NUL inside a value.
bool Parse(rapidxml::xml_document<char>& document, const char* xml, std::vector<char>& buffer,
           bool* references);

// First direct child element of that name, or null.
inline rapidxml::xml_node<char>* Child(rapidxml::xml_node<char>* parent, const char* name) {
    return parent ? parent->first_node(name) : nullptr;
}
// The element's text as the reader defines it (empty when it has none).
inline const char* Text(const rapidxml::xml_node<char>* node) { return node->value(); }
// True exactly when the element's text is "true".
inline bool IsTrue(const rapidxml::xml_node<char>* node) {
    return node->value_size() == 4 && std::char_traits<char>::compare(node->value(), "true", 4) == 0;
}
// The element printed back as compact XML.
// sizeHint: the capacity to start with, e.g. the length of the parsed text
// (the printed element is rarely longer).
std::string Print(const rapidxml::xml_node<char>* node, size_t sizeHint = 0);
// True when printing the element (Print) would write a NUL byte, a decoded
// "&#0;": in an attribute value anywhere in it, or in the text of an element
// without children (the printer leaves out the own text of the others). The
// printed text would be cut at that byte, and the cut text does not parse.
bool PrintsNul(const rapidxml::xml_node<char>* element);

// The endpoint lists of the readers, with the entries that
// TarvikMessageCommon::ParseEndPointsFromXml gives, built with their final
// texts: the texts of the source endpoint (the one "endPoint" child, or the
// invalid endpoint when there are none or several) ...
// references: whether the parsed text had a character reference (Parse).
EndPointTexts SingleEndPoint(rapidxml::xml_node<char>* parent, bool references);
// ... and a whole list as an owned array (null for none); returns the count.
size_t EndPointArray(rapidxml::xml_node<char>* parent, api::EndPoint** array, bool references);
}  // namespace xml

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_MESSAGE_COMMON_H
