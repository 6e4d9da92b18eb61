// SPDX-License-Identifier: MIT
// The live endpoints as the service last reported them, per event name, and
// the decision where one event goes. Pure data: the launcher guards it.
#ifndef TARVIK_LAUNCHER_DIRECTORY_H
#define TARVIK_LAUNCHER_DIRECTORY_H

#include "Common.h"

#include <sys/types.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tarvik {
namespace launcher {

struct DirEntry {
    std::string id;
    std::string appId;
    std::string socketName;  // where its launcher listens
    pid_t pid = 0;           // the process the service saw register it
};

// One receiving launcher for an event, and the endpoint it receives it as.
struct Target {
    std::string socketName;
    pid_t pid = 0;
    protocol::RouteEndPoint to;
};

struct Routing {
    std::vector<Target> targets;                         // one per receiving launcher
    std::vector<protocol::RouteEndPoint> unreachable;    // destinations that are not live
};

class Directory {
public:
    // The endpoints of a name, as a registration's answer lists them.
    void Install(const std::string& name, std::vector<DirEntry> entries, Clock::time_point now);
    // Adds an endpoint or replaces the one with its id.
    void Add(const std::string& name, DirEntry entry);
    void Remove(const std::string& name, const std::string& id, Clock::time_point now);
    // Forgets endpoints that went away long enough ago.
    void Expire(Clock::time_point now);
    // When Expire next has something to forget.
    Clock::time_point NextExpiry() const {
        return tombs_.empty() ? Clock::time_point::max() : tombs_.front().gone + TOMBSTONE_LIFETIME;
    }

    const std::vector<DirEntry>* Entries(const std::string& name) const;
    // The endpoint of any name with this id, live or recently gone.
    const DirEntry* FindId(const std::string& id) const;
    // The endpoint that process pid holds (or held until recently) for
    // name; null when none.
    const DirEntry* EndpointOf(pid_t pid, const std::string& name) const;
    // True while a live endpoint listens at the socket.
    bool SocketInUse(const std::string& socketName) const;
    // Counts changes, so that waiting connections know when to look again.
    uint64_t Generation() const { return generation_; }

    // Where an event of name goes, from the endpoint ownId whose launcher
    // listens at ownSocket. Host messages and suite messages without
    // destinations go to every other endpoint; suite messages with
    // destinations to each live one. Nothing goes to our own launcher.
    Routing Route(const std::string& name, const std::string& ownId, const std::string& ownSocket,
                  const protocol::SuiteRoute* suite) const;

private:
    struct Tomb {
        std::string name;
        DirEntry entry;
        Clock::time_point gone;
    };
    void Bury(const std::string& name, DirEntry entry, Clock::time_point now);

    std::map<std::string, std::vector<DirEntry>> names_;
    std::deque<Tomb> tombs_;
    uint64_t generation_ = 0;
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_DIRECTORY_H
