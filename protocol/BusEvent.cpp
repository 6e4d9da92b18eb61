// SPDX-License-Identifier: MIT
#include "BusEvent.h"

#include "BusProtocol.h"
#include "Memfd.h"

#include <unistd.h>

#include <cerrno>

namespace tarvik {
namespace protocol {

// Moves events between sd-bus message bodies and memory the program owns. The writer and the
// reader walk the same fields in the same order, so a change to one needs the same change in the
// other and in the signatures checked before reading. Texts travel as byte arrays with their
// sizes, so a zero byte inside one survives. The view handed out holds bare pointers, good only
// while the owning event lives unchanged.
EventView OwnedEvent::View() const {
    EventView v;
    v.eventName = {eventName.data(), eventName.size()};
    v.type = {type.data(), type.size()};
    v.appId = {appId.data(), appId.size()};
    v.auxText = {auxText.data(), auxText.size()};
    v.scope = scope;
    v.data = {data.data(), data.size()};
    v.dataSize = data.size();
    return v;
}

int ReadBytes(sd_bus_message* m, std::string& out) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    // The array is lent by the message, so it is copied before the message can go.
    out.assign(static_cast<const char*>(data), size);
    return 0;
}

int AppendBytes(sd_bus_message* m, const char* data, size_t size) {
    return sd_bus_message_append_array(m, 'y', data ? data : "", size);
}

int AppendEvent(sd_bus_message* m, const EventView& e) {
    int r = AppendBytes(m, e.eventName.data, e.eventName.size);
    if (r >= 0) r = AppendBytes(m, e.type.data, e.type.size);
    if (r >= 0) r = sd_bus_message_append(m, "i", e.scope);
    if (r >= 0) r = AppendBytes(m, e.appId.data, e.appId.size);
    if (r >= 0) r = AppendBytes(m, e.auxText.data, e.auxText.size);
    // sd-bus duplicates a descriptor appended as "h": the caller still owns e.fd.
    if (r >= 0)
        r = e.fd >= 0 ? sd_bus_message_append(m, "h", e.fd) : AppendBytes(m, e.data.data, e.data.size);
    return r;
}

int ReadEvent(sd_bus_message* m, bool withFd, size_t maxData, OwnedEvent& out) {
    if (!sd_bus_message_has_signature(m, withFd ? EVENT_FD_SIGNATURE : EVENT_SIGNATURE))
        return -EBADMSG;
    int r = ReadBytes(m, out.eventName);
    if (r >= 0) r = ReadBytes(m, out.type);
    if (r >= 0) r = sd_bus_message_read(m, "i", &out.scope);
    if (r >= 0) r = ReadBytes(m, out.appId);
    if (r >= 0) r = ReadBytes(m, out.auxText);
    if (r < 0) return r;
    if (!withFd) {
        const void* data = nullptr;
        size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r < 0) return r;
        if (size > maxData) return -EMSGSIZE;
        out.data.assign(static_cast<const char*>(data), size);
        return 0;
    }
    int fd = -1;
    // The message keeps ownership of this descriptor, so it is not closed here.
    r = sd_bus_message_read(m, "h", &fd);
    if (r < 0) return r;
    size_t size = 0;
    if (!SealedFileSize(fd, size)) return -EBADMSG;
    // Only as much as will be used is ever read.
    if (size > maxData) return -EMSGSIZE;
    out.data.resize(size);
    size_t done = 0;
    while (done < size) {
        // A read may be short: of 100000 bytes the first may give 60000, and the next asks for
        // 40000 at offset 60000.
        ssize_t n = pread(fd, &out.data[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before its stated size.
        if (n <= 0) return n < 0 ? -errno : -EBADMSG;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace protocol
}  // namespace tarvik
