// SPDX-License-Identifier: MIT
// The tool's one dispatcher, and waiting for what arrives at its listeners.
#ifndef TARVIK_TOOL_SESSION_H
#define TARVIK_TOOL_SESSION_H

#include "TarvikMessageLib.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik {
namespace tool {

using Clock = std::chrono::steady_clock;
using MessagePtr = std::unique_ptr<brenlo::tarvik::api::TarvikMessage>;

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates the dispatcher with both listeners; false when the library
    // could not (the launcher library is not installed).
    bool Open(const std::string& appId);
    brenlo::tarvik::api::ITarvikMessageDispatcher& Dispatcher() { return *dispatcher_; }

    // Every wait below also ends, false or null, as soon as the launcher
    // reports that a message could not travel (an error notification with
    // one of its codes, IsLauncherError): no answer is coming then. That
    // notification is LauncherFailure().

    // Asks until the service manager answers or the deadline passes.
    bool WaitReady(Clock::time_point deadline);
    // A full endpoint refresh, answered before the deadline.
    bool Refresh(Clock::time_point deadline);
    // The oldest message not yet taken (from either listener), or null when
    // none arrives before the deadline.
    MessagePtr Next(Clock::time_point deadline);
    // The first message for which match is true; those before it are
    // dropped. Null at the deadline.
    MessagePtr WaitFor(const std::function<bool(const brenlo::tarvik::api::TarvikMessage&)>& match,
                       Clock::time_point deadline);
    // The first error notification of the launcher, or null.
    const brenlo::tarvik::api::ErrorMessage* LauncherFailure();

private:
    class Listener : public brenlo::tarvik::api::ITarvikMessageListener {
    public:
        Listener(Session& session, bool errors) : session_(session), errors_(errors) {}
        void OnMessage(brenlo::tarvik::api::TarvikMessage& message) override;

    private:
        Session& session_;
        bool errors_;
    };

    static void OnRefreshed(void* self);

    // The listeners outlive the dispatcher, which is deleted first.
    Listener messages_;
    Listener errors_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MessagePtr> queue_;
    std::unique_ptr<brenlo::tarvik::api::ErrorMessage> launcherFailure_;
    unsigned refreshes_ = 0;
    brenlo::tarvik::api::ITarvikMessageDispatcher* dispatcher_ = nullptr;
};

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_SESSION_H
