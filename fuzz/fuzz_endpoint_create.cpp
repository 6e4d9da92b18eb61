// SPDX-License-Identifier: MIT
// Fuzzes the endpoint reader: EndPoint::Create on the input taken as
// NUL-terminated text.
#include "FuzzChecks.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvik_fuzz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    EndPoint endPoint = EndPoint::Create(text.c_str());
    CheckEndPointRoundTrip(endPoint);
    return 0;
}
