#include "Router.h"

#include "AppRequests.h"
#include "BusProtocol.h"
#include "GetEndPointsMessage.h"
#include "TarvikMessageCommon.h"
#include "TarvikMessageLib.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

namespace tarvik {
namespace service {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;

namespace {

const char* const GET_END_POINTS = "tarvik.GetEndPoints";
const char* const IS_APP_RUNNING = "tarvik.IsAppRunning";
const char* const ERROR_MESSAGE = "tarvik.ErrorMessage";
const char* const SUITE_PREFIX = "tarvik.SuiteMessage.";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string EndPointId(const api::EndPoint& endPoint) {
    std::string text(endPoint.GetIdSize(), '\0');
    endPoint.GetId(&text[0]);
    text.resize(text.size() - 1);
    return text;
}

std::string EndPointAppId(const api::EndPoint& endPoint) {
    std::string text(endPoint.GetAppIdSize(), '\0');
    endPoint.GetAppId(&text[0]);
    text.resize(text.size() - 1);
    return text;
}

// Events that the service originates carry no application id.
std::shared_ptr<const Event> ServiceEvent(const std::string& eventName, std::string type,
                                          std::string data) {
    auto event = std::make_shared<Event>();
    event->eventName = eventName;
    event->type = std::move(type);
    event->scope = api::SUITE;
    event->data = std::make_shared<Blob>(std::move(data));
    return event;
}

}  // namespace

Blob::Blob(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

Blob::Blob(int fd, size_t size) : fd_(fd), size_(size) {}

Blob::~Blob() {
    if (map_) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
    if (madeFd_ >= 0) close(madeFd_);
}

bool Blob::View(std::string_view& out) const {
    if (fd_ < 0 || size_ == 0) {
        out = bytes_;
        return true;
    }
    if (!map_) {
        void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (map == MAP_FAILED) return false;
        map_ = map;
    }
    out = std::string_view(static_cast<const char*>(map_), size_);
    return true;
}

int Blob::SealedFd() const {
    if (fd_ >= 0) return fd_;
    if (madeFd_ < 0) madeFd_ = SealedMemfd(bytes_);
    return madeFd_;
}

int SealedMemfd(std::string_view bytes) {
    return protocol::SealedMemfd(bytes.data(), bytes.size());
}

std::string RoutingText(const Blob& data) {
    std::string_view text;
    if (!data.View(text)) return std::string();
    static constexpr std::string_view OPEN = "<payload>";
    static constexpr std::string_view CLOSE = "</payload>";
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t open = text.find(OPEN, from);
        if (open == std::string_view::npos) break;
        size_t content = open + OPEN.size();
        size_t next = text.find('<', content);
        if (next == std::string_view::npos) break;
        // Only plain text is dropped: an element inside would change what a
        // reader finds, so such a payload stays.
        if (text.compare(next, CLOSE.size(), CLOSE) != 0) {
            out.append(text.data() + from, content - from);
            from = content;
            continue;
        }
        out.append(text.data() + from, content - from);
        from = next;
    }
    out.append(text.data() + from, text.size() - from);
    return out;
}

std::string EndPointXml(const std::string& id, const std::string& appId) {
    api::EndPoint endPoint;
    endPoint.SetId(id.c_str());
    endPoint.SetAppId(appId.c_str());
    std::string xml(endPoint.GetXmlSize(), '\0');
    endPoint.ToXml(&xml[0]);
    xml.resize(xml.size() - 1);
    return xml;
}

std::string RandomPrefix() {
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No entropy source: still distinct from earlier runs of this boot.
        uint64_t mix = static_cast<uint64_t>(
                           std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (static_cast<uint64_t>(getpid()) << 32);
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    char text[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 2 * sizeof bytes);
}

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {}

std::string Router::Register(const std::string& connection, const std::string& eventName) {
    Endpoint endpoint;
    endpoint.id = prefix_ + "-" + std::to_string(++counter_);
    endpoint.connection = connection;
    endpoint.eventName = eventName;
    endpoints_.push_back(endpoint);
    return endpoint.id;
}

bool Router::Unregister(const std::string& connection, const std::string& eventName) {
    auto gone = std::remove_if(endpoints_.begin(), endpoints_.end(), [&](const Endpoint& e) {
        return e.connection == connection && e.eventName == eventName;
    });
    bool removed = gone != endpoints_.end();
    endpoints_.erase(gone, endpoints_.end());
    return removed;
}

void Router::NoteAppId(const std::string& connection, const std::string& eventName,
                       const std::string& appId) {
    for (auto& e : endpoints_)
        if (e.connection == connection && e.eventName == eventName) e.appId = appId;
}

void Router::DropConnection(const std::string& connection) {
    endpoints_.erase(std::remove_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const Endpoint& e) { return e.connection == connection; }),
                     endpoints_.end());
}

Router::Endpoint* Router::OwnEndpoint(const std::string& connection, const std::string& eventName) {
    for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it)
        if (it->connection == connection && it->eventName == eventName) return &*it;
    return nullptr;
}

const Router::Endpoint* Router::FindLive(const std::string& id, const std::string& eventName) const {
    for (const auto& e : endpoints_)
        if (e.id == id && e.eventName == eventName) return &e;
    return nullptr;
}

