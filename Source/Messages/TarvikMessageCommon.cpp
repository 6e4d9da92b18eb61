#include "TarvikMessageCommon.h"

#include <rapidxml/rapidxml_print.hpp>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

namespace brenlo {
namespace tarvik {
namespace impl {

using api::EncodingFormat;
using api::EndPoint;
using api::MessageScope;

// ---------------------------------------------------------------------------
// Owned texts

void TarvikMessageCommon::SetString(const char* source, size_t size, char** target) {
    if (target == nullptr) return;
    // The copy is made before the old buffer goes, so a source that lies in
    // the buffer being replaced is still read intact, and a failed allocation
    // leaves the target as it was.
    char* copy = nullptr;
    if (source != nullptr && size > 0) {
        copy = new char[size];
        std::memcpy(copy, source, size);
    }
    delete[] *target;
    *target = copy;
}

void TarvikMessageCommon::SetString(const char* source, char** target) {
    SetString(source, source != nullptr ? std::strlen(source) + 1 : 0, target);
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
    return scope == api::HOST ? 5 : 6;
}

void TarvikMessageCommon::ToScopeStr(MessageScope scope, char* buffer) {
    GetString(buffer, scope == api::HOST ? "HOST" : "SUITE");
}

size_t TarvikMessageCommon::GetEncodingFormatStrSize(EncodingFormat format) {
    return format == api::BINX_BASE64 ? 12 : 7;
}

void TarvikMessageCommon::ToEncodingFormatStr(EncodingFormat format, char* buffer) {
    GetString(buffer, format == api::BINX_BASE64 ? "BINX_BASE64" : "BASE64");
}

EncodingFormat TarvikMessageCommon::StringToEncodingFormat(const char* text) {
    return text != nullptr && std::strcmp(text, "BINX_BASE64") == 0 ? api::BINX_BASE64
                                                                    : api::BASE64;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Character classes exactly as rapidxml draws them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c) {
    return c != '\0' && !IsSpace(c) && c != '/' && c != '>' && c != '?';
}
bool IsAttributeNameChar(char c) {
    return IsNameChar(c) && c != '<' && c != '=' && c != '!';
}
const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) ++p;
    return p;
}

// Walks the text the way rapidxml will, counting open elements, and answers
// false as soon as they nest deeper than the limit. rapidxml recurses once
// per level, so without this bound a hostile text overflows the stack.
//
// The walk follows rapidxml's grammar step for step (comments, CDATA,
// processing instructions, DOCTYPE with its naively bracketed subset, quoted
// attribute values, end tags), so it never sees fewer levels than the parser
// would build. Where the text is malformed the walk stops with true: rapidxml
// throws at the same point, having gone no deeper than counted so far.
bool NestingWithin(const char* p, size_t limit) {
    size_t depth = 0;
    for (;;) {
        while (*p != '\0' && *p != '<') ++p;  // character data, or junk the parser rejects
        if (*p == '\0') return true;

        if (p[1] == '/') {  // end tag
            if (depth == 0) return true;  // rapidxml rejects a stray end tag
            p += 2;
            while (IsNameChar(*p)) ++p;
            p = SkipSpace(p);
            if (*p != '>') return true;
            ++p;
            --depth;
            continue;
        }

        ++p;  // past '<'
        if (*p == '?') {  // XML declaration or processing instruction
            p = std::strstr(p + 1, "?>");
            if (p == nullptr) return true;
            p += 2;
            continue;
        }
        if (*p == '!') {
            if (p[1] == '-' && p[2] == '-') {
                p = std::strstr(p + 3, "-->");
                if (p == nullptr) return true;
                p += 3;
                continue;
            }
            if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
                p = std::strstr(p + 8, "]]>");
                if (p == nullptr) return true;
                p += 3;
                continue;
            }
            if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && IsSpace(p[8])) {
                p += 9;
                while (*p != '>') {
                    if (*p == '\0') return true;
                    if (*p == '[') {
                        ++p;
                        size_t brackets = 1;
                        while (brackets > 0) {
                            if (*p == '\0') return true;
                            if (*p == '[') ++brackets;
                            else if (*p == ']') --brackets;
                            ++p;
                        }
                    } else {
                        ++p;
                    }
                }
                ++p;
                continue;
            }
            ++p;  // any other "<!" construct runs to the next '>'
            while (*p != '>') {
                if (*p == '\0') return true;
                ++p;
            }
            ++p;
            continue;
        }

