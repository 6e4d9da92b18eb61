// SPDX-License-Identifier: MIT
// Reading a text through the size-query and copy-out convention of every
// getter of the library (GetTypeSize/GetType, GetDataSize/GetData,
// GetXmlSize/ToXml, GetPayloadSize/GetPayload, ...) into a string object.
// Header-only, and needing nothing but the public header, so that every
// program around the library can share it.
#ifndef TARVIK_COPY_OUT_H
#define TARVIK_COPY_OUT_H

#include <cstddef>
#include <string>

namespace brenlo {
namespace tarvik {
namespace impl {

// The text that get(buffer) writes into size bytes, without the final NUL
// that size counts. Bytes before it are kept as written, NULs included (a
// payload). A size of 0 (no such text) gives the empty string and never
// calls get.
//   std::string type = CopyOut(m.GetTypeSize(), [&](char* b) { m.GetType(b); });
template <typename Get>
std::string CopyOut(size_t size, Get get) {
    std::string text;
    if (size == 0) return text;
    // Written in place: a data element can be megabytes.
    text.resize(size);
    get(&text[0]);
    text.pop_back();
    return text;
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_COPY_OUT_H
