// Placeholder until installed applications are looked up.
#include "AppRequests.h"

namespace tarvik {
namespace service {

bool IsAppRequest(const std::string&) { return false; }

std::vector<OutgoingEvent> AnswerAppRequest(const std::string&, const std::string&) { return {}; }

}  // namespace service
}  // namespace tarvik
