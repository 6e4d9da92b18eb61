// SPDX-License-Identifier: MIT
// A listener of the library that keeps a copy of every message it is given,
// for the tests of the dispatcher (called on the test's thread) and of the
// whole stack (called on the launcher's).
#ifndef TARVIK_TESTS_SUPPORT_MESSAGE_COLLECTOR_H
#define TARVIK_TESTS_SUPPORT_MESSAGE_COLLECTOR_H

#include "CopyOut.h"
#include "TarvikMessageLib.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {
namespace test {

inline std::string TypeOf(const brenlo::tarvik::api::TarvikMessage& m) {
    return brenlo::tarvik::impl::CopyOut(m.GetTypeSize(), [&](char* b) { m.GetType(b); });
}

class MessageCollector : public brenlo::tarvik::api::ITarvikMessageListener {
public:
    void OnMessage(brenlo::tarvik::api::TarvikMessage& message) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received.emplace_back(message.Clone());
            changed_.notify_all();
        }
        if (action) action(message);
    }

    // The types of what was received and not taken, in order.
    std::vector<std::string> Types() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> types;
        for (const auto& m : received)
            if (m) types.push_back(TypeOf(*m));
        return types;
    }

    // The first message of the type not taken yet, waiting for it at most
    // limit; null when none came.
    std::unique_ptr<brenlo::tarvik::api::TarvikMessage> Take(
        const std::string& type, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::unique_ptr<brenlo::tarvik::api::TarvikMessage> found;
        changed_.wait_for(lock, limit, [&] {
            for (auto& message : received)
                if (message && TypeOf(*message) == type) {
                    found = std::move(message);
                    return true;
                }
            return false;
        });
        return found;
    }

    // Read without the lock by tests whose messages come on their own
    // thread; a taken message leaves a null.
    std::vector<std::unique_ptr<brenlo::tarvik::api::TarvikMessage>> received;
    // Runs after each message is kept, on the thread that delivers it.
    std::function<void(brenlo::tarvik::api::TarvikMessage&)> action;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_MESSAGE_COLLECTOR_H
