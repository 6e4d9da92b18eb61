// SPDX-License-Identifier: MIT
// The service manager's directory of endpoints and its answers about them,
// apart from the bus, so that every rule lives in one place and can be
// tested without one.
#ifndef TARVIK_SERVICE_ROUTER_H
#define TARVIK_SERVICE_ROUTER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {
namespace service {

struct Endpoint {
    std::string id;
    std::string connection;  // the bus's unique name of its launcher
    std::string eventName;
    std::string appId;
    std::string socketName;  // where its launcher listens
    pid_t pid = 0;
};

enum class RegisterResult { NEW, SAME, TOO_MANY, BAD_SOCKET };

class Router {
public:
    // prefix: the random part of the ids this run gives.
    explicit Router(std::string prefix);

    // The endpoint of connection for eventName: the one it has (kept across
    // restarts of the service through the saved directory), or a new one.
    // endpoint receives it.
    RegisterResult Register(const std::string& connection, pid_t pid, const std::string& eventName,
                            const std::string& appId, const std::string& socketName,
                            Endpoint& endpoint);
    // The application id an endpoint now sends under; true when it changed.
    bool SetAppId(const std::string& connection, const std::string& eventName,
                  const std::string& appId, Endpoint& endpoint);
    // The connection went away: its endpoints go with it, and are returned.
    std::vector<Endpoint> DropConnection(const std::string& connection);
    // Keeps only the endpoints whose connections are still on the bus
    // (after a restart, from the saved directory).
    void Restore(std::vector<Endpoint> endpoints, const std::vector<std::string>& liveConnections);

    // The endpoints of a name, in registration order.
    std::vector<Endpoint> Endpoints(const std::string& eventName) const;
    const std::vector<Endpoint>& All() const { return endpoints_; }
    // Connections with an endpoint of eventName, each once, but the given one.
    std::vector<std::string> OtherConnections(const std::string& eventName,
                                              const std::string& except) const;
    const Endpoint* Own(const std::string& connection, const std::string& eventName) const;
    size_t EndpointCount() const { return endpoints_.size(); }

    // The data element answering a tarvik.GetEndPoints request of
    // connection (requestData: the request's data element).
    std::string AnswerEndPoints(const std::string& connection, const std::string& eventName,
                                const std::string& requestData) const;
    // The application ids of the live endpoints of a name.
    std::vector<std::string> LiveAppIds(const std::string& eventName) const;

private:
    std::string prefix_;
    uint64_t counter_ = 0;
    // Registration order, which the endpoint list keeps.
    std::vector<Endpoint> endpoints_;
};

// A fresh random prefix for endpoint ids.
std::string RandomPrefix();

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_ROUTER_H
