// SPDX-License-Identifier: MIT
// Who is behind a bus connection, asked of the bus without blocking and
// remembered until the connection goes: the service checks its senders
// with it, a launcher the owner of the service's name.
#ifndef TARVIK_PROTOCOL_CREDENTIALS_H
#define TARVIK_PROTOCOL_CREDENTIALS_H

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvik {
namespace protocol {

struct PeerCredentials {
    bool ok = false;  // false: the bus could not tell (the name is gone, say)
    uid_t uid = 0;
    pid_t pid = 0;
    std::string error;  // why not, when not ok
};

class CredentialCache {
public:
    using Callback = std::function<void(const PeerCredentials&)>;

    explicit CredentialCache(sd_bus* bus) : bus_(bus) {}
    ~CredentialCache();
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // The credentials of a unique name: the callback runs at once when they
    // are known, else once the bus has answered (from sd_bus_process).
    void Get(const std::string& name, Callback callback);
    // Known credentials, or null.
    const PeerCredentials* Find(const std::string& name) const;
    // The name has gone: a later connection never reuses it, so this only
    // frees the entry. Callbacks still waiting run with a failure.
    void Forget(const std::string& name);

private:
    struct Entry {
        bool known = false;
        PeerCredentials credentials;
        std::vector<Callback> waiting;
        sd_bus_slot* slot = nullptr;
    };
    static int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void Finish(const std::string& name, const PeerCredentials& credentials);

    sd_bus* bus_;
    std::map<std::string, Entry> entries_;
    // The names whose queries are in flight, by slot address.
    std::map<sd_bus_slot*, std::string> queries_;
};

}  // namespace protocol
}  // namespace tarvik

#endif  // TARVIK_PROTOCOL_CREDENTIALS_H
