// SPDX-License-Identifier: MIT
// The <data> element shared by the two yes/no application requests (is it
// installed, is it running): a target specifier and a boolean result.
#ifndef TARVIK_YES_NO_REQUEST_H
#define TARVIK_YES_NO_REQUEST_H

#include "TarvikMessageCommon.h"

#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace yesno {

// Sizing and writing both run this, so the two cannot disagree.
inline size_t WriteData(XmlWriter& writer, const char* targetSpecifier, bool result) {
    writer.Tag("<data>");
    writer.Element("<targetSpecifier>", targetSpecifier, "</targetSpecifier>");
    writer.Tag("<result>");
    writer.Bool(result);
    writer.Tag("</result></data>");
    return writer.Finish();
}

// All or nothing: both fields change, or neither.
inline void ReadData(const char* xml, char** targetSpecifier, bool* result) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* data = xml::Child(&document, "data");
    rapidxml::xml_node<char>* specifierNode = xml::Child(data, "targetSpecifier");
    rapidxml::xml_node<char>* resultNode = xml::Child(data, "result");
    if (specifierNode == nullptr || resultNode == nullptr) return;
    TarvikMessageCommon::SetString(xml::Text(specifierNode), targetSpecifier);
    *result = xml::IsTrue(resultNode);
}

}  // namespace yesno
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_YES_NO_REQUEST_H
