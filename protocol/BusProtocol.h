// SPDX-License-Identifier: MIT
// What the launchers and the service manager agree on over the session bus:
// names, members, signatures, error names and limits.
//
// Error convention of the wire module (protocol/): it throws nothing of its
// own, and decides nothing for its callers. Calls on sd-bus give sd-bus's
// negative errno (BusEvent); calls on the kernel give -1 or false with
// errno set, as the call they wrap (Memfd); readers of a peer's bytes give
// BAD or false with a text that says how the bytes broke the protocol
// (FrameReader::Error, PeerCredentials::error, RuntimeDir's error), or
// fall back to the library's own reader (SuiteRoute). The launcher and the
// service turn each into their own convention where it is first understood.
#ifndef TARVIK_PROTOCOL_BUS_PROTOCOL_H
#define TARVIK_PROTOCOL_BUS_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {
namespace protocol {

constexpr char SERVICE_NAME[] = "com.brenlo.Tarvik.ServiceManager4";
constexpr char SERVICE_PATH[] = "/com/brenlo/Tarvik/ServiceManager4";
constexpr char SERVICE_INTERFACE[] = "com.brenlo.Tarvik.ServiceManager4";

constexpr char DBUS_NAME[] = "org.freedesktop.DBus";
constexpr char DBUS_PATH[] = "/org/freedesktop/DBus";

// Methods of the service.
constexpr char METHOD_REGISTER[] = "Register";
constexpr char METHOD_SET_APP_ID[] = "SetAppId";
constexpr char METHOD_REQUEST[] = "Request";
constexpr char METHOD_REQUEST_FD[] = "RequestFd";
// Signals of the service, each sent to one launcher's connection.
constexpr char SIGNAL_EVENT[] = "Event";
constexpr char SIGNAL_EVENT_FD[] = "EventFd";
constexpr char SIGNAL_ENDPOINT_ADDED[] = "EndpointAdded";
constexpr char SIGNAL_ENDPOINT_REMOVED[] = "EndpointRemoved";

// Register(eventName, appId, socketName)
//   -> (endpointId, [(endpointId, appId, socketName, pid)])
constexpr char REGISTER_IN[] = "ayayay";
constexpr char REGISTER_OUT[] = "aya(ayayayu)";
constexpr char SET_APP_ID_IN[] = "ayay";
// An event: event name, type, scope, application id, aux text, then the
// data inline or in a sealed memfd.
constexpr char EVENT_SIGNATURE[] = "ayayiayayay";
constexpr char EVENT_FD_SIGNATURE[] = "ayayiayayh";
// EndpointAdded(eventName, endpointId, appId, socketName, pid)
constexpr char ENDPOINT_ADDED_SIGNATURE[] = "ayayayayu";
// EndpointRemoved(eventName, endpointId)
constexpr char ENDPOINT_REMOVED_SIGNATURE[] = "ayay";

constexpr char ERROR_ACCESS_DENIED[] = "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied";
constexpr char ERROR_INVALID_ARGS[] = "com.brenlo.Tarvik.ServiceManager4.Error.InvalidArgs";
constexpr char ERROR_LIMITS_EXCEEDED[] = "com.brenlo.Tarvik.ServiceManager4.Error.LimitsExceeded";
constexpr char ERROR_BUSY[] = "com.brenlo.Tarvik.ServiceManager4.Error.Busy";

// The texts of an event besides its data may together hold this much; it
// keeps every bus message and frame well below the 32 MiB that a bus with
// default limits accepts.
constexpr size_t MAX_EVENT_TEXTS = 8u * 1024 * 1024;
// Data above this size travels in a sealed memfd: past it, passing a
// descriptor costs less than copying the bytes through a socket.
constexpr size_t MEMFD_THRESHOLD = 64u * 1024;
// The largest request the service reads: the application requests carry a
// target specifier and a command line, far below this.
constexpr size_t MAX_REQUEST_DATA = 1024u * 1024;
// Endpoints one bus connection may hold.
constexpr size_t MAX_ENDPOINTS_PER_CONNECTION = 1024;
// Endpoint ids, application ids and socket names in the directory.
constexpr size_t MAX_NAME_TEXT = 4096;

// Event types the service answers; only the service may deliver them.
bool IsServiceType(const char* type, size_t size);
// Error notifications: only the service and an application's own launcher
// make them, so that no application can make another believe that a
// message was lost or that the bus has gone.
bool IsErrorType(const char* type, size_t size);
bool IsSuiteType(const char* type, size_t size);

// Match for the unicast signals of the service (their sender is checked
// against the verified owner when they arrive).
std::string ServiceSignalMatch();
// Match for the owner changes of the service's name.
std::string ServiceOwnerMatch();

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_BUS_PROTOCOL_H
