// The service manager's state and routing decisions, apart from the bus, so
// that every rule lives in one place and the bus code only moves bytes.
#ifndef TARVIK_SERVICE_ROUTER_H
#define TARVIK_SERVICE_ROUTER_H

#include "AppRequests.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {
namespace service {

// Event data, either in memory or in a sealed memfd as it arrived. Shared by
// every delivery of one event, so that a fan-out never copies it.
class Blob {
public:
    explicit Blob(std::string bytes);
    // Takes ownership of fd, a sealed memfd holding size bytes.
    Blob(int fd, size_t size);
    ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    size_t Size() const { return size_; }
    // -1 when the data is in memory.
    int Fd() const { return fd_; }
    // In-memory bytes; empty when the data lives in a memfd.
    const std::string& Bytes() const { return bytes_; }
    // All the bytes, the memfd mapped on first use (read-only, so large
    // data is never copied). False when the memfd cannot be mapped.
    bool View(std::string_view& out) const;
    // A sealed memfd with the data, made once for in-memory data: one per
    // event, however many connections receive it. -1 on failure.
    int SealedFd() const;

private:
    std::string bytes_;
    int fd_ = -1;
    size_t size_ = 0;
    mutable void* map_ = nullptr;
    mutable int madeFd_ = -1;
};

// The data element as text to parse for routing: a text-only <payload>
// element is left empty, since routing never reads it and a suite
// message's payload may be hundreds of MiB. Empty text when the data cannot
// be read.
std::string RoutingText(const Blob& data);

struct Event {
    std::string eventName;
    std::string type;
    int32_t scope = 0;
    std::string appId;
    std::string auxText;
    std::shared_ptr<const Blob> data;
};

// One event to send to one bus connection; every connection that receives
// an event shares it.
struct Delivery {
    std::string connection;
    std::shared_ptr<const Event> event;
};

enum class RouteResult { OK, ACCESS_DENIED };

class Router {
public:
    // prefix: the random part of this run's endpoint ids.
    explicit Router(std::string prefix);

    // A new endpoint for the connection and event name; returns its id.
    std::string Register(const std::string& connection, const std::string& eventName);
    // Removes the connection's endpoints of that event name; false when it
    // had none.
    bool Unregister(const std::string& connection, const std::string& eventName);
    // The connection went away: all its endpoints go with it.
    void DropConnection(const std::string& connection);

    // Decides where one event from connection goes; appends the deliveries
    // in sending order. Nothing is appended when the result is not OK.
    RouteResult Route(const std::string& connection, const std::shared_ptr<const Event>& event,
                      std::vector<Delivery>& out);

    // Records the application id of an event of the connection that the
    // service saw without routing it (an application's own broadcast).
    void NoteAppId(const std::string& connection, const std::string& eventName,
                   const std::string& appId);

    size_t EndpointCount() const { return endpoints_.size(); }

    // Application requests go to the engine; their answers come later, and
    // go out through send.
    void SetAppRequests(AppRequestEngine* engine, std::function<void(const Delivery&)> send);

private:
    struct Endpoint {
        std::string id;
        std::string connection;
        std::string eventName;
        std::string appId;
    };

    // The sender's own endpoint for the event name (its latest
    // registration), or null.
    Endpoint* OwnEndpoint(const std::string& connection, const std::string& eventName);
    const Endpoint* FindLive(const std::string& id, const std::string& eventName) const;

    void AnswerEndPoints(const std::string& connection, const Event& event,
                         std::vector<Delivery>& out);
    void AnswerIsAppRunning(const std::string& connection, const Event& event);
    AppRequestEngine::Done SendAnswers(const std::string& connection, const std::string& eventName);
    RouteResult RouteSuite(const std::string& connection,
                           const std::shared_ptr<const Event>& event, std::vector<Delivery>& out);
    void ToEveryOther(const std::string& connection, const std::shared_ptr<const Event>& event,
                      std::vector<Delivery>& out);

    std::string prefix_;
    uint64_t counter_ = 0;
    // Registration order, which the endpoint-list reply keeps.
    std::vector<Endpoint> endpoints_;
    AppRequestEngine* apps_ = nullptr;
    std::function<void(const Delivery&)> sendLater_;
};

// Endpoint XML, written by the library's own endpoint.
std::string EndPointXml(const std::string& id, const std::string& appId);
// A memfd holding the bytes, sealed against any change; -1 on failure.
int SealedMemfd(std::string_view bytes);
// A fresh random prefix for endpoint ids.
std::string RandomPrefix();

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_ROUTER_H
