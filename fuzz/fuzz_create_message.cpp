// SPDX-License-Identifier: MIT
// Fuzzes the factory's envelope reader: MessageUtil::CreateMessage on the
// input taken as NUL-terminated text.
#include "FuzzChecks.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvik_fuzz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckNestingBound(text);
    MessagePtr message(MessageUtil::CreateMessage(text.c_str()));
    if (message) CheckMessageRoundTrip(*message);
    return 0;
}
