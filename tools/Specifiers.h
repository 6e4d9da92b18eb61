// SPDX-License-Identifier: MIT
// Which endpoints a target specifier names, for `endpoints --specifier`: the
// library knows the codes of its own table, the installed desktop entries
// declare the rest.
#ifndef TARVIK_TOOL_SPECIFIERS_H
#define TARVIK_TOOL_SPECIFIERS_H

#include "TarvikMessageLib.h"

#include <set>
#include <string>
#include <vector>

namespace tarvik {
namespace tool {

// The application ids (X-Tarvik-AppCode) of the installed desktop entries
// whose specifier has the same name as specifier: "ecobasic-2" and
// "ecobasic" name the entries of ecobasic, whatever their version, as the
// library's own table matches by name only.
std::set<std::string> InstalledAppIds(const std::string& specifier);

// The endpoints of the dispatcher's directory that specifier names: those
// the library selects by its table, and those whose application id an
// installed entry of that name declares; in directory order.
std::vector<brenlo::tarvik::api::EndPoint> EndPointsOfSpecifier(
    const brenlo::tarvik::api::ITarvikMessageDispatcher& dispatcher, const std::string& specifier);

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_SPECIFIERS_H
