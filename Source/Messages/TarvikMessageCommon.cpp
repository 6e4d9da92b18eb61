#include "TarvikMessageCommon.h"

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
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
        p = std::strchr(p, '<');  // past character data, or junk the parser rejects
        if (p == nullptr) return true;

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

// A quick upper bound on the nesting, for texts without comments, CDATA,
// declarations, processing instructions and attribute values: all this
// system writes. In such a text every "</" closes one level and every other
// '<' opens at most one, so opens minus closes never counts fewer levels
// than the parser builds. Sixteen bytes are compared at a time and the
// counts summed per block of BLOCK bytes; inside a block the nesting can
// rise by no more than the block's opens. Answers true when the bound stays
// within the limit; false means "unknown" (the bound is too high, or the text
// has a '<!', '<?' or a quote, where a '<' may not be markup), and the full
// walk decides.
bool PlainNestingWithin(const char* text, size_t length, size_t limit) {
    typedef signed char Lanes __attribute__((vector_size(16)));
    constexpr size_t LANES = sizeof(Lanes);
    constexpr size_t BLOCK = 16 * LANES;  // lane counters stay below 127
    const auto splat = [](signed char c) {
        Lanes v;
        for (size_t i = 0; i < LANES; ++i) v[i] = c;
        return v;
    };
    const Lanes lt = splat('<'), slash = splat('/'), bang = splat('!'), question = splat('?'),
                dquote = splat('"'), squote = splat('\'');
    size_t depth = 0;
    size_t i = 0;
    // Each step reads 16 bytes at i and 16 at i + 1; the NUL after the text
    // is the last byte read.
    while (i + LANES <= length) {
        Lanes opens = {}, closes = {}, odd = {};
        const size_t stop = std::min(length - LANES + 1, i + BLOCK);
        for (; i < stop; i += LANES) {
            Lanes here, next;
            std::memcpy(&here, text + i, LANES);
            std::memcpy(&next, text + i + 1, LANES);
            const Lanes tag = here == lt;
            const Lanes close = tag & (next == slash);
            opens -= tag & ~close;  // lanes hold 0 or -1
            closes -= close;
            odd |= (tag & ((next == bang) | (next == question))) | (here == dquote) | (here == squote);
        }
        size_t blockOpens = 0, blockCloses = 0;
        bool plain = true;
        for (size_t lane = 0; lane < LANES; ++lane) {
            blockOpens += static_cast<unsigned char>(opens[lane]);
            blockCloses += static_cast<unsigned char>(closes[lane]);
            plain = plain && odd[lane] == 0;
        }
        if (!plain || depth + blockOpens > limit) return false;
        // Below zero the parser has already rejected the text.
        depth = depth + blockOpens > blockCloses ? depth + blockOpens - blockCloses : 0;
    }
    for (; i < length; ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') return false;
        if (c != '<') continue;
        const char next = text[i + 1];
        if (next == '!' || next == '?') return false;
        if (next == '/') {
            if (depth > 0) --depth;
        } else if (++depth > limit) {
            return false;
        }
    }
    return true;
}

bool HasCharacterReference(const char* text, size_t length) {
    const char* const end = text + length;
    for (const char* p = text;; ++p) {
        p = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[1] == '#') return true;
    }
}

// Every level opens with a '<', so a text with no more '<' than levels
// allowed cannot nest too deep: most messages, whatever their payload.
bool FewTags(const char* text, size_t length, size_t limit) {
    typedef signed char Lanes __attribute__((vector_size(16)));
    constexpr size_t LANES = sizeof(Lanes);
    Lanes lt;
    for (size_t i = 0; i < LANES; ++i) lt[i] = '<';
    size_t tags = 0;
    size_t i = 0;
    while (i + LANES <= length) {
        Lanes count = {};
        const size_t stop = std::min(length - LANES + 1, i + 64 * LANES);  // lanes stay below 127
        for (; i < stop; i += LANES) {
            Lanes here;
            std::memcpy(&here, text + i, LANES);
            count -= here == lt;  // lanes hold 0 or -1
        }
        for (size_t lane = 0; lane < LANES; ++lane) tags += static_cast<unsigned char>(count[lane]);
        if (tags > limit) return false;
    }
    for (; i < length; ++i) tags += text[i] == '<' ? 1 : 0;
    return tags <= limit;
}

// Every level opens with a '<' and takes at least three bytes ("<a>"), so a
// short text cannot nest too deep and needs no pass at all.
bool NestingAllowed(const char* text, size_t length) {
    const size_t limit = TarvikMessageCommon::MAX_XML_DEPTH;
    if (length < 3 * (limit + 1)) return true;
    return FewTags(text, length, limit) || PlainNestingWithin(text, length, limit) ||
           NestingWithin(text, limit);
}

}  // namespace

