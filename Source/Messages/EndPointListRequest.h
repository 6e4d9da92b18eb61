// SPDX-License-Identifier: MIT
// The <data> element of the endpoint-list request and its reply: the
// check-only flag, the source endpoint and the listed endpoints.
#ifndef TARVIK_END_POINT_LIST_REQUEST_H
#define TARVIK_END_POINT_LIST_REQUEST_H

#include "XmlWriter.h"

namespace brenlo {
namespace tarvik {
namespace impl {
namespace endpointlist {

// source(writer) writes the source's endpoint element, list(writer) those
// of the list, in order: endpoint objects (XmlWriter::Embed) or texts
// (XmlWriter::EndPointElement). Sizing and writing both run this, so the
// two cannot disagree.
template <typename Source, typename List>
size_t WriteData(XmlWriter& writer, bool checkServiceOnly, Source source, List list) {
    writer.Tag("<data><checkServiceOnly>");
    writer.Bool(checkServiceOnly);
    writer.Tag("</checkServiceOnly><result><source>");
    source(writer);
    writer.Tag("</source><endPoints>");
    list(writer);
    writer.Tag("</endPoints></result></data>");
    return writer.Finish();
}

}  // namespace endpointlist
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_END_POINT_LIST_REQUEST_H
