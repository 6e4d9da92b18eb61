// SPDX-License-Identifier: MIT
// The <data> element of the launch request and its answer: a target
// specifier, the command line, the focus flag and whether it started.
#ifndef TARVIK_LAUNCH_APP_REQUEST_H
#define TARVIK_LAUNCH_APP_REQUEST_H

#include "XmlWriter.h"

namespace brenlo {
namespace tarvik {
namespace impl {
namespace launchapp {

// Sizing and writing both run this, so the two cannot disagree.
inline size_t WriteData(XmlWriter& writer, const char* targetSpecifier, const char* cmdLine, bool focus,
                        bool result) {
    writer.Tag("<data>");
    writer.Element("<targetSpecifier>", targetSpecifier, "</targetSpecifier>");
    writer.Element("<cmdLine>", cmdLine, "</cmdLine>");
    writer.Tag("<focus>");
    writer.Bool(focus);
    writer.Tag("</focus><result>");
    writer.Bool(result);
    writer.Tag("</result></data>");
    return writer.Finish();
}

}  // namespace launchapp
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_LAUNCH_APP_REQUEST_H
