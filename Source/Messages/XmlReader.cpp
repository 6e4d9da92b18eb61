#include "XmlReader.h"

#ifndef TARVIK_NESTING_FAST
#define TARVIK_NESTING_FAST 3
#endif

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace xml {

namespace {

// Character classes exactly as rapidxml draws them (IsSpace: see the header).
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

}  // namespace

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

namespace {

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

}  // namespace

bool QuickNestingWithin(const char* text, size_t length, size_t limit) {
#if TARVIK_NESTING_FAST == 0
    (void)text; (void)length; (void)limit;
    return false;
#elif TARVIK_NESTING_FAST == 1
    return FewTags(text, length, limit);
#elif TARVIK_NESTING_FAST == 2
    return PlainNestingWithin(text, length, limit);
#else
    return FewTags(text, length, limit) || PlainNestingWithin(text, length, limit);
#endif
}

namespace {

// Every level opens with a '<' and takes at least three bytes ("<a>"), so a
// short text cannot nest too deep and needs no pass at all.
bool NestingAllowed(const char* text, size_t length) {
    if (length < 3 * (MAX_DEPTH + 1)) return true;
    return QuickNestingWithin(text, length, MAX_DEPTH) || NestingWithin(text, MAX_DEPTH);
}

}  // namespace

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

std::string Print(const rapidxml::xml_node<char>* node, size_t sizeHint) {
    std::string text;
    text.reserve(sizeHint);
    if (node != nullptr) rapidxml::print(std::back_inserter(text), *node, rapidxml::print_no_indenting);
    return text;
}

namespace {

bool HasNul(const char* text, size_t size) { return size > 0 && std::memchr(text, '\0', size) != nullptr; }

}  // namespace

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
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