bool TarvikMessageCommon::ParseXml(rapidxml::xml_document<char>& document, const char* xml,
                                   std::vector<char>& buffer) {
    return xml::Parse(document, xml, buffer, nullptr);
}

namespace xml {

bool Parse(rapidxml::xml_document<char>& document, const char* xml, std::vector<char>& buffer,
           bool* references) {
    if (references != nullptr) *references = false;
    if (xml == nullptr) return false;
    const size_t length = std::strlen(xml);
    buffer.assign(xml, xml + length + 1);
    if (!NestingAllowed(buffer.data(), length)) {
        document.clear();
        return false;
    }
    if (references != nullptr) *references = HasCharacterReference(xml, length);
    try {
        document.parse<rapidxml::parse_no_data_nodes>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        document.clear();
        return false;
    }
    return true;
}

}  // namespace xml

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

}  // namespace

namespace xml {

bool PrintsNul(const rapidxml::xml_node<char>* top) {
    const rapidxml::xml_node<char>* node = top;
    for (;;) {
        for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
            if (HasNul(a->value(), a->value_size())) return true;
        // Depth first, without recursion. The printer leaves out the own text
        // of an element with children, so only a childless one's text counts.
        if (node->first_node() != nullptr) {
            node = node->first_node();
            continue;
        }
        if (HasNul(node->value(), node->value_size())) return true;
        while (node != top && node->next_sibling() == nullptr) node = node->parent();
        if (node == top) return false;
        node = node->next_sibling();
    }
}

}  // namespace xml

namespace {

// The length of the text the element has once printed and parsed again: an
// element with child elements is printed without its own text, and a text
// that decoded to white space only is no text at all when read again. Else
// it is the element's whole value (which holds no NUL: see PrintsNul).
size_t LengthAfterReprint(const rapidxml::xml_node<char>* node) {
    if (node->first_node() != nullptr) return 0;
    const char* text = node->value();
    for (size_t i = 0; i < node->value_size(); ++i) {
        if (!IsSpace(text[i])) return node->value_size();
    }
    return 0;
}

std::unique_ptr<char[]> OwnedCopy(const char* text, size_t length) {
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    return copy;
}

const char INVALID_TEXT[] = "INVALID";

}  // namespace

EndPointTexts InvalidTexts() {
    return {OwnedCopy(INVALID_TEXT, sizeof INVALID_TEXT - 1),
            OwnedCopy(INVALID_TEXT, sizeof INVALID_TEXT - 1)};
}

void SetStringPair(const char* first, char** firstTarget, const char* second, char** secondTarget) {
    char* newFirst = nullptr;
    TarvikMessageCommon::SetString(first, &newFirst);
    std::unique_ptr<char[]> guard(newFirst);
    char* newSecond = nullptr;
    TarvikMessageCommon::SetString(second, &newSecond);
    guard.release();
    delete[] *firstTarget;
    *firstTarget = newFirst;
    delete[] *secondTarget;
    *secondTarget = newSecond;
}

namespace {

// Name tests without measuring the name on every call, as first_node(name)
// does. With parse_no_data_nodes every child node is an element.
template <size_t N>
bool Named(const rapidxml::xml_node<char>* node, const char (&name)[N]) {
    return node->name_size() == N - 1 && std::memcmp(node->name(), name, N - 1) == 0;
}

const char END_POINT[] = "endPoint";

rapidxml::xml_node<char>* NextEndPoint(rapidxml::xml_node<char>* node) {
    while (node != nullptr && !Named(node, END_POINT)) node = node->next_sibling();
    return node;
}

rapidxml::xml_node<char>* FirstEndPoint(rapidxml::xml_node<char>* parent) {
    return parent != nullptr ? NextEndPoint(parent->first_node()) : nullptr;
}

size_t CountEndPoints(rapidxml::xml_node<char>* parent) {
    size_t count = 0;
    for (rapidxml::xml_node<char>* node = FirstEndPoint(parent); node != nullptr;
         node = NextEndPoint(node->next_sibling()))
        ++count;
    return count;
}

// The texts of what EndPoint::Create makes of the element printed back to
// text, read straight from the parsed element instead of printing and
// parsing again. Only a character reference decodes to a NUL, so a text
// without one (references false) needs no search for it.
EndPointTexts ReadEndPoint(const rapidxml::xml_node<char>* node, bool references) {
    // The first child of each name, in one pass.
    const rapidxml::xml_node<char>* id = nullptr;
    const rapidxml::xml_node<char>* appId = nullptr;
    for (const rapidxml::xml_node<char>* child = node->first_node();
         child != nullptr && (id == nullptr || appId == nullptr); child = child->next_sibling()) {
        if (id == nullptr && Named(child, "endPointId"))
            id = child;
        else if (appId == nullptr && Named(child, "appId"))
            appId = child;
    }
    if (id == nullptr || appId == nullptr || (references && xml::PrintsNul(node))) return InvalidTexts();
    return {OwnedCopy(id->value(), LengthAfterReprint(id)),
            OwnedCopy(appId->value(), LengthAfterReprint(appId))};
}

}  // namespace

