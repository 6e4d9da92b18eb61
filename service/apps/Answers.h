// SPDX-License-Identifier: MIT
// The answers to the application requests, built on the installed desktop
// entries. Runs on the request worker: everything here may touch the file
// system and wait for other processes.
#ifndef TARVIK_SERVICE_ANSWERS_H
#define TARVIK_SERVICE_ANSWERS_H

#include "AppRequests.h"
#include "DesktopEntries.h"
#include "SessionBus.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {
namespace service {
namespace apps {

// What a request's data element says, as the library's message classes read
// it (an unreadable element reads as empty).
struct AppRequest {
    std::string specifier;
    std::string cmdLine;
    bool focus = false;
};
AppRequest ReadAppRequest(const std::string& type, const std::string& data);

// A live endpoint's application id, and the specifier name that the
// library's own table gives it ("" when the table does not know it).
using LiveApp = std::pair<std::string, std::string>;

// The answer to a request that is not served (too many wait, or it failed):
// a negative result, then a "ServiceBusy" error notification whose fault
// holds the specifier and, in a "text" element, why.
std::vector<OutgoingEvent> RefusedAnswer(const std::string& type, const std::string& data,
                                         const std::string& why);

class Answerer {
public:
    // cancelFd becomes readable, and stop true, when the service stops:
    // the waits of a request end then.
    Answerer(std::string busAddress, const AppRequestSettings& settings, Log log, int cancelFd,
             const std::atomic<bool>* stop);

    // The events for the requester, in order: the answer, then any error
    // notification. Empty when the type is not an application request.
    std::vector<OutgoingEvent> Answer(const std::string& type, const std::string& data);
    std::vector<OutgoingEvent> AnswerIsAppRunning(const std::string& data,
                                                  const std::vector<LiveApp>& live);

    const ScanStats& LastScan() const { return installed_.LastScan(); }

private:
    std::vector<AppEntry> Installed();
    bool Start(const AppEntry& app, const std::string& cmdLine);
    bool Activate(const AppEntry& app);
    bool Spawn(const AppEntry& app, std::vector<std::string> args);
    void Say(const std::string& line) const;

    AppRequestSettings settings_;
    Log log_;
    int cancelFd_;
    const std::atomic<bool>* stop_;
    InstalledApps installed_;
    SessionBus bus_;
};

}  // namespace apps
}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_ANSWERS_H