RouteResult Router::Route(const std::string& connection,
                          const std::shared_ptr<const Event>& shared, std::vector<Delivery>& out) {
    const Event& event = *shared;
    // An endpoint's application id is the one its latest event carried.
    NoteAppId(connection, event.eventName, event.appId);

    if (event.type == GET_END_POINTS) {
        AnswerEndPoints(connection, event, out);
        return RouteResult::OK;
    }
    if (event.type == IS_APP_RUNNING) {
        AnswerIsAppRunning(connection, event);
        return RouteResult::OK;
    }
    if (IsAppRequest(event.type)) {
        if (apps_)
            apps_->Submit(event.type, RoutingText(*event.data),
                          SendAnswers(connection, event.eventName));
        return RouteResult::OK;
    }
    if (StartsWith(event.type, SUITE_PREFIX)) return RouteSuite(connection, shared, out);
    ToEveryOther(connection, shared, out);
    return RouteResult::OK;
}

void Router::AnswerEndPoints(const std::string& connection, const Event& event,
                             std::vector<Delivery>& out) {
    impl::GetEndPointsMessage request;
    request.SetData(RoutingText(*event.data).c_str());

    std::string data = "<data><checkServiceOnly>";
    if (request.GetCheckServiceOnly()) {
        data += "true</checkServiceOnly><result><source>" + EndPointXml("INVALID", "INVALID") +
                "</source><endPoints></endPoints></result></data>";
    } else {
        const Endpoint* own = OwnEndpoint(connection, event.eventName);
        data += "false</checkServiceOnly><result><source>";
        data += own ? EndPointXml(own->id, own->appId) : EndPointXml("INVALID", "INVALID");
        data += "</source><endPoints>";
        for (const auto& e : endpoints_)
            if (e.eventName == event.eventName) data += EndPointXml(e.id, e.appId);
        data += "</endPoints></result></data>";
    }
    out.push_back({connection, ServiceEvent(event.eventName, GET_END_POINTS, std::move(data))});
}

void Router::SetAppRequests(AppRequestEngine* engine, std::function<void(const Delivery&)> send) {
    apps_ = engine;
    sendLater_ = std::move(send);
}

AppRequestEngine::Done Router::SendAnswers(const std::string& connection,
                                           const std::string& eventName) {
    return [this, connection, eventName](std::vector<OutgoingEvent> answers) {
        for (auto& answer : answers)
            sendLater_({connection,
                        ServiceEvent(eventName, std::move(answer.type), std::move(answer.data))});
    };
}

void Router::AnswerIsAppRunning(const std::string& connection, const Event& event) {
    if (!apps_) return;
    std::vector<std::string> live;
    for (const auto& e : endpoints_)
        if (e.eventName == event.eventName) live.push_back(e.appId);
    apps_->SubmitIsAppRunning(RoutingText(*event.data), std::move(live),
                              SendAnswers(connection, event.eventName));
}

RouteResult Router::RouteSuite(const std::string& connection,
                               const std::shared_ptr<const Event>& shared,
                               std::vector<Delivery>& out) {
    const Event& event = *shared;
    api::SuiteMessage message(event.type.c_str());
    message.SetData(RoutingText(*event.data).c_str());

    // Nobody may send as another's endpoint. An id that is nobody's (one
    // from before a restart of this service) is let through, so that an
    // application that has not refreshed since goes on sending.
    api::EndPoint source = message.GetSource();
    if (source != api::EndPoint::INVALID_ENDPOINT) {
        std::string sourceId = EndPointId(source);
        for (const auto& e : endpoints_)
            if (e.id == sourceId && e.connection != connection) return RouteResult::ACCESS_DENIED;
    }

    size_t count = message.GetDestinationCount();
    if (count == 0) {
        ToEveryOther(connection, shared, out);
        return RouteResult::OK;
    }
    std::vector<api::EndPoint> destinations(count);
    message.GetDestinations(destinations.data());

    std::set<std::string> reached;
    std::vector<Delivery> errors;
    for (const auto& destination : destinations) {
        std::string id = EndPointId(destination);
        const Endpoint* live = FindLive(id, event.eventName);
        if (!live) {
            std::string data = "<data><error>DestinationUnreachable</error><fault>" +
                               EndPointXml(id, EndPointAppId(destination)) + "</fault></data>";
            errors.push_back(
                {connection, ServiceEvent(event.eventName, ERROR_MESSAGE, std::move(data))});
            continue;
        }
        // One signal per connection: its launcher hands it to each of its
        // registrations of the name. Nothing goes back to the sender.
        if (live->connection == connection || !reached.insert(live->connection).second) continue;
        out.push_back({live->connection, shared});
    }
    for (auto& e : errors) out.push_back(std::move(e));
    return RouteResult::OK;
}

void Router::ToEveryOther(const std::string& connection, const std::shared_ptr<const Event>& event,
                          std::vector<Delivery>& out) {
    std::set<std::string> reached;
    for (const auto& e : endpoints_) {
        if (e.eventName != event->eventName || e.connection == connection) continue;
        if (reached.insert(e.connection).second) out.push_back({e.connection, event});
    }
}

}  // namespace service
}  // namespace tarvik