std::vector<EndPoint> TarvikMessageCommon::ParseEndPointsFromXml(rapidxml::xml_node<char>* parent) {
    std::vector<EndPoint> result;
    result.reserve(CountEndPoints(parent));
    for (rapidxml::xml_node<char>* node = FirstEndPoint(parent); node != nullptr;
         node = NextEndPoint(node->next_sibling())) {
        EndPointTexts texts = ReadEndPoint(node, true);
        result.emplace_back();
        endpoints::Adopt(result.back(), texts);
    }
    return result;
}

namespace xml {

EndPointTexts SingleEndPoint(rapidxml::xml_node<char>* parent, bool references) {
    if (CountEndPoints(parent) != 1) return InvalidTexts();
    return ReadEndPoint(FirstEndPoint(parent), references);
}

size_t EndPointArray(rapidxml::xml_node<char>* parent, EndPoint** array, bool references) {
    *array = nullptr;
    const size_t count = CountEndPoints(parent);
    if (count == 0) return 0;
    // The elements read their texts as the array is built, instead of
    // starting as copies of the invalid endpoint.
    class Entries : public endpoints::TextSource {
    public:
        Entries(rapidxml::xml_node<char>* first, bool references) : node(first), references(references) {}
        EndPointTexts Next() override {
            EndPointTexts texts = ReadEndPoint(node, references);
            node = NextEndPoint(node->next_sibling());
            return texts;
        }

    private:
        rapidxml::xml_node<char>* node;
        const bool references;
    } entries(FirstEndPoint(parent), references);
    *array = endpoints::NewArray(entries, count);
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

namespace {

// The characters that XML text writes as entity references (MARKUP), and
// the NUL that ends a C string (END). Built at compile time, so writers that
// run during static initialisation find it complete.
enum : unsigned char { MARKUP = 1, END = 2 };
struct CharacterTable {
    unsigned char kind[256];
    constexpr CharacterTable() : kind() {
        kind[static_cast<unsigned char>('&')] = MARKUP;
        kind[static_cast<unsigned char>('<')] = MARKUP;
        kind[static_cast<unsigned char>('>')] = MARKUP;
        kind[static_cast<unsigned char>('"')] = MARKUP;
        kind[static_cast<unsigned char>('\'')] = MARKUP;
        kind[0] = END;
    }
};
constexpr CharacterTable CHARACTERS;

// Runs shorter than this (names, keywords, texts full of markup) are
// scanned by table; longer ones (a payload) by a wider scan, which would cost
// more than it saves on a short run.
constexpr size_t SHORT_RUN = 16;

// The length of the run of bytes at text that XmlWriter::Text copies
// unchanged: up to the first markup character or the NUL. glibc's strcspn
// scans 16 bytes at a time.
size_t PlainRun(const char* text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t n = 0; n < SHORT_RUN; ++n)
        if (CHARACTERS.kind[bytes[n]] != 0) return n;
    return SHORT_RUN + std::strcspn(text + SHORT_RUN, "&<>\"'");
}

void WriteEntity(XmlWriter& out, char c) {
    switch (c) {
        case '&': out.Tag("&amp;"); break;
        case '<': out.Tag("&lt;"); break;
        case '>': out.Tag("&gt;"); break;
        case '"': out.Tag("&quot;"); break;
        default: out.Tag("&apos;"); break;
    }
}

}  // namespace

void XmlWriter::Text(const char* text) {
    if (text == nullptr) return;
    for (;;) {
        const size_t run = PlainRun(text);
        Raw(text, run);
        text += run;
        if (*text == '\0') return;
        WriteEntity(*this, *text++);
    }
}

void XmlWriter::Embed(const api::TarvikMessage& message) {
    if (out_ == nullptr) {
        length_ += message.GetDataSize() - 1;
        return;
    }
    // GetData writes its NUL too; the next piece, or Finish, overwrites it.
    message.GetData(out_ + length_);
    length_ += std::strlen(out_ + length_);
}

void XmlWriter::Embed(const api::EndPoint& endPoint) {
    if (out_ == nullptr) {
        length_ += endPoint.GetXmlSize() - 1;
        return;
    }
    endPoint.ToXml(out_ + length_);
    length_ += std::strlen(out_ + length_);
}

size_t XmlWriter::Finish() {
    if (out_ != nullptr) out_[length_] = '\0';
    return length_ + 1;
}

namespace xml {

std::string Print(const rapidxml::xml_node<char>* node, size_t sizeHint) {
    std::string text;
    text.reserve(sizeHint);
    if (node != nullptr) rapidxml::print(std::back_inserter(text), *node, rapidxml::print_no_indenting);
    return text;
}

}  // namespace xml

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
