// Answers to the application requests, from the applications installed on
// this machine.
#ifndef TARVIK_SERVICE_APP_REQUESTS_H
#define TARVIK_SERVICE_APP_REQUESTS_H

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

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_APP_REQUESTS_H
