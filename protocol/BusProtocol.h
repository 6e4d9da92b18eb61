// What the launcher and the service manager agree on over the session bus.
// Header-only, so that the launcher library gains no link dependency.
#ifndef TARVIK_PROTOCOL_BUS_PROTOCOL_H
#define TARVIK_PROTOCOL_BUS_PROTOCOL_H

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace tarvik {
namespace protocol {

constexpr char SERVICE_NAME[] = "com.brenlo.Tarvik.ServiceManager4";
constexpr char SERVICE_PATH[] = "/com/brenlo/Tarvik/ServiceManager4";
constexpr char SERVICE_INTERFACE[] = "com.brenlo.Tarvik.ServiceManager4";
// The path of the host broadcasts that applications send one another.
constexpr char BROADCAST_PATH[] = "/com/brenlo/Tarvik/Endpoint";

// An event: event name, type, scope, application id, aux text, then the
// data, inline or in a sealed memfd.
constexpr char EVENT_SIGNATURE[] = "ayayiayayay";
constexpr char EVENT_FD_SIGNATURE[] = "ayayiayayh";

// The other texts of an event together may not exceed this, and data above
// it never travels inline, so that every message stays far below the 32 MiB
// that a bus with default limits accepts.
constexpr size_t LARGE_DATA_THRESHOLD = 8u * 1024 * 1024;

// Seals that make a memfd's content immutable for its readers.
constexpr unsigned REQUIRED_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

inline int ReadBytes(sd_bus_message* m, std::string& out) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    out.assign(static_cast<const char*>(data), size);
    return 0;
}

// A memfd holding the data, sealed with REQUIRED_SEALS, or -1 with errno set.
inline int SealedMemfd(const char* data, size_t size) {
    int fd = memfd_create("tarvik-event", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = saved;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, REQUIRED_SEALS) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// True when fd is a regular file carrying REQUIRED_SEALS, so that its sender
// cannot change the data under its readers; size is then its size.
inline bool SealedFileSize(int fd, size_t& size) {
    int seals = fcntl(fd, F_GET_SEALS);
    struct stat st;
    if (seals < 0 || (static_cast<unsigned>(seals) & REQUIRED_SEALS) != REQUIRED_SEALS ||
        fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    size = static_cast<size_t>(st.st_size);
    return true;
}

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_BUS_PROTOCOL_H
