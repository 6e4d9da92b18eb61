// SPDX-License-Identifier: MIT
// tarvik_example_echo_client: the second of two processes (see
// echo_server.cpp and docs/guide.md). It finds the echo server among the
// live endpoints, sends it a suite message, waits for the echo, and tells
// the server to stop with a host message. Exit status 0 when the echo came
// back unchanged.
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
#include <vector>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;

namespace {

// The types of the pair, as the server names them.
const std::string REQUEST_TYPE = std::string(SuiteMessage::TYPE_PREFIX) + "echo.request";
const std::string REPLY_TYPE = std::string(SuiteMessage::TYPE_PREFIX) + "echo.reply";
const std::string STOP_TYPE = std::string(HostMessage::TYPE_PREFIX) + "echo.stop";

std::string TypeOf(const TarvikMessage& message) {
    return CopyOut(message.GetTypeSize(), [&](char* buffer) { message.GetType(buffer); });
}

// Keeps the payload of the first echo; the main thread waits for it.
class ReplyListener : public ITarvikMessageListener {
public:
    void OnMessage(TarvikMessage& message) override {
        if (TypeOf(message) == ErrorMessage::TYPE) {
            // DestinationUnreachable, for example, when the server ended
            // before our request reached it.
            auto& error = static_cast<ErrorMessage&>(message);
            const std::string code =
                CopyOut(error.GetErrorSize(), [&](char* buffer) { error.GetError(buffer); });
            std::fprintf(stderr, "echo_client: error %s\n", code.c_str());
            return;
        }
        if (TypeOf(message) != REPLY_TYPE) return;
        auto& reply = static_cast<SuiteMessage&>(message);
        // The message lives only for this call: keep a copy of what we need.
        std::string payload =
            CopyOut(reply.GetPayloadSize(), [&](char* buffer) { reply.GetPayload(buffer); });
        std::lock_guard<std::mutex> lock(mutex_);
        echo_ = std::move(payload);
        received_ = true;
        changed_.notify_all();
    }

    bool WaitForEcho(std::string& echo, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return received_; })) return false;
        echo = echo_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool received_ = false;
    std::string echo_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A full refresh, answered: the directory and our own endpoint are fresh.
bool Refresh(ITarvikMessageDispatcher& dispatcher) {
    dispatcher.RefreshEndPoints(nullptr, nullptr, false);
    return WaitUntil([&] { return !dispatcher.IsRefreshPending(); }, std::chrono::seconds(30));
}

}  // namespace

int main() {
    ReplyListener listener;
    std::unique_ptr<ITarvikMessageDispatcher> dispatcher(
        ITarvikMessageDispatcher::Create("ECHC", &listener, &listener));
    if (!dispatcher) {
        std::fprintf(stderr, "echo_client: the Tarvik launcher library is not installed\n");
        return 1;
    }
    if (!WaitUntil([&] { return dispatcher->IsDispatcherReady(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "echo_client: no Tarvik service manager answers\n");
        return 1;
    }

    // The server may start after us: look again until it is listed.
    EndPoint server;
    bool found = WaitUntil(
        [&] {
            if (!Refresh(*dispatcher)) return false;
            std::vector<EndPoint> servers(dispatcher->GetEndPointsByAppIdCount("ECHS"));
            if (servers.empty()) return false;
            dispatcher->GetEndPointsByAppId("ECHS", servers.data());
            server = servers.front();
            return true;
        },
        std::chrono::seconds(30));
    if (!found) {
        std::fprintf(stderr, "echo_client: no echo server among the endpoints\n");
        return 1;
    }

    const std::string text = "hello, echo";
    SuiteMessage request(REQUEST_TYPE.c_str());
    request.SetPayload(text.data(), text.size());
    // Without our own endpoint as the source, the reply would go to
    // "INVALID" and come back to us as DestinationUnreachable.
    request.SetSource(dispatcher->GetSelfEndPoint());
    request.SetDestination(server);
    dispatcher->Send(request);

    std::string echo;
    bool echoed = listener.WaitForEcho(echo, std::chrono::seconds(30));
    std::printf("echo_client: %s\n", echoed ? ("echo \"" + echo + "\"").c_str() : "no echo came");

    HostMessage stop(STOP_TYPE.c_str());
    dispatcher->Send(stop);
    // One more round trip, so that the stop message has left this process
    // before the dispatcher goes.
    Refresh(*dispatcher);
    return echoed && echo == text ? 0 : 1;
}
