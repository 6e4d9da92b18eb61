// SPDX-License-Identifier: MIT
#include "Router.h"

#include "BusProtocol.h"
#include "EndPointListRequest.h"
#include "GetEndPointsMessage.h"
#include "Keywords.h"
#include "RuntimeDir.h"

#include <algorithm>
#include <set>

namespace tarvik {
namespace service {

namespace impl = brenlo::tarvik::impl;
using impl::XmlWriter;

// Each run counts its endpoints from 1 again; the random prefix is what keeps those ids from
// repeating ids that Restore took over.
std::string RandomPrefix() { return protocol::RandomHex(8); }

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {}

// Keeps two rules: at most one endpoint for each pair of connection and event name, and no entry
// with a malformed socket name. The output endpoint is filled only for NEW and SAME.
RegisterResult Router::Register(const std::string& connection, pid_t pid, const std::string& eventName,
                                const std::string& appId, const std::string& socketName,
                                Endpoint& endpoint) {
    if (!protocol::IsSocketName(socketName)) return RegisterResult::BAD_SOCKET;
    // One endpoint per name and connection: a launcher that registers
    // again (a new service, or a second registration) keeps its own.
    auto own = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const Endpoint& e) {
        return e.connection == connection && e.eventName == eventName;
    });
    if (own != endpoints_.end()) {
        // An empty application id keeps the old one, so registering again does not wipe an id
        // learned earlier. SetAppId differs: it stores an empty id too.
        if (!appId.empty()) own->appId = appId;
        own->socketName = socketName;
        own->pid = pid;
        endpoint = *own;
        return RegisterResult::SAME;
    }
    size_t held = std::count_if(endpoints_.begin(), endpoints_.end(),
                                [&](const Endpoint& e) { return e.connection == connection; });
    // Checked only for a new entry, so a connection at its limit can still refresh the endpoints
    // it has.
    if (held >= protocol::MAX_ENDPOINTS_PER_CONNECTION) return RegisterResult::TOO_MANY;
    Endpoint e;
    e.connection = connection;
    e.eventName = eventName;
    e.appId = appId;
    e.socketName = socketName;
    e.pid = pid;
    // With the prefix "ab" the first endpoint is "ab-1" and the next "ab-2". The counter never
    // goes back, so an id is not given out twice in one run, even after its endpoint is dropped.
    e.id = prefix_ + "-" + std::to_string(++counter_);
    endpoints_.push_back(e);
    endpoint = e;
    return RegisterResult::NEW;
}

bool Router::SetAppId(const std::string& connection, const std::string& eventName,
                      const std::string& appId, Endpoint& endpoint) {
    for (auto& e : endpoints_)
        if (e.connection == connection && e.eventName == eventName) {
            // The result says whether the id differed, not whether the endpoint was found; callers
            // use it to skip saving and announcing when nothing changed.
            bool changed = e.appId != appId;
            e.appId = appId;
            endpoint = e;
            return changed;
        }
    return false;
}

std::vector<Endpoint> Router::DropConnection(const std::string& connection) {
    std::vector<Endpoint> gone;
    // The stable partition moves the connection's endpoints to the back while both groups keep
    // their order, so lists sent later still show the remaining ones in order of registration.
    auto keep = std::stable_partition(endpoints_.begin(), endpoints_.end(),
                                      [&](const Endpoint& e) { return e.connection != connection; });
    gone.assign(keep, endpoints_.end());
    endpoints_.erase(keep, endpoints_.end());
    return gone;
}

// Replaces the directory with those saved entries that still hold, applying the same two rules as
// Register. Own looks at the entries accepted so far, so of two with the same connection and event
// name the first wins, as it does for a repeated id.
void Router::Restore(std::vector<Endpoint> endpoints, const std::vector<std::string>& liveConnections) {
    std::set<std::string> live(liveConnections.begin(), liveConnections.end());
    std::set<std::string> ids;
    endpoints_.clear();
    for (auto& e : endpoints)
        if (live.count(e.connection) && protocol::IsSocketName(e.socketName) && ids.insert(e.id).second &&
            !Own(e.connection, e.eventName))
            endpoints_.push_back(std::move(e));
}

std::vector<Endpoint> Router::Endpoints(const std::string& eventName) const {
    std::vector<Endpoint> out;
    for (const auto& e : endpoints_)
        if (e.eventName == eventName) out.push_back(e);
    return out;
}

// Each connection appears once, in order of its first matching endpoint, so a caller sends it one
// signal.
std::vector<std::string> Router::OtherConnections(const std::string& eventName,
                                                  const std::string& except) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& e : endpoints_)
        if (e.eventName == eventName && e.connection != except && seen.insert(e.connection).second)
            out.push_back(e.connection);
    return out;
}

// The pointer leads into the vector and holds only until endpoints are next added, removed or
// restored.
const Endpoint* Router::Own(const std::string& connection, const std::string& eventName) const {
    for (const auto& e : endpoints_)
        if (e.connection == connection && e.eventName == eventName) return &e;
    return nullptr;
}

// Builds the endpoint list as XML: the asker's own endpoint as the source, then all endpoints of
// the event name, the asker's included. An asker that has not registered gets the INVALID keyword
// for both id and application id, and the list is still written.
std::string Router::AnswerEndPoints(const std::string& connection, const std::string& eventName,
                                    const std::string& requestData) const {
    impl::GetEndPointsMessage request;
    request.SetData(requestData.c_str());
    // Only asking whether the service is there: no source, no list.
    const bool checkOnly = request.GetCheckServiceOnly();
    const Endpoint* own = checkOnly ? nullptr : Own(connection, eventName);
    auto source = [&](XmlWriter& writer) {
        if (own != nullptr)
            writer.EndPointElement(own->id.c_str(), own->appId.c_str());
        else
            writer.EndPointElement(impl::keywords::INVALID, impl::keywords::INVALID);
    };
    auto list = [&](XmlWriter& writer) {
        if (checkOnly) return;
        for (const auto& e : endpoints_)
            if (e.eventName == eventName) writer.EndPointElement(e.id.c_str(), e.appId.c_str());
    };
    return impl::WriteString(
        [&](XmlWriter& writer) { return impl::endpointlist::WriteData(writer, checkOnly, source, list); });
}

// Gives one entry for each endpoint, so an id can repeat and may be empty if the launcher has not
// named its application yet.
std::vector<std::string> Router::LiveAppIds(const std::string& eventName) const {
    std::vector<std::string> out;
    for (const auto& e : endpoints_)
        if (e.eventName == eventName) out.push_back(e.appId);
    return out;
}

}  // namespace service
}  // namespace tarvik
