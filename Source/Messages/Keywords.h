// SPDX-License-Identifier: MIT
// The keywords that the message model writes and reads as texts. Type
// strings and ErrorMessage's own error codes are public constants of the
// message classes (IsAppRunningMessage::TYPE,
// ErrorMessage::APP_NOT_INSTALLED_ERROR, ...); everything else that travels
// as a fixed word is here, so that every component (the library, the
// launcher, the service, the tool) spells it one way. Arrays, so that their
// lengths are known where they are written.
#ifndef TARVIK_KEYWORDS_H
#define TARVIK_KEYWORDS_H

#include <cstddef>

namespace brenlo {
namespace tarvik {
namespace impl {
namespace keywords {

// MessageScope, as the envelope's "scope" element writes it.
inline constexpr char SUITE[] = "SUITE";
inline constexpr char HOST[] = "HOST";

// EncodingFormat, as a payload's "payloadEncoding" element writes it.
inline constexpr char BASE64[] = "BASE64";
inline constexpr char BINX_BASE64[] = "BINX_BASE64";

// Both texts of the invalid endpoint (EndPoint::INVALID_ENDPOINT).
inline constexpr char INVALID[] = "INVALID";

// The application id of a dispatcher created without one.
inline constexpr char UNKNOWN_APP_ID[] = "UNKNOWN";

// Booleans in a data element; only exactly BOOL_TRUE reads as true. (Not
// TRUE and FALSE, which GLib defines as macros.)
inline constexpr char BOOL_TRUE[] = "true";
inline constexpr char BOOL_FALSE[] = "false";

// What every type string of the system begins with.
inline constexpr char TYPE_NAMESPACE[] = "tarvik.";

// Error codes of error notifications beyond ErrorMessage's own
// (APP_NOT_INSTALLED_ERROR, DESTINATION_UNREACHABLE_ERROR). The service
// answers a request it cannot take on now with SERVICE_BUSY_ERROR; the
// launcher reports with the others a message that could not travel.
inline constexpr char SERVICE_BUSY_ERROR[] = "ServiceBusy";
inline constexpr char BUS_UNAVAILABLE_ERROR[] = "BusUnavailable";
inline constexpr char SERVICE_UNAVAILABLE_ERROR[] = "ServiceUnavailable";
inline constexpr char MESSAGE_TOO_LARGE_ERROR[] = "MessageTooLarge";
inline constexpr char MESSAGE_REFUSED_ERROR[] = "MessageRefused";
inline constexpr char SEND_FAILED_ERROR[] = "SendFailed";

// The length of a keyword, without a NUL.
template <size_t N>
constexpr size_t Length(const char (&)[N]) {
    return N - 1;
}

}  // namespace keywords
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_KEYWORDS_H
