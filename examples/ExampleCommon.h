// SPDX-License-Identifier: MIT
// Small helpers shared by the two example applications.
#ifndef TARVIK_EXAMPLES_EXAMPLE_COMMON_H
#define TARVIK_EXAMPLES_EXAMPLE_COMMON_H

#include "CopyOut.h"
#include "TarvikMessageLib.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace example {

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;

// Each text is read through its size query into a string.
inline std::string TypeOf(const TarvikMessage& message) {
    return CopyOut(message.GetTypeSize(), [&](char* buffer) { message.GetType(buffer); });
}

inline std::string AppIdOf(const TarvikMessage& message) {
    return CopyOut(message.GetAppIdSize(), [&](char* buffer) { message.GetAppId(buffer); });
}

// The payload's bytes, NULs included.
template <class M>
std::string PayloadOf(const M& message) {
    return CopyOut(message.GetPayloadSize(), [&](char* buffer) { message.GetPayload(buffer); });
}

inline std::string IdOf(const EndPoint& endPoint) {
    return CopyOut(endPoint.GetIdSize(), [&](char* buffer) { endPoint.GetId(buffer); });
}

inline std::string ErrorOf(const ErrorMessage& error) {
    return CopyOut(error.GetErrorSize(), [&](char* buffer) { error.GetError(buffer); });
}

inline std::string SpecifierOf(const IsAppRunningMessage& message) {
    return CopyOut(message.GetTargetSpecifierSize(),
                   [&](char* buffer) { message.GetTargetSpecifier(buffer); });
}

// A host or suite message type of the examples: the class's prefix and a name.
inline std::string HostType(const char* name) { return std::string(HostMessage::TYPE_PREFIX) + name; }
inline std::string SuiteType(const char* name) { return std::string(SuiteMessage::TYPE_PREFIX) + name; }

// Messages arrive on the launcher's thread; the main thread waits for them
// here.
class Inbox {
public:
    void Put(std::string what) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(std::move(what));
        changed_.notify_all();
    }
    // Waits until something with that prefix arrived; false after the limit.
    bool WaitFor(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [&] {
            for (const auto& s : seen_)
                if (s.compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// Polls until the service manager answers (the dispatcher offers no wait).
inline bool WaitUntilReady(ITarvikMessageDispatcher& dispatcher,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!dispatcher.IsDispatcherReady()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks for the endpoint list and waits until it arrived; false at the
// deadline. Polled rather than called back: an answer may come after the
// deadline, when the caller's flag for a callback would be gone.
inline bool RefreshAndWait(ITarvikMessageDispatcher& dispatcher,
                           std::chrono::steady_clock::time_point deadline) {
    dispatcher.RefreshEndPoints(nullptr, nullptr, false);
    while (dispatcher.IsRefreshPending()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline void Say(const char* who, const std::string& text) {
    std::printf("%s: %s\n", who, text.c_str());
    std::fflush(stdout);
}

}  // namespace example

#endif  // TARVIK_EXAMPLES_EXAMPLE_COMMON_H
