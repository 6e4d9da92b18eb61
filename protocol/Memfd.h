// SPDX-License-Identifier: MIT
// Sealed memfds: how data too large for a socket buffer travels, once, to
// any number of readers who can trust that it never changes under them.
#ifndef TARVIK_PROTOCOL_MEMFD_H
#define TARVIK_PROTOCOL_MEMFD_H

#include <cstddef>

namespace tarvik {
namespace protocol {

// Seals that make a memfd's content immutable for its readers.
unsigned RequiredSeals();

// A memfd holding the data, sealed with RequiredSeals(), or -1 with errno
// set.
int SealedMemfd(const char* data, size_t size);

// True when fd is a regular file carrying RequiredSeals(), so that its
// sender cannot change the data under its readers; size is then its size.
bool SealedFileSize(int fd, size_t& size);

// The data of a sealed memfd mapped read-only and followed by a NUL, so that
// it can be handed on as a C string without a copy.
class MappedData {
public:
    MappedData() = default;
    ~MappedData();
    MappedData(const MappedData&) = delete;
    MappedData& operator=(const MappedData&) = delete;

    // Maps size bytes of fd; false (errno set) when it cannot.
    bool Map(int fd, size_t size);
    const char* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
};

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_MEMFD_H
