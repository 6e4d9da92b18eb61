// Answers to the application requests, from the applications installed on
// this machine.
#ifndef TARVIK_SERVICE_APP_REQUESTS_H
#define TARVIK_SERVICE_APP_REQUESTS_H

#include <systemd/sd-event.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace service {

struct OutgoingEvent {
    std::string type;
    std::string data;  // the <data> element
};

// Text as XML character data, as the library writes it: the five reserved
// characters as entity references, every other byte unchanged.
std::string XmlEscape(const std::string& text);

// True for "tarvik.IsAppInstalled", "tarvik.GetAppPath", "tarvik.LaunchApp"
// and "tarvik.GetTargetSpecifiers".
bool IsAppRequest(const std::string& type);

// The events for the requester, in order: the answer, then any error
// notification. Empty when the type is not an application request.
std::vector<OutgoingEvent> AnswerAppRequest(const std::string& type, const std::string& data);

// Runs application requests for the service's event loop; answers are
// handed back on the loop's thread, never from inside Submit.
class AppRequestEngine {
public:
    using Done = std::function<void(std::vector<OutgoingEvent>)>;
    AppRequestEngine(sd_event* loop, std::string busAddress);
    ~AppRequestEngine();
    AppRequestEngine(const AppRequestEngine&) = delete;
    AppRequestEngine& operator=(const AppRequestEngine&) = delete;

    void Submit(std::string type, std::string data, Done done);
    // tarvik.IsAppRunning, given the application ids of the live endpoints.
    void SubmitIsAppRunning(std::string data, std::vector<std::string> liveAppIds, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_APP_REQUESTS_H
