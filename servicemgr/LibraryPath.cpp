// SPDX-License-Identifier: MIT
// The one place that knows where the launcher library lives. It is fixed at
// build time: it decides what code is loaded into every application.
#include "ServiceManagerAPI.h"

#ifndef ZOLT_LAUNCHER_PATH
#error "ZOLT_LAUNCHER_PATH must be defined by the build"
#endif

namespace zolt {
namespace servicemgr {
namespace api4 {

std::string GetLibraryPath() { return ZOLT_LAUNCHER_PATH; }

}  // namespace api4
}  // namespace servicemgr
}  // namespace zolt
