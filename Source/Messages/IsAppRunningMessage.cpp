// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"
#include "YesNoRequest.h"

#include <utility>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Pairs a target specifier with a yes or no answer and passes both through the shared yesno reader
// and writer. The specifier is an owned C string set by the caller, while the answer starts false
// and changes only through SetData, copying or assignment.
const char* const IsAppRunningMessage::TYPE = "tarvik.IsAppRunning";

IsAppRunningMessage::IsAppRunningMessage() : targetSpecifier(nullptr), result(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

IsAppRunningMessage::IsAppRunningMessage(const IsAppRunningMessage& other)
    : TarvikMessage(other),
      targetSpecifier(impl::Duplicate(other.targetSpecifier).release()),
      result(other.result) {}

// Allocates in the copy first and then swaps, so a failure changes nothing. The inherited fields
// stay the target's own.
IsAppRunningMessage& IsAppRunningMessage::operator=(const IsAppRunningMessage& other) {
    if (this == &other) return *this;
    IsAppRunningMessage copy(other);
    std::swap(targetSpecifier, copy.targetSpecifier);
    std::swap(result, copy.result);
    return *this;
}

IsAppRunningMessage::~IsAppRunningMessage() { delete[] targetSpecifier; }

TarvikMessage* IsAppRunningMessage::Clone() const { return new IsAppRunningMessage(*this); }

size_t IsAppRunningMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return impl::yesno::WriteData(counter, targetSpecifier, result);
}

void IsAppRunningMessage::GetData(char* buffer) const {
    // Needs a buffer of GetDataSize bytes, taken after the last change to the message.
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::yesno::WriteData(writer, targetSpecifier, result);
}

void IsAppRunningMessage::SetData(const char* xml) {
    impl::yesno::ReadData(xml, &targetSpecifier, &result);
}

void IsAppRunningMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t IsAppRunningMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

// The buffer's size is not passed, so take it from GetTargetSpecifierSize.
void IsAppRunningMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

bool IsAppRunningMessage::GetResult() const { return result; }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
