// SPDX-License-Identifier: MIT
// tarvik_example_echo_server: the first of two processes (see
// echo_client.cpp and docs/guide.md). It answers every suite message
// "tarvik.SuiteMessage.echo.request" with "tarvik.SuiteMessage.echo.reply",
// sent back to the requester's endpoint with the same payload, and ends
// when it receives the host message "tarvik.HostMessage.echo.stop" (or
// after two minutes).
#include "CopyOut.h"
#include "TarvikMessageLib.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;

namespace {

// The types of the pair: suite and host messages, named under their
// classes' prefixes.
const std::string REQUEST_TYPE = std::string(SuiteMessage::TYPE_PREFIX) + "echo.request";
const std::string REPLY_TYPE = std::string(SuiteMessage::TYPE_PREFIX) + "echo.reply";
const std::string STOP_TYPE = std::string(HostMessage::TYPE_PREFIX) + "echo.stop";

// Every text is read the same way: ask its size, then copy it out.
std::string TypeOf(const TarvikMessage& message) {
    return CopyOut(message.GetTypeSize(), [&](char* buffer) { message.GetType(buffer); });
}

class EchoListener : public ITarvikMessageListener {
public:
    void SetDispatcher(ITarvikMessageDispatcher* dispatcher) { dispatcher_ = dispatcher; }

    // Runs on the launcher's thread, one message at a time. Sending from
    // here is allowed; blocking here would hold up every later message.
    void OnMessage(TarvikMessage& message) override {
        const std::string type = TypeOf(message);
        if (type == REQUEST_TYPE) {
            auto& request = static_cast<SuiteMessage&>(message);
            // The payload's bytes, NULs included.
            const std::string payload =
                CopyOut(request.GetPayloadSize(), [&](char* buffer) { request.GetPayload(buffer); });

            SuiteMessage reply(REPLY_TYPE.c_str());
            reply.SetPayload(payload.data(), payload.size());
            // Our own endpoint as the source, so that the client could
            // answer us in turn; the request's source as the destination.
            reply.SetSource(dispatcher_->GetSelfEndPoint());
            reply.SetDestination(request.GetSource());
            dispatcher_->Send(reply);
            std::printf("echo_server: echoed %zu bytes\n", payload.size());
            std::fflush(stdout);
        } else if (type == STOP_TYPE) {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            changed_.notify_all();
        } else if (type == ErrorMessage::TYPE) {
            auto& error = static_cast<ErrorMessage&>(message);
            const std::string code =
                CopyOut(error.GetErrorSize(), [&](char* buffer) { error.GetError(buffer); });
            std::fprintf(stderr, "echo_server: error %s\n", code.c_str());
        }
    }

    bool WaitForStop(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return stopped_; });
    }

private:
    ITarvikMessageDispatcher* dispatcher_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// The dispatcher offers no waiting call: poll, with a deadline of our own.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main() {
    EchoListener listener;
    std::unique_ptr<ITarvikMessageDispatcher> dispatcher(
        ITarvikMessageDispatcher::Create("ECHS", nullptr, nullptr));
    if (!dispatcher) {
        std::fprintf(stderr, "echo_server: the Tarvik launcher library is not installed\n");
        return 1;
    }
    // Messages may arrive as soon as a listener is added, so the listener
    // learns the dispatcher first. The same object hears messages and
    // errors (errors come to the error listeners only).
    listener.SetDispatcher(dispatcher.get());
    dispatcher->AddMessageListener(&listener);
    dispatcher->AddErrorListener(&listener);

    // Ready: the service manager has answered.
    if (!WaitUntil([&] { return dispatcher->IsDispatcherReady(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "echo_server: no Tarvik service manager answers\n");
        return 1;
    }
    // A full refresh tells us our own endpoint, the source of our replies.
    dispatcher->RefreshEndPoints(nullptr, nullptr, false);
    if (!WaitUntil([&] { return !dispatcher->IsRefreshPending(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "echo_server: the endpoint list did not arrive\n");
        return 1;
    }
    const EndPoint self = dispatcher->GetSelfEndPoint();
    const std::string id = CopyOut(self.GetIdSize(), [&](char* buffer) { self.GetId(buffer); });
    std::printf("echo_server: ready as endpoint %s\n", id.c_str());
    std::fflush(stdout);

    bool stopped = listener.WaitForStop(std::chrono::minutes(2));
    std::printf("echo_server: %s\n", stopped ? "stopped" : "nobody stopped us; ending");
    // Deleting the dispatcher waits for a listener call in progress; none
    // runs after this.
    dispatcher.reset();
    return stopped ? 0 : 1;
}
