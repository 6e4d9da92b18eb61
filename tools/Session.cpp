// SPDX-License-Identifier: MIT
#include "Session.h"

#include "Failure.h"
#include "Output.h"

#include <algorithm>

namespace tarvik {
namespace tool {

namespace api = brenlo::tarvik::api;

namespace {

// How often readiness is asked again while the service manager does not
// answer: each ask is one message to it, and a service that has just
// started is seen this soon.
constexpr auto READY_POLL = std::chrono::milliseconds(50);

}  // namespace

Session::Session() : messages_(*this, false), errors_(*this, true) {}

Session::~Session() {
    // Returns only when no listener runs or will run.
    delete dispatcher_;
}

bool Session::Open(const std::string& appId) {
    dispatcher_ = api::ITarvikMessageDispatcher::Create(appId.c_str(), &messages_, &errors_);
    return dispatcher_ != nullptr;
}

void Session::Listener::OnMessage(api::TarvikMessage& message) {
    // The message lives only for this call.
    MessagePtr copy(message.Clone());
    auto* error = errors_ ? dynamic_cast<api::ErrorMessage*>(copy.get()) : nullptr;
    bool launcher = error && IsLauncherError(ErrorOf(*error));
    std::lock_guard<std::mutex> lock(session_.mutex_);
    if (launcher) {
        if (!session_.launcherFailure_) {
            copy.release();
            session_.launcherFailure_.reset(error);
        }
    } else {
        session_.queue_.push_back(std::move(copy));
    }
    session_.changed_.notify_all();
}

const api::ErrorMessage* Session::LauncherFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launcherFailure_.get();
}

void Session::OnRefreshed(void* self) {
    auto* session = static_cast<Session*>(self);
    std::lock_guard<std::mutex> lock(session->mutex_);
    ++session->refreshes_;
    session->changed_.notify_all();
}

bool Session::WaitReady(Clock::time_point deadline) {
    // Each call that finds the dispatcher not ready asks once more, so a
    // service that is still starting is seen soon after it answers.
    for (;;) {
        if (dispatcher_->IsDispatcherReady()) return true;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, std::min<Clock::time_point>(now + READY_POLL, deadline),
                                [&] { return launcherFailure_ != nullptr; }))
            return false;
    }
}

bool Session::Refresh(Clock::time_point deadline) {
    unsigned before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = refreshes_;
    }
    dispatcher_->RefreshEndPoints(&Session::OnRefreshed, this, false);
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return refreshes_ != before || launcherFailure_; }) &&
           !launcherFailure_;
}

MessagePtr Session::Next(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || launcherFailure_; }) ||
        queue_.empty())
        return nullptr;
    MessagePtr message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

MessagePtr Session::WaitFor(const std::function<bool(const api::TarvikMessage&)>& match,
                            Clock::time_point deadline) {
    for (;;) {
        MessagePtr message = Next(deadline);
        if (!message || match(*message)) return message;
    }
}

}  // namespace tool
}  // namespace tarvik
