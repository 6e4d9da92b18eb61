// SPDX-License-Identifier: MIT
// The <data> element of the target-specifier request and its answer: the
// list of specifiers, in the order given.
#ifndef TARVIK_TARGET_SPECIFIERS_REQUEST_H
#define TARVIK_TARGET_SPECIFIERS_REQUEST_H

#include "XmlWriter.h"

#include <string>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace specifiers {

inline const char* TextOf(const char* text) { return text; }
inline const char* TextOf(const std::string& text) { return text.c_str(); }

// The texts from first to last (owned texts of the message, or string
// objects). Sizing and writing both run this, so the two cannot disagree.
template <typename Iterator>
size_t WriteData(XmlWriter& writer, Iterator first, Iterator last) {
    writer.Tag("<data><result>");
    for (; first != last; ++first) writer.Element("<targetSpecifier>", TextOf(*first), "</targetSpecifier>");
    writer.Tag("</result></data>");
    return writer.Finish();
}

}  // namespace specifiers
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_TARGET_SPECIFIERS_REQUEST_H
