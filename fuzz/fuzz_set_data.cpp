// SPDX-License-Identifier: MIT
// Fuzzes every class's data reader. The first input byte picks the class
// ('0' to '8' in the seed files), the rest is handed to SetData as
// NUL-terminated text.
#include "FuzzChecks.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace tarvik_fuzz;

// In the order of the seed files' first byte.
const std::string TYPES[] = {
    GetEndPointsMessage::TYPE,   GetAppPathMessage::TYPE,
    GetTargetSpecifiersMessage::TYPE, IsAppInstalledMessage::TYPE,
    IsAppRunningMessage::TYPE,   LaunchAppMessage::TYPE,
    ErrorMessage::TYPE,          std::string(SuiteMessage::TYPE_PREFIX) + "x",
    std::string(HostMessage::TYPE_PREFIX) + "x",
};
constexpr size_t TYPE_COUNT = sizeof(TYPES) / sizeof(TYPES[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* type = TYPES[static_cast<uint8_t>(data[0] - '0') % TYPE_COUNT].c_str();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    MessagePtr message(MessageUtil::CreateMessageByType(type));
    Require(message != nullptr, "CreateMessageByType knows every class");
    const std::string before = DataOf(*message);
    message->SetData(text.c_str());
    std::string first = CheckMessage(*message);
    CheckReadsAsPrinted(*message, text, before);
    CheckNestingBound(text);

    // SetData replaces all own fields or none, so the same text again gives
    // the same message.
    message->SetData(text.c_str());
    Require(CheckMessage(*message) == first, "SetData of the same text twice gives the same message");
    message->SetData(nullptr);
    Require(CheckMessage(*message) == first, "SetData(nullptr) changes nothing");

    CheckMessageRoundTrip(*message);

    // The message's own data read into a fresh message of its class.
    MessagePtr fresh(MessageUtil::CreateMessageByType(type));
    fresh->SetData(DataOf(*message).c_str());
    CheckMessage(*fresh);
    return 0;
}
