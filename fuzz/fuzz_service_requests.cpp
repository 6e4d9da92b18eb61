// SPDX-License-Identifier: MIT
// Fuzzes what the launchers and the service read from an event's data: a
// suite message's route (what routing and the source check go by) and the
// requests the service answers. The first input byte picks the event type
// ('0' to '6' in the seed files), the rest is the event's data, read as a
// receiving library reads it: up to its first NUL. Besides "no crash": the
// route the launchers read is the route the library reads, whatever the
// form of the data (comments, CDATA and entity references included), and the
// service's endpoint-list answer is one the library reads back.
#include "Answers.h"
#include "FuzzChecks.h"
#include "Router.h"
#include "SuiteRoute.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

namespace apps = tarvik::service::apps;
namespace protocol = tarvik::protocol;
using tarvik_fuzz::Require;

const char* const TYPES[] = {
    "tarvik.SuiteMessage.x", "tarvik.GetEndPoints", "tarvik.IsAppRunning",        "tarvik.IsAppInstalled",
    "tarvik.GetAppPath",     "tarvik.LaunchApp",    "tarvik.GetTargetSpecifiers",
};
constexpr size_t TYPE_COUNT = sizeof(TYPES) / sizeof(TYPES[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string type = TYPES[static_cast<uint8_t>((data[0] & 0x7f) - '0') % TYPE_COUNT];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = bytes.substr(0, bytes.find('\0'));

    if (type == TYPES[0]) {
        protocol::SuiteRoute fast;
        const protocol::SuiteRoute full = protocol::ReadSuiteRouteFully(text.c_str());
        if (protocol::ReadCanonicalSuiteRoute(text, fast))
            Require(fast == full, "the canonical reading agrees with the library's");
        Require(protocol::ReadSuiteRoute(text.c_str()) == full, "the route read is the library's");
    } else if (type == TYPES[1]) {
        tarvik::service::Router router("fuzz");
        tarvik::service::Endpoint e;
        router.Register(":1.1", 1, "n", text.substr(0, 64), "0123456789abcdef0123456789abcdef.sock", e);
        const std::string answer = router.AnswerEndPoints(":1.1", "n", text);
        tarvik_fuzz::GetEndPointsMessage reply;
        reply.SetData(answer.c_str());
        Require(reply.GetResultCount() == (reply.GetCheckServiceOnly() ? 0u : 1u),
                "the endpoint-list answer reads back whole");
    } else {
        apps::ReadAppRequest(type, text);
    }
    return 0;
}
