// SPDX-License-Identifier: MIT
#include "Memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarvik {
namespace protocol {

// Carries event data in a memfd that its sender can no longer change: SealedMemfd writes and seals
// it, SealedFileSize checks a received descriptor, and MappedData maps it for reading. The mask
// below serves both ends, so what one adds is exactly what the other demands. Map itself checks
// neither the seals nor the size, so call SealedFileSize first and pass on the size it gives.
unsigned RequiredSeals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL; }

int SealedMemfd(const char* data, size_t size) {
    int fd = memfd_create("tarvik-event", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC stands in; it is kept aside because
            // close may overwrite errno.
            int saved = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = saved;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // Sealing comes after the last byte, since F_SEAL_WRITE would make the writes above fail.
    if (fcntl(fd, F_ADD_SEALS, RequiredSeals()) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool SealedFileSize(int fd, size_t& size) {
    int seals = fcntl(fd, F_GET_SEALS);
    struct stat st;
    if (seals < 0 || (static_cast<unsigned>(seals) & RequiredSeals()) != RequiredSeals() ||
        fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    size = static_cast<size_t>(st.st_size);
    return true;
}

MappedData::~MappedData() {
    if (data_) munmap(data_, mapped_);
}

bool MappedData::Map(int fd, size_t size) {
    // An anonymous reservation one byte longer than the data gives the
    // terminating NUL even when the data fills its last page; the seals
    // guarantee that the file can neither shrink nor change under it.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) {
        errno = ENOMEM;
        return false;
    }
    // With 4096-byte pages, 4095 bytes take 4096 and 4096 bytes take 8192, leaving a zero page for
    // the NUL.
    size_t total = (size + 1 + page - 1) / page * page;
    void* area = mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return false;
    // An empty file skips this step, because mmap rejects length 0.
    if (size > 0 && mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        int saved = errno;
        munmap(area, total);
        errno = saved;
        return false;
    }
    data_ = static_cast<char*>(area);
    size_ = size;
    mapped_ = total;
    return true;
}

}  // namespace protocol
}  // namespace tarvik