        // Start tag.
        const char* name = p;
        while (IsNameChar(*p)) ++p;
        if (p == name) return true;
        p = SkipSpace(p);
        while (IsAttributeNameChar(*p)) {
            while (IsAttributeNameChar(*p)) ++p;
            p = SkipSpace(p);
            if (*p != '=') return true;
            p = SkipSpace(p + 1);
            const char quote = *p;
            if (quote != '"' && quote != '\'') return true;
            ++p;
            while (*p != '\0' && *p != quote) ++p;
            if (*p == '\0') return true;
            p = SkipSpace(p + 1);
        }
        if (*p == '>') {
            ++p;
            if (++depth > limit) return false;
            continue;
        }
        if (*p == '/' && p[1] == '>') {
            p += 2;
            continue;
        }
        return true;
    }
}

// Every level opens with a '<' and takes at least three bytes ("<a>"), so a
// short text, or one with no more '<' than levels allowed (every message this
// system writes), cannot nest too deep and needs no walk.
bool FewTags(const char* text, size_t length) {
    const size_t limit = TarvikMessageCommon::MAX_XML_DEPTH;
    if (length < 3 * (limit + 1)) return true;
    // Eight bytes at a time: a byte of x is zero exactly where the text has
    // '<', and each zero byte leaves its top bit in zeros.
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    size_t tags = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        const std::uint64_t x = word ^ 0x3C3C3C3C3C3C3C3Cull;
        const std::uint64_t zeros = ~(((x & low7) + low7) | x | low7);
        tags += static_cast<size_t>(__builtin_popcountll(zeros));
        if (tags > limit) return false;
    }
    for (; i < length; ++i) tags += text[i] == '<' ? 1 : 0;
    return tags <= limit;
}

}  // namespace

