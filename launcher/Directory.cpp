// SPDX-License-Identifier: MIT
#include "Directory.h"

#include <algorithm>
#include <set>

namespace tarvik {
namespace launcher {

namespace {

// Endpoints that went away are remembered for a while; a flood of
// registrations cannot make the memory grow without bound.
constexpr size_t MAX_TOMBS = 4096;

}  // namespace

// Appends at the back, so with a clock that doesn't run backwards the oldest tomb is in front,
// which Expire and NextExpiry rely on. Beyond the limit the oldest is forgotten before its time.
void Directory::Bury(const std::string& name, DirEntry entry, Clock::time_point now) {
    tombs_.push_back({name, std::move(entry), now});
    while (tombs_.size() > MAX_TOMBS) tombs_.pop_front();
}

// Replaces the whole list and buries what the new one lacks: with a and b installed, an answer of
// b and c buries a, takes the new b and adds c.
void Directory::Install(const std::string& name, std::vector<DirEntry> entries,
                        Clock::time_point now) {
    std::set<std::string> kept;
    for (const auto& e : entries) kept.insert(e.id);
    // Burying moves entries out of the old list, so it has to precede the assignment. The lookup
    // creates the name, so even an empty answer leaves an empty list rather than none.
    for (auto& old : names_[name])
        if (!kept.count(old.id)) Bury(name, std::move(old), now);
    names_[name] = std::move(entries);
    ++generation_;
}

void Directory::Add(const std::string& name, DirEntry entry) {
    auto& list = names_[name];
    auto it = std::find_if(list.begin(), list.end(), [&](const DirEntry& e) { return e.id == entry.id; });
    // Replacing in place keeps an id unique within its name.
    if (it != list.end())
        *it = std::move(entry);
    else
        list.push_back(std::move(entry));
    ++generation_;
}

void Directory::Remove(const std::string& name, const std::string& id, Clock::time_point now) {
    auto found = names_.find(name);
    // An unknown name or id changes nothing, and the generation stays as it is.
    if (found == names_.end()) return;
    auto& list = found->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const DirEntry& e) { return e.id == id; });
    if (it == list.end()) return;
    Bury(name, std::move(*it), now);
    list.erase(it);
    ++generation_;
}

void Directory::Expire(Clock::time_point now) {
    while (!tombs_.empty() && now >= tombs_.front().gone + TOMBSTONE_LIFETIME) tombs_.pop_front();
}

// Null means the name was never installed or added to; a known name without endpoints gives an
// empty list. The pointer is only good until the directory next changes.
const std::vector<DirEntry>* Directory::Entries(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : &it->second;
}

// Live entries win over tombs, and among tombs the newest wins, so an id that came back is not
// answered with its old data.
const DirEntry* Directory::FindId(const std::string& id) const {
    for (const auto& n : names_)
        for (const auto& e : n.second)
            if (e.id == id) return &e;
    for (auto it = tombs_.rbegin(); it != tombs_.rend(); ++it)
        if (it->entry.id == id) return &it->entry;
    return nullptr;
}

const DirEntry* Directory::EndpointOf(pid_t pid, const std::string& name) const {
    if (const auto* list = Entries(name))
        for (const auto& e : *list)
            if (e.pid == pid) return &e;
    for (auto it = tombs_.rbegin(); it != tombs_.rend(); ++it)
        if (it->name == name && it->entry.pid == pid) return &it->entry;
    return nullptr;
}

bool Directory::SocketInUse(const std::string& socketName) const {
    for (const auto& n : names_)
        for (const auto& e : n.second)
            if (e.socketName == socketName) return true;
    return false;
}

Routing Directory::Route(const std::string& name, const std::string& ownId,
                         const std::string& ownSocket, const protocol::SuiteRoute* suite) const {
    Routing routing;
    const std::vector<DirEntry>* list = Entries(name);
    // Sockets already targeted: if two endpoints listen at the same one, only the first becomes a
    // target, so a launcher gets the event once.
    std::set<std::string> reached;
    auto add = [&](const DirEntry& e, protocol::RouteEndPoint to) {
        if (e.id == ownId || e.socketName == ownSocket) return;
        if (reached.insert(e.socketName).second) routing.targets.push_back({e.socketName, e.pid, std::move(to)});
    };
    // With no list for the name, this case yields neither targets nor unreachable endpoints.
    if (!suite || suite->destinations.empty()) {
        if (list)
            for (const auto& e : *list) add(e, {e.id, e.appId});
        return routing;
    }
    for (const auto& destination : suite->destinations) {
        // Skipped before the lookup, so our own id is not reported as unreachable either.
        if (destination.id == ownId) continue;  // nothing is echoed
        const DirEntry* live = nullptr;
        if (list)
            for (const auto& e : *list)
                if (e.id == destination.id) live = &e;
        // A live destination that add drops, for our own socket or one already reached, does not
        // count as unreachable; only an id missing from the live list does, even if a tomb still
        // remembers it.
        if (live)
            add(*live, destination);
        else
            routing.unreachable.push_back(destination);
    }
    return routing;
}

}  // namespace launcher
}  // namespace tarvik
