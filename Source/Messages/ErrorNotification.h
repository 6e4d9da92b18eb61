// SPDX-License-Identifier: MIT
// The <data> element of an error notification: an error code and a fault
// element that says what failed.
#ifndef TARVIK_ERROR_NOTIFICATION_H
#define TARVIK_ERROR_NOTIFICATION_H

#include "XmlWriter.h"

namespace brenlo {
namespace tarvik {
namespace impl {
namespace error {

// fault(writer) writes the whole fault element.
template <typename Fault>
size_t WriteDataWith(XmlWriter& writer, const char* error, Fault fault) {
    writer.Tag("<data>");
    writer.Element("<error>", error, "</error>");
    fault(writer);
    writer.Tag("</data>");
    return writer.Finish();
}

// As the message keeps it: the fault element is XML text already (none for
// null). Sizing and writing both run this, so the two cannot disagree.
inline size_t WriteData(XmlWriter& writer, const char* error, const char* fault) {
    return WriteDataWith(writer, error, [&](XmlWriter& w) { w.Raw(fault); });
}

// As the service and the launcher make one: a fault element around what
// content(writer) writes.
template <typename Content>
size_t WriteDataWithFault(XmlWriter& writer, const char* error, Content content) {
    return WriteDataWith(writer, error, [&](XmlWriter& w) {
        w.Tag("<fault>");
        content(w);
        w.Tag("</fault>");
    });
}

}  // namespace error
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_ERROR_NOTIFICATION_H
