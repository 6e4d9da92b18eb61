// SPDX-License-Identifier: MIT
// The folder of this user's launcher sockets and the service's state.
#ifndef TARVIK_PROTOCOL_RUNTIME_DIR_H
#define TARVIK_PROTOCOL_RUNTIME_DIR_H

#include <string>

namespace tarvik {
namespace protocol {

// $XDG_RUNTIME_DIR/tarvik, or /tmp/tarvik-UID when that variable is unset,
// created with mode 0700 when missing. It must be a real folder (no link)
// owned by this user and accessible to nobody else; otherwise it is not
// used, and error says why. Empty on failure.
std::string RuntimeDir(std::string& error);

// A launcher's socket name: 32 hexadecimal digits and ".sock", nothing that
// could lead out of the folder.
bool IsSocketName(const std::string& name);
std::string NewSocketName();

// bytes random bytes in lower-case hexadecimal, from getrandom; without an
// entropy source, from the clock and the process id, which still keep two
// names of one boot apart.
std::string RandomHex(size_t bytes);

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_RUNTIME_DIR_H
