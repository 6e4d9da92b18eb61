// SPDX-License-Identifier: MIT
#include "Credentials.h"

#include "BusProtocol.h"

#include <cstring>

namespace tarvik {
namespace protocol {

namespace {

// Reads UnixUserID and ProcessID from GetConnectionCredentials' a{sv}.
PeerCredentials ReadCredentials(sd_bus_message* reply) {
    PeerCredentials c;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e) {
        c.error = std::string(e->name ? e->name : "error") + ": " + (e->message ? e->message : "");
        return c;
    }
    // A uid of 0 is a real user, so the default cannot stand for "unknown" and this flag is
    // needed. A reply without a ProcessID is accepted and leaves pid at 0.
    bool haveUid = false;
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    // Entering gives more than 0 for an entry, 0 at the end of the array and a negative errno on
    // failure, so r tells afterwards why the loop ended.
    while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(reply, "s", &key);
        if (r < 0) break;
        uint32_t value = 0;
        if (std::strcmp(key, "UnixUserID") == 0 && sd_bus_message_read(reply, "v", "u", &value) > 0) {
            c.uid = static_cast<uid_t>(value);
            haveUid = true;
        } else if (std::strcmp(key, "ProcessID") == 0 &&
                   sd_bus_message_read(reply, "v", "u", &value) > 0) {
            c.pid = static_cast<pid_t>(value);
        } else {
            r = sd_bus_message_skip(reply, "v");
            if (r < 0) break;
        }
        r = sd_bus_message_exit_container(reply);
    }
    if (r < 0 || !haveUid) {
        c.error = "the bus gave no user for the connection";
        return c;
    }
    c.ok = true;
    return c;
}

}  // namespace

CredentialCache::~CredentialCache() {
    // Dropping the slot cancels a call in flight, so OnReply cannot run on a destroyed cache.
    // Callbacks still waiting are discarded without being run.
    for (auto& entry : entries_) sd_bus_slot_unref(entry.second.slot);
}

const PeerCredentials* CredentialCache::Find(const std::string& name) const {
    auto it = entries_.find(name);
    // An entry also exists while its query is in flight; until the answer comes it counts as
    // unknown.
    return it != entries_.end() && it->second.known ? &it->second.credentials : nullptr;
}

void CredentialCache::Get(const std::string& name, Callback callback) {
    Entry& entry = entries_[name];
    if (entry.known) {
        // Copied because the callback may call Forget for this name, which erases the entry.
        PeerCredentials copy = entry.credentials;
        callback(copy);
        return;
    }
    // Queued before the call is made, so that a call that fails at once reaches this callback
    // through Finish.
    entry.waiting.push_back(std::move(callback));
    // One query serves all who wait: three Gets before the answer make one bus call and three
    // callbacks.
    if (entry.slot) return;
    int r = sd_bus_call_method_async(bus_, &entry.slot, DBUS_NAME, DBUS_PATH, DBUS_NAME,
                                     "GetConnectionCredentials", &CredentialCache::OnReply, this,
                                     "s", name.c_str());
    if (r < 0) {
        PeerCredentials failed;
        failed.error = std::string("cannot ask the bus who the sender is: ") + std::strerror(-r);
        Finish(name, failed);
        return;
    }
    // Recording the slot after the call is soon enough, as replies are dispatched only by later
    // bus processing.
    queries_[entry.slot] = name;
}

int CredentialCache::OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<CredentialCache*>(userdata);
    // The handler gets no name with the reply; the slot being dispatched leads back to it.
    sd_bus_slot* slot = sd_bus_get_current_slot(sd_bus_message_get_bus(reply));
    auto it = self->queries_.find(slot);
    if (it == self->queries_.end()) return 0;
    std::string name = std::move(it->second);
    self->queries_.erase(it);
    auto entry = self->entries_.find(name);
    if (entry != self->entries_.end()) {
        // sd-bus holds its own reference while this handler runs.
        sd_bus_slot_unref(entry->second.slot);
        entry->second.slot = nullptr;
    }
    self->Finish(name, ReadCredentials(reply));
    return 0;
}

void CredentialCache::Finish(const std::string& name, const PeerCredentials& credentials) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    // The callbacks are taken out and the entry settled before any of them runs, since one may
    // call Get or Forget and change the map.
    std::vector<Callback> waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    if (credentials.ok) {
        it->second.known = true;
        it->second.credentials = credentials;
    } else {
        // Not kept: a failure may be passing (the bus out of memory).
        entries_.erase(it);
    }
    for (auto& callback : waiting) callback(credentials);
}

void CredentialCache::Forget(const std::string& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    if (it->second.slot) {
        // Both the record and the call are dropped, so no late reply can find this name.
        queries_.erase(it->second.slot);
        sd_bus_slot_unref(it->second.slot);
        it->second.slot = nullptr;
    }
    PeerCredentials gone;
    gone.error = "the connection has closed";
    // A result that is not ok makes Finish erase the entry, even one whose credentials were known.
    Finish(name, gone);
}

}  // namespace protocol
}  // namespace tarvik
