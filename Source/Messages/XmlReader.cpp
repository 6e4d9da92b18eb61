// SPDX-License-Identifier: MIT
#include "XmlReader.h"

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace xml {

namespace {

// Character classes exactly as rapidxml draws them, by table: the walk
// below looks up every byte of every name.
enum : unsigned char { NAME = 1, ATTRIBUTE_NAME = 2, SPACE = 4 };
struct CharacterClasses {
    unsigned char of[256];
    constexpr CharacterClasses() : of() {
        for (int c = 1; c < 256; ++c) {
            const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            const bool name = !space && c != '/' && c != '>' && c != '?';
            const bool attributeName = name && c != '<' && c != '=' && c != '!';
            of[c] = static_cast<unsigned char>((name ? NAME : 0) | (attributeName ? ATTRIBUTE_NAME : 0) |
                                               (space ? SPACE : 0));
        }
    }
};
constexpr CharacterClasses CLASSES;

bool Is(char c, unsigned char kind) { return (CLASSES.of[static_cast<unsigned char>(c)] & kind) != 0; }

const char* SkipSpace(const char* p) {
    while (Is(*p, SPACE)) ++p;
    return p;
}

// Values between tags are short in most texts, where a call of strchr would
// cost more than it saves; a long run (a payload) is left to strchr.
constexpr int SHORT_RUN = 32;

// The next '<' at or after p, or null when the text ends first.
const char* NextTag(const char* p) {
    for (int n = 0; n < SHORT_RUN; ++n, ++p) {
        if (*p == '<') return p;
        if (*p == '\0') return nullptr;
    }
    return std::strchr(p, '<');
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
        p = NextTag(p);  // past character data, or junk the parser rejects
        if (p == nullptr) return true;

        if (p[1] == '/') {  // end tag
            if (depth == 0) return true;  // rapidxml rejects a stray end tag
            p += 2;
            while (Is(*p, NAME)) ++p;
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
            if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && Is(p[8], SPACE)) {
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
        while (Is(*p, NAME)) ++p;
        if (p == name) return true;
        p = SkipSpace(p);
        while (Is(*p, ATTRIBUTE_NAME)) {
            while (Is(*p, ATTRIBUTE_NAME)) ++p;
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

bool HasCharacterReference(const char* text, size_t length) {
    const char* const end = text + length;
    for (const char* p = text;; ++p) {
        p = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[1] == '#') return true;
    }
}

}  // namespace

bool QuickNestingWithin(const char* text, size_t length, size_t limit) {
    // Every level opens with a '<' and takes at least three bytes ("<a>"), so
    // a short text cannot nest too deep and needs no pass at all (most
    // messages).
    if (length < 3 * (limit + 1)) return true;
    // Nor can a text with no more '<' than levels allowed, whatever its
    // payload. Sixteen bytes are compared at a time; the lane counters are
    // summed before they can reach 127.
    typedef signed char Lanes __attribute__((vector_size(16)));
    constexpr size_t LANES = sizeof(Lanes);
    constexpr size_t BLOCK = 64 * LANES;
    Lanes lt;
    for (size_t i = 0; i < LANES; ++i) lt[i] = '<';
    size_t tags = 0;
    size_t i = 0;
    while (i + LANES <= length) {
        Lanes count = {};
        const size_t stop = std::min(length - LANES + 1, i + BLOCK);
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

bool Parse(rapidxml::xml_document<char>& document, const char* xml, std::vector<char>& buffer,
           bool* references) {
    if (references != nullptr) *references = false;
    if (xml == nullptr) return false;
    const size_t length = std::strlen(xml);
    buffer.assign(xml, xml + length + 1);
    if (!QuickNestingWithin(buffer.data(), length, MAX_DEPTH) && !NestingWithin(buffer.data(), MAX_DEPTH)) {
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
