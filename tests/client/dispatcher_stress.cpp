// SPDX-License-Identifier: MIT
// Several application threads send, change listeners, refresh, query and ask
// for readiness all at once, while the fake launcher's thread delivers
// echoes, errors and endpoint-list replies, some events are answered on the
// sending thread itself, and a listener calls the dispatcher from inside its
// callback. Finally the dispatcher is deleted while deliveries are still
// queued. Meant to be run under ThreadSanitizer.
#include "FakeLauncherControl.h"
#include "GetEndPointsMessage.h"
#include "MessageCollector.h"
#include "MessageXml.h"
#include "TarvikMessageController.h"
#include "TarvikMessageLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::GetEndPointsMessage;
using brenlo::tarvik::impl::TarvikMessageDispatcher;
using tarvik::test::EndPointXml;
using tarvik::test::TypeOf;

namespace {

constexpr int kRounds = 3;
constexpr int kWorkers = 4;
constexpr int kOperations = 3000;
constexpr int kPoolSize = 6;
constexpr size_t kMaxReply = 4;  // endpoints per reply: output arrays hold at least that many
constexpr std::chrono::seconds kDeadline(30);

const char* const kAppTypes = "tarvik.HostMessage.app";
const char* const kListenerType = "tarvik.HostMessage.listener";
const char* const kDeleteType = "tarvik.HostMessage.delete";

std::atomic<ITarvikMessageDispatcher*> g_dispatcher{nullptr};
std::atomic<int> g_inside{0};  // listener and callback calls running right now
std::atomic<long> g_messages{0};
std::atomic<long> g_errors{0};
std::atomic<long> g_refreshCallbacks{0};
std::atomic<long> g_replies{0};
std::atomic<long> g_echoes{0};

fake::Event Reply(bool checkOnly, long serial) {
    static const char* const appIds[] = {"VRQA", "VRQX", "KWBX", "ZZZZ"};
    std::string list;
    for (size_t i = 0; i < static_cast<size_t>(serial) % (kMaxReply + 1); ++i)
        list += EndPointXml("e" + std::to_string(i + 1), appIds[i]);
    fake::Event event;
    event.type = GetEndPointsMessage::TYPE;
    event.appId = "SERVICE";
    event.data = tarvik::test::EndPointListData(checkOnly ? "true" : "false", EndPointXml("e0", "VRQA"), list);
    return event;
}

// The service's part: endpoint requests are answered on the delivery thread
// or at once on the requesting thread, application messages come back as
// echoes, some with an error, and target-specifier requests are answered on
// the sending thread.
void Answer(const fake::Call& call) {
    const std::string type = call.event.type.value_or("");
    if (type == GetEndPointsMessage::TYPE) {
        GetEndPointsMessage request;
        request.SetData(call.event.data.value_or("").c_str());
        const long serial = ++g_replies;
        // Most answers come at once, on the requesting thread.
        if (serial % 4 != 0)
            fake::Deliver(Reply(request.GetCheckServiceOnly(), serial));
        else
            fake::Post(Reply(request.GetCheckServiceOnly(), serial));
    } else if (type == kAppTypes) {
        // Few enough echoes that endpoint replies do not queue up behind them.
        const long serial = g_echoes.fetch_add(1);
        if (serial % 16 == 0) fake::Post(call.event);
        if (serial % 48 == 0) {
            fake::Event error;
            error.type = ErrorMessage::TYPE;
            error.appId = "SERVICE";
            error.data = "<data><error>DestinationUnreachable</error></data>";
            fake::Post(error);
        }
    } else if (type == GetTargetSpecifiersMessage::TYPE) {
        fake::Event answer = call.event;
        answer.data = "<data><result><targetSpecifier>varqen</targetSpecifier></result></data>";
        fake::Deliver(answer);
    }
}

void RefreshDone(void*) {
    ++g_inside;
    // Now and then the callback starts the next refresh itself.
    if (++g_refreshCallbacks % 5 == 0) {
        if (ITarvikMessageDispatcher* d = g_dispatcher.load())
            d->RefreshEndPoints(&RefreshDone, nullptr, false);
    }
    --g_inside;
}

class CountingListener final : public ITarvikMessageListener {
public:
    void OnMessage(TarvikMessage& message) override {
        ++g_inside;
        if (TypeOf(message) == ErrorMessage::TYPE)
            ++g_errors;
        else
            ++g_messages;
        --g_inside;
    }
};

// Calls the dispatcher from inside its callback.
class ReentrantListener final : public ITarvikMessageListener {
public:
    void OnMessage(TarvikMessage& message) override {
        ++g_inside;
        if (TypeOf(message) == kDeleteType) {
            // Deleted on the delivery thread, from inside this callback.
            delete g_dispatcher.exchange(nullptr);
            --g_inside;
            return;
        }
        ITarvikMessageDispatcher* d = g_dispatcher.load();
        if (d != nullptr && TypeOf(message) == kAppTypes && ++calls % 3 == 0) {
            d->AddMessageListener(&helper);
            d->AddErrorListener(&helper);
            d->RemoveMessageListener(&helper);
            d->RemoveErrorListener(&helper);
            d->RefreshEndPoints(&RefreshDone, nullptr, calls % 2 == 0);
            std::vector<EndPoint> out(kMaxReply);
            d->GetEndPointsBySpecifier("varqen", out.data());
            (void)d->GetEndPointsCount();
            (void)d->IsDispatcherReady();
            HostMessage note(kListenerType);
            note.SetPayload("from a listener");
            d->Send(note);
        }
        --g_inside;
    }

private:
    std::atomic<long> calls{0};
    CountingListener helper;
};

void Work(int seed, std::vector<std::unique_ptr<CountingListener>>& pool) {
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    std::vector<EndPoint> out(kMaxReply);
    for (int i = 0; i < kOperations; ++i) {
        ITarvikMessageDispatcher* d = ITarvikMessageDispatcher::Create("IGNORED", nullptr, nullptr);
        ASSERT_EQ(d, g_dispatcher.load());
        CountingListener* listener = pool[next(kPoolSize)].get();
        switch (next(10)) {
            case 0:
            case 1: {
                HostMessage message(kAppTypes);
                message.SetPayload("payload");
                d->Send(message);
                break;
            }
            case 2:
                d->AddMessageListener(listener);
                break;
            case 3:
                d->RemoveMessageListener(listener);
                break;
            case 4:
                next(2) ? d->AddErrorListener(listener) : d->RemoveErrorListener(listener);
                break;
            case 5:
                d->RefreshEndPoints(&RefreshDone, nullptr, next(4) == 0);
                break;
            case 6:
                (void)d->GetEndPointsCount();
                d->GetEndPoints(out.data());
                (void)d->GetEndPointByIndex(next(kMaxReply + 1));
                (void)d->GetSelfEndPoint();
                break;
            case 7:
                (void)d->GetEndPointsByAppIdCount("VRQA");
                d->GetEndPointsByAppId("VRQA", out.data());
                (void)d->GetEndPointsBySpecifierCount("varqen-2");
                d->GetEndPointsBySpecifier("varqen-2", out.data());
                break;
            case 8:
                (void)d->IsDispatcherReady();
                (void)d->IsRefreshPending();
                break;
            default:
                next(2) ? d->GetTargetSpecifiers() : d->IsAppRunning("varqen");
                break;
        }
    }
}

TEST(DispatcherStress, EverythingAtOnce) {
    std::vector<std::unique_ptr<CountingListener>> pools[kWorkers];
    for (auto& pool : pools)
        for (int i = 0; i < kPoolSize; ++i) pool.push_back(std::make_unique<CountingListener>());
    CountingListener errors;
    ReentrantListener reentrant;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        fake::Reset();
        fake::SetDispatchHook(&Answer);
        fake::StartThread();

        // Several threads create at once: all get the one dispatcher.
        std::atomic<ITarvikMessageDispatcher*> created[kWorkers] = {};
        {
            std::vector<std::thread> creators;
            for (int t = 0; t < kWorkers; ++t)
                creators.emplace_back([&, t] {
                    created[t] = ITarvikMessageDispatcher::Create("STRESS", &reentrant, &errors);
                });
            for (std::thread& t : creators) t.join();
        }
        ITarvikMessageDispatcher* const d = created[0].load();
        ASSERT_NE(d, nullptr);
        for (auto& c : created) ASSERT_EQ(c.load(), d);
        g_dispatcher = d;

        std::vector<std::thread> workers;
        for (int t = 0; t < kWorkers; ++t)
            workers.emplace_back(Work, round * kWorkers + t, std::ref(pools[t]));
        for (std::thread& t : workers) t.join();

        // Deleted with deliveries still queued, by this thread or by a listener
        // on the delivery thread: afterwards nothing runs.
        if (round % 2 == 0) {
            g_dispatcher = nullptr;
            delete d;
        } else {
            fake::Event last;
            last.type = kDeleteType;
            last.data = "";
            fake::Post(last);
            EXPECT_TRUE(fake::WaitThreadEnded(kDeadline));
            EXPECT_EQ(g_dispatcher.load(), nullptr);
        }
        EXPECT_EQ(g_inside.load(), 0);
        EXPECT_EQ(fake::CallbacksRunning(), 0u);
        EXPECT_FALSE(fake::ThreadRunning());
        EXPECT_EQ(TarvikMessageDispatcher::Instance(), nullptr);
        EXPECT_EQ(fake::Outstanding(), 0u);
        EXPECT_EQ(fake::BadFrees(), 0u);
        EXPECT_TRUE(fake::WaitIdle(kDeadline));
    }
    fake::Reset();
    std::printf("delivered: %ld messages, %ld errors, %ld refresh callbacks, %ld replies\n",
                g_messages.load(), g_errors.load(), g_refreshCallbacks.load(), g_replies.load());
    EXPECT_GT(g_messages.load(), 0);
    EXPECT_GT(g_errors.load(), 0);
    EXPECT_GT(g_refreshCallbacks.load(), 0);
}

}  // namespace
