// SPDX-License-Identifier: MIT
// The <data> element of the application-path request and its answer: a
// target specifier and the path found (empty when none).
#ifndef TARVIK_APP_PATH_REQUEST_H
#define TARVIK_APP_PATH_REQUEST_H

#include "XmlWriter.h"

namespace brenlo {
namespace tarvik {
namespace impl {
namespace apppath {

// Sizing and writing both run this, so the two cannot disagree.
inline size_t WriteData(XmlWriter& writer, const char* targetSpecifier, const char* path) {
    writer.Tag("<data>");
    writer.Element("<targetSpecifier>", targetSpecifier, "</targetSpecifier>");
    writer.Element("<result>", path, "</result>");
    writer.Tag("</data>");
    return writer.Finish();
}

}  // namespace apppath
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_APP_PATH_REQUEST_H
