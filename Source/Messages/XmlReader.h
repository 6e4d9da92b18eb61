// SPDX-License-Identifier: MIT
// The reading side of the message model: parsing with rapidxml behind a
// bound on the nesting, and the small helpers with which every reader finds
// its elements, takes their texts and prints them back.
#ifndef TARVIK_XML_READER_H
#define TARVIK_XML_READER_H

#include "Keywords.h"

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace xml {

// Element nesting that the parse accepts. The message formats need fewer
// than ten levels; the bound keeps the recursive parser and printer well
// inside a 256 KiB thread stack.
constexpr size_t MAX_DEPTH = 256;

// Parses a NUL-terminated copy of xml (kept in buffer) into document, with
// rapidxml's parse_no_data_nodes. False for null text, malformed XML and
// nesting deeper than MAX_DEPTH; never throws for bad input (a failed
// allocation passes). references, when not null, tells whether the text has
// a character reference ("&#"): only those decode to a NUL inside a value.
bool Parse(rapidxml::xml_document<char>& document, const char* xml, std::vector<char>& buffer,
           bool* references);

// The nesting guard: false when rapidxml would build elements nested deeper
// than limit from the NUL-terminated text. It walks the text as the parser
// does.
bool NestingWithin(const char* text, size_t limit);
// Its quick bound for the text of length bytes: true when the nesting is
// certainly within limit (a short text, or one with few '<'), false when it
// cannot tell. It never answers true where NestingWithin answers false.
bool QuickNestingWithin(const char* text, size_t length, size_t limit);

// White space as rapidxml draws it.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First direct child element of that name, or null.
inline rapidxml::xml_node<char>* Child(rapidxml::xml_node<char>* parent, const char* name) {
    return parent ? parent->first_node(name) : nullptr;
}
// The element's text as the reader defines it (empty when it has none).
inline const char* Text(const rapidxml::xml_node<char>* node) { return node->value(); }
// True exactly when the element's text is "true".
inline bool IsTrue(const rapidxml::xml_node<char>* node) {
    return node->value_size() == keywords::Length(keywords::BOOL_TRUE) &&
           std::char_traits<char>::compare(node->value(), keywords::BOOL_TRUE, node->value_size()) == 0;
}
// The element printed back as compact XML (rapidxml's printer,
// print_no_indenting). sizeHint: the capacity to start with, e.g. the
// length of the parsed text (the printed element is rarely longer).
std::string Print(const rapidxml::xml_node<char>* node, size_t sizeHint = 0);
// True when printing the element (Print) would write a NUL byte, a decoded
// "&#0;": in an attribute value anywhere in it, or in the text of an element
// without children (the printer leaves out the own text of the others). The
// printed text would be cut at that byte, and the cut text does not parse.
bool PrintsNul(const rapidxml::xml_node<char>* element);

}  // namespace xml
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_XML_READER_H
