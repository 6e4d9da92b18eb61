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

// Asks about one target specifier and carries a yes or no answer, converted to and from a data
// element by the shared yesno functions. The caller sets the specifier; the answer has no setter
// and comes in through SetData, copying or assignment.
const char* const IsAppInstalledMessage::TYPE = "tarvik.IsAppInstalled";

IsAppInstalledMessage::IsAppInstalledMessage() : targetSpecifier(nullptr), result(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

IsAppInstalledMessage::IsAppInstalledMessage(const IsAppInstalledMessage& other)
    : TarvikMessage(other),
      targetSpecifier(impl::Duplicate(other.targetSpecifier).release()),
      result(other.result) {}

// The string is copied before this object changes, so a failed allocation leaves it intact; the
// old string is freed with the copy.
IsAppInstalledMessage& IsAppInstalledMessage::operator=(const IsAppInstalledMessage& other) {
    if (this == &other) return *this;
    IsAppInstalledMessage copy(other);
    std::swap(targetSpecifier, copy.targetSpecifier);
    std::swap(result, copy.result);
    return *this;
}

IsAppInstalledMessage::~IsAppInstalledMessage() { delete[] targetSpecifier; }

TarvikMessage* IsAppInstalledMessage::Clone() const { return new IsAppInstalledMessage(*this); }

size_t IsAppInstalledMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return impl::yesno::WriteData(counter, targetSpecifier, result);
}

void IsAppInstalledMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::yesno::WriteData(writer, targetSpecifier, result);
}

// Hands over the addresses of both fields, so the shared reader updates them in place.
void IsAppInstalledMessage::SetData(const char* xml) {
    impl::yesno::ReadData(xml, &targetSpecifier, &result);
}

void IsAppInstalledMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t IsAppInstalledMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

void IsAppInstalledMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

// False in a new message too, so it means something only once an answer has been read in.
bool IsAppInstalledMessage::GetResult() const { return result; }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
