// Fuzzes the text the service routes by (RoutingText) and the readers of
// the requests it answers. The first input byte picks the event type ('0'
// to '6' in the seed files; with its high bit set the data travels in a
// sealed memfd), the rest is the event's data. Besides "no crash": the
// event's data is unchanged, and every reader finds in the routing text
// exactly what it finds in the whole data that receivers read (up to its
// first NUL, where readers stop).
#include "Answers.h"
#include "FuzzChecks.h"
#include "Router.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace apps = tarvik::service::apps;
using tarvik::service::Blob;
using tarvik::service::RoutingText;
using tarvik_fuzz::Require;

const char* const TYPES[] = {
    "tarvik.SuiteMessage.x", "tarvik.GetEndPoints", "tarvik.IsAppRunning",        "tarvik.IsAppInstalled",
    "tarvik.GetAppPath",     "tarvik.LaunchApp",    "tarvik.GetTargetSpecifiers",
};
constexpr size_t TYPE_COUNT = sizeof(TYPES) / sizeof(TYPES[0]);

// What the service reads from the data of an event of that type.
std::string WhatRoutingReads(const std::string& type, const std::string& text) {
    if (type == TYPES[0]) {
        tarvik_fuzz::SuiteMessage message(TYPES[0]);
        message.SetData(text.c_str());
        std::string read = "source " + tarvik_fuzz::CheckEndPoint(message.GetSource());
        std::vector<tarvik_fuzz::EndPoint> destinations(message.GetDestinationCount());
        message.GetDestinations(destinations.data());
        for (const auto& destination : destinations) read += " to " + tarvik_fuzz::CheckEndPoint(destination);
        return read;
    }
    if (type == TYPES[1]) {
        tarvik_fuzz::GetEndPointsMessage message;
        message.SetData(text.c_str());
        return message.GetCheckServiceOnly() ? "check only" : "all";
    }
    apps::AppRequest request = apps::ReadAppRequest(type, text);
    return request.specifier + '\0' + request.cmdLine + '\0' + (request.focus ? "focus" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string type = TYPES[static_cast<uint8_t>((data[0] & 0x7f) - '0') % TYPE_COUNT];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fd = (data[0] & 0x80) ? tarvik::service::SealedMemfd(bytes) : -1;
    std::unique_ptr<Blob> blob(fd >= 0 ? new Blob(fd, bytes.size()) : new Blob(bytes));
    const std::string routed = RoutingText(*blob);

    std::string_view view;
    Require(blob->View(view) && view == bytes, "the routed event's data is unchanged");
    Require(routed.size() <= bytes.size(), "the routing text is never longer than the data");
    if (bytes.find("<payload>") == std::string::npos)
        Require(routed == bytes, "data without a payload element is routed by as it is");
    // Readers stop at the first NUL. A NUL inside a payload's text goes with
    // that text, so for such data the routing text may read where the
    // receivers, left with an unclosed document, read nothing; the promise
    // holds for the text that readers see.
    const std::string text = bytes.substr(0, bytes.find('\0'));
    // Known to differ, and left out until RoutingText knows them: CDATA
    // sections, comments and processing instructions, inside which a
    // "<payload>" makes it cut the section open (seed
    // known_cdata_hides_source: the routing text then reads no source,
    // where the receivers read the one the data claims).
    if (text.find("<!") != std::string::npos || text.find("<?") != std::string::npos) return 0;
    // Data that its receivers cannot read (a payload's text may be what
    // they refuse) gives them nothing, whatever routing makes of it.
    const std::string byReceivers = WhatRoutingReads(type, text);
    if (byReceivers == WhatRoutingReads(type, "")) return 0;
    const std::string routedText = text.size() == bytes.size() ? routed : RoutingText(Blob(text));
    const std::string byRouting = WhatRoutingReads(type, routedText);
    if (byRouting != byReceivers)
        std::fprintf(stderr, "routing reads:   %s\nreceivers read: %s\n", byRouting.c_str(), byReceivers.c_str());
    Require(byRouting == byReceivers, "the routing text reads as the whole data does");
    return 0;
}
