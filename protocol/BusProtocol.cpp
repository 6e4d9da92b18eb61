// SPDX-License-Identifier: MIT
#include "BusProtocol.h"

#include "GetEndPointsMessage.h"
#include "TarvikMessageLib.h"

#include <cstring>

namespace tarvik {
namespace protocol {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;

namespace {

// Classifies event types and builds the bus match rules for the service. Types are compared by
// size and bytes, so a longer text that merely starts with a constant does not equal it; suite
// types alone are recognised by their prefix. The functions keep no state and can be called in any
// order.
bool Equals(const char* type, size_t size, const char* constant) {
    return size == std::strlen(constant) && std::memcmp(type, constant, size) == 0;
}

}  // namespace

bool IsServiceType(const char* type, size_t size) {
    static const char* const SERVICE_TYPES[] = {
        impl::GetEndPointsMessage::TYPE,         api::IsAppRunningMessage::TYPE,
        api::IsAppInstalledMessage::TYPE,        api::GetAppPathMessage::TYPE,
        api::LaunchAppMessage::TYPE,             api::GetTargetSpecifiersMessage::TYPE};
    for (const char* t : SERVICE_TYPES)
        if (Equals(type, size, t)) return true;
    return false;
}

bool IsErrorType(const char* type, size_t size) { return Equals(type, size, api::ErrorMessage::TYPE); }

bool IsSuiteType(const char* type, size_t size) {
    size_t prefix = std::strlen(api::SuiteMessage::TYPE_PREFIX);
    // The size test must come first: it keeps memcmp inside the text. The bare prefix counts as a
    // suite type too.
    return size >= prefix && std::memcmp(type, api::SuiteMessage::TYPE_PREFIX, prefix) == 0;
}

std::string ServiceSignalMatch() {
    return std::string("type='signal',path='") + SERVICE_PATH + "',interface='" +
           SERVICE_INTERFACE + "'";
}

std::string ServiceOwnerMatch() {
    // The arg0 term narrows the signal, which the bus emits for every name, to changes of the
    // service's own.
    return std::string("type='signal',sender='") + DBUS_NAME + "',path='" + DBUS_PATH +
           "',interface='" + DBUS_NAME + "',member='NameOwnerChanged',arg0='" + SERVICE_NAME +
           "'";
}

}  // namespace protocol
}  // namespace tarvik
