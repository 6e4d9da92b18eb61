// SPDX-License-Identifier: MIT
// The fixed table of application codes and the specifier names they answer to.
#include "TarvikMessageCommon.h"

#include <map>
#include <string>

namespace brenlo {
namespace tarvik {
namespace impl {

namespace {

// Built right after EndPoint::INVALID_ENDPOINT (priority 101) and before any
// other load-time object, so that no constructor anywhere in the library can
// see it empty, whatever order the linker gives the translation units.
__attribute__((init_priority(102))) const std::map<std::string, std::string> s_appIdToSpecifierMap = {
    {"KWBX", "kawbex"},  {"TLMN", "tolmanic"}, {"GRSP", "gorsepath"}, {"MVRT", "moverte"},
    {"BQLE", "bequill"}, {"NUVE", "nuvessa"},  {"VRQA", "varqen"},    {"VRQX", "varqen"},
    {"JENT", "jentaro"}, {"YOSK", "yoskival"},
};

}  // namespace

std::string TarvikMessageCommon::AppIdToSpecifier(const std::string& appId) {
    const auto found = s_appIdToSpecifierMap.find(appId);
    return found != s_appIdToSpecifierMap.end() ? found->second : std::string();
}

std::string TarvikMessageCommon::GetSpecifierName(const std::string& specifier) {
    return specifier.substr(0, specifier.find('-'));
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