bool TarvikMessageCommon::ParseXml(rapidxml::xml_document<char>& document, const char* xml,
                                   std::vector<char>& buffer) {
    if (xml == nullptr) return false;
    const size_t length = std::strlen(xml);
    buffer.assign(xml, xml + length + 1);
    if (!FewTags(xml, length) && !NestingWithin(buffer.data(), MAX_XML_DEPTH)) {
        document.clear();
        return false;
    }
    try {
        document.parse<rapidxml::parse_no_data_nodes>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        document.clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Endpoint lists

void TarvikMessageCommon::SetEndPoints(const EndPoint* source, size_t count, EndPoint** target) {
    if (target == nullptr) return;
    // The new array is complete before the old one goes, so a source inside
    // the replaced array is still read intact and a failure changes nothing.
    EndPoint* replacement = nullptr;
    if (source != nullptr && count > 0) {
        std::unique_ptr<EndPoint[]> array(new EndPoint[count]);
        for (size_t i = 0; i < count; ++i) array[i] = source[i];
        replacement = array.release();
    }
    delete[] *target;
    *target = replacement;
}

void TarvikMessageCommon::GetEndPoints(EndPoint* out, const EndPoint* source, size_t count) {
    if (out == nullptr || source == nullptr) return;
    for (size_t i = 0; i < count; ++i) out[i] = source[i];
}

namespace {

bool HasNul(const char* text, size_t size) { return size > 0 && std::memchr(text, '\0', size) != nullptr; }

// True when a value or attribute value anywhere in the element holds a NUL
// byte (a decoded "&#0;"). Printing such an element cuts the text at that
// byte, and the cut text does not parse.
bool HoldsNul(const rapidxml::xml_node<char>* top) {
    const rapidxml::xml_node<char>* node = top;
    for (;;) {
        if (HasNul(node->value(), node->value_size())) return true;
        for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
            if (HasNul(a->value(), a->value_size())) return true;
        // Depth first, without recursion.
        if (node->first_node() != nullptr) {
            node = node->first_node();
            continue;
        }
        while (node != top && node->next_sibling() == nullptr) node = node->parent();
        if (node == top) return false;
        node = node->next_sibling();
    }
}

// The text the element has once printed and parsed again: an element with
// child elements is printed without its own text, and a text that decoded to
// white space only is no text at all when read again.
const char* TextAfterReprint(const rapidxml::xml_node<char>* node) {
    if (node->first_node() != nullptr) return "";
    const char* text = node->value();
    for (size_t i = 0; i < node->value_size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return text;
    }
    return "";
}

// Makes endPoint what EndPoint::Create makes of the element printed back to
// text (endPoint starts as the invalid endpoint), read straight from the
// parsed element instead of printing and parsing again.
void ReadEndPoint(const rapidxml::xml_node<char>* node, EndPoint& endPoint) {
    const rapidxml::xml_node<char>* id = node->first_node("endPointId");
    const rapidxml::xml_node<char>* appId = node->first_node("appId");
    if (id == nullptr || appId == nullptr || HoldsNul(node)) return;
    endPoint.SetId(TextAfterReprint(id));
    endPoint.SetAppId(TextAfterReprint(appId));
}

const char END_POINT[] = "endPoint";

size_t CountEndPoints(rapidxml::xml_node<char>* parent) {
    size_t count = 0;
    if (parent == nullptr) return 0;
    for (rapidxml::xml_node<char>* node = parent->first_node(END_POINT); node != nullptr;
         node = node->next_sibling(END_POINT))
        ++count;
    return count;
}

}  // namespace

std::vector<EndPoint> TarvikMessageCommon::ParseEndPointsFromXml(rapidxml::xml_node<char>* parent) {
    std::vector<EndPoint> result;
    result.reserve(CountEndPoints(parent));
    if (parent == nullptr) return result;
    for (rapidxml::xml_node<char>* node = parent->first_node(END_POINT); node != nullptr;
         node = node->next_sibling(END_POINT)) {
        result.emplace_back();
        ReadEndPoint(node, result.back());
    }
    return result;
}

namespace xml {

EndPoint SingleEndPoint(rapidxml::xml_node<char>* parent) {
    EndPoint endPoint;
    if (CountEndPoints(parent) == 1) ReadEndPoint(parent->first_node(END_POINT), endPoint);
    return endPoint;
}

size_t EndPointArray(rapidxml::xml_node<char>* parent, EndPoint** array) {
    *array = nullptr;
    const size_t count = CountEndPoints(parent);
    if (count == 0) return 0;
    // Constructed as the invalid endpoint, then filled, like every list.
    std::unique_ptr<EndPoint[]> list(new EndPoint[count]);
    size_t i = 0;
    for (rapidxml::xml_node<char>* node = parent->first_node(END_POINT); node != nullptr;
         node = node->next_sibling(END_POINT))
        ReadEndPoint(node, list[i++]);
    *array = list.release();
    return count;
}

}  // namespace xml

// ---------------------------------------------------------------------------
// Writing

size_t TarvikMessageCommon::GetXmlTextWidth(const char* text) {
    XmlWriter counter(nullptr);
    counter.Text(text);
    return counter.Length();
}

void XmlWriter::Raw(const char* text, size_t length) {
    if (out_ != nullptr && length > 0) std::memcpy(out_ + length_, text, length);
    length_ += length;
}

void XmlWriter::Raw(const char* text) {
    if (text != nullptr) Raw(text, std::strlen(text));
}

void XmlWriter::Text(const char* text) {
    if (text == nullptr) return;
    const char* run = text;  // bytes copied unchanged are written in runs
    for (const char* p = text;; ++p) {
        const char* entity;
        size_t entityLength;
        switch (*p) {
            case '&': entity = "&amp;"; entityLength = 5; break;
            case '<': entity = "&lt;"; entityLength = 4; break;
            case '>': entity = "&gt;"; entityLength = 4; break;
            case '"': entity = "&quot;"; entityLength = 6; break;
            case '\'': entity = "&apos;"; entityLength = 6; break;
            case '\0': Raw(run, static_cast<size_t>(p - run)); return;
            default: continue;
        }
        Raw(run, static_cast<size_t>(p - run));
        Raw(entity, entityLength);
        run = p + 1;
    }
}

void XmlWriter::Embed(const api::TarvikMessage& message) {
    const size_t size = message.GetDataSize();
    // GetData writes its NUL too; the next piece, or Finish, overwrites it.
    if (out_ != nullptr) message.GetData(out_ + length_);
    length_ += size - 1;
}

void XmlWriter::Embed(const api::EndPoint& endPoint) {
    const size_t size = endPoint.GetXmlSize();
    if (out_ != nullptr) endPoint.ToXml(out_ + length_);
    length_ += size - 1;
}

size_t XmlWriter::Finish() {
    if (out_ != nullptr) out_[length_] = '\0';
    return length_ + 1;
}

namespace xml {

std::string Print(const rapidxml::xml_node<char>* node) {
    std::string text;
    if (node != nullptr) rapidxml::print(std::back_inserter(text), *node, rapidxml::print_no_indenting);
    return text;
}

}  // namespace xml

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
