// SPDX-License-Identifier: MIT
// What a suite message says about where it comes from and where it goes,
// read exactly as the receiving library will read it, so that routing and
// the source check can never disagree with what an application sees.
#ifndef TARVIK_PROTOCOL_SUITE_ROUTE_H
#define TARVIK_PROTOCOL_SUITE_ROUTE_H

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {
namespace protocol {

struct RouteEndPoint {
    std::string id;
    std::string appId;
    bool operator==(const RouteEndPoint& other) const {
        return id == other.id && appId == other.appId;
    }
};

struct SuiteRoute {
    RouteEndPoint source;  // the invalid endpoint when the message names none
    std::vector<RouteEndPoint> destinations;
    bool operator==(const SuiteRoute& other) const {
        return source == other.source && destinations == other.destinations;
    }
};

// The route of the data element that a library receives as the C string
// data (up to its first NUL).
SuiteRoute ReadSuiteRoute(const char* data);

// The same for data written exactly the way the library writes it (no
// entity references, nothing but the five elements); false when data has
// any other form. Costs a scan for '<' over the payload, no parse.
bool ReadCanonicalSuiteRoute(std::string_view data, SuiteRoute& route);
// The same through the library's own reader, whatever the form.
SuiteRoute ReadSuiteRouteFully(const char* data);

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_SUITE_ROUTE_H
