// SPDX-License-Identifier: MIT
// Test payloads that both sides can make and check without sending them
// twice: bytes from a seed (NUL bytes and every other byte value included)
// and a 64-bit FNV-1a hash.
#ifndef TARVIK_TESTS_SUPPORT_PAYLOAD_H
#define TARVIK_TESTS_SUPPORT_PAYLOAD_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvik {
namespace test {

inline std::string MakePayload(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline std::string HashText(const char* data, size_t size) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

inline std::string HashText(const std::string& bytes) { return HashText(bytes.data(), bytes.size()); }

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

inline std::string Unhex(const std::string& text) {
    std::string out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_PAYLOAD_H
