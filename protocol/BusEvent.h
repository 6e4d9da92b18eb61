// SPDX-License-Identifier: MIT
// Events in bus messages: the one writer and the one reader of the body
// that the launchers' requests and the service's answers share.
#ifndef TARVIK_PROTOCOL_BUS_EVENT_H
#define TARVIK_PROTOCOL_BUS_EVENT_H

#include "Frame.h"

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {
namespace protocol {

// An event that owns its texts (and its memfd, when the data came in one).
struct OwnedEvent {
    std::string eventName, type, appId, auxText, data;
    int32_t scope = 0;

    OwnedEvent() = default;
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;
    OwnedEvent(OwnedEvent&&) = default;
    OwnedEvent& operator=(OwnedEvent&&) = default;

    EventView View() const;
};

// Appends the event's arguments: the data inline, or its fd when it has one.
int AppendEvent(sd_bus_message* m, const EventView& event);

// Reads an event of EVENT_SIGNATURE or, when withFd, EVENT_FD_SIGNATURE,
// copying at most maxData bytes of data (inline or from the memfd). A memfd
// that is not sealed, or data above maxData, gives -EBADMSG or -EMSGSIZE.
int ReadEvent(sd_bus_message* m, bool withFd, size_t maxData, OwnedEvent& out);

// Reads one byte array into out.
int ReadBytes(sd_bus_message* m, std::string& out);
int AppendBytes(sd_bus_message* m, const char* data, size_t size);
inline int AppendBytes(sd_bus_message* m, const std::string& text) {
    return AppendBytes(m, text.data(), text.size());
}

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_BUS_EVENT_H
