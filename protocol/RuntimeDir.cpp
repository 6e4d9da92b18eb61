// SPDX-License-Identifier: MIT
#include "RuntimeDir.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tarvik {
namespace protocol {

namespace {

// A socket's name: 16 random bytes in hex, which nobody guesses, and a
// suffix that says what it is.
constexpr char SOCKET_SUFFIX[] = ".sock";
constexpr size_t SOCKET_HEX = 32;

bool MakePrivateDir(const std::string& path, std::string& error) {
    // An entry that exists already passes here and is judged by the checks below.
    if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a link, so a link fails the S_ISDIR test even when it points to a
    // proper folder.
    if (lstat(path.c_str(), &st) < 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    // Another user's folder, or one that others may enter, would let them
    // reach or replace our sockets.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        error = path + " is not a folder of this user closed to others";
        return false;
    }
    return true;
}

}  // namespace

std::string RuntimeDir(std::string& error) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string path;
    // A relative value is treated like an unset one, so the path does not depend on the working
    // directory.
    if (base && base[0] == '/') {
        path = std::string(base) + "/tarvik";
    } else {
        path = "/tmp/tarvik-" + std::to_string(geteuid());
    }
    return MakePrivateDir(path, error) ? path : std::string();
}

bool IsSocketName(const std::string& name) {
    // sizeof counts the suffix's NUL, hence the -1: 32 + 6 - 1 = 37 characters.
    if (name.size() != SOCKET_HEX + sizeof SOCKET_SUFFIX - 1) return false;
    // strchr also finds the NUL that ends its digit string, so a NUL inside the name needs its own
    // test.
    for (size_t i = 0; i < SOCKET_HEX; ++i)
        if (!std::strchr("0123456789abcdef", name[i]) || name[i] == '\0') return false;
    return name.compare(SOCKET_HEX, std::string::npos, SOCKET_SUFFIX) == 0;
}

std::string RandomHex(size_t count) {
    std::vector<unsigned char> bytes(count);
    size_t got = 0;
    while (got < count) {
        ssize_t n = getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The fallback rewrites every byte, also those getrandom has filled. The 8 bytes of mix
    // repeat, each XORed with its index, so byte 8 equals byte 0 XOR 8.
    if (got < count) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long mix = static_cast<unsigned long long>(ts.tv_nsec) ^
                                 (static_cast<unsigned long long>(ts.tv_sec) << 30) ^
                                 (static_cast<unsigned long long>(getpid()) << 44);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<unsigned char>(mix >> (8 * (i % 8))) ^ static_cast<unsigned char>(i);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // High half first: 0xa7 becomes "a7".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// RandomHex counts bytes and writes two digits for each, so 16 bytes give the 32 digits
// IsSocketName expects.
std::string NewSocketName() { return RandomHex(SOCKET_HEX / 2) + SOCKET_SUFFIX; }

}  // namespace protocol
}  // namespace tarvik
