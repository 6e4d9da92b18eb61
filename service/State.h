// SPDX-License-Identifier: MIT
// The directory kept in a file of the runtime folder, so that a service
// manager that starts again (after a crash, say) knows every live endpoint
// before it answers anyone, with the ids the applications already use.
#ifndef TARVIK_SERVICE_STATE_H
#define TARVIK_SERVICE_STATE_H

#include "Router.h"

#include <string>
#include <vector>

namespace tarvik {
namespace service {

// The file of the bus with this id in the runtime folder; empty when the
// folder cannot be used (error says why).
std::string StatePath(const std::string& busId, std::string& error);

// Writes the endpoints whole (a new file renamed over the old one, so that
// a reader never sees half of it). False with error set on failure.
bool SaveState(const std::string& path, const std::vector<Endpoint>& endpoints, std::string& error);

// The endpoints of the file; none when it is missing or malformed.
std::vector<Endpoint> LoadState(const std::string& path);

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_STATE_H
