// SPDX-License-Identifier: MIT
// What the launcher's tests share: the launcher loaded into the test
// process, a collector of the events it delivers, and peers (other
// processes with a launcher of their own) driven line by line.
#ifndef TARVIK_TESTS_LAUNCHER_TEST_SUPPORT_H
#define TARVIK_TESTS_LAUNCHER_TEST_SUPPORT_H

#include "LauncherApi.h"
#include "MessageXml.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tarvik {
namespace test {

const char* const EVENT_NAME = "com.brenlo.Tarvik.Test";
constexpr int32_t NO_BUS = 1, NO_SERVICE = 2, TOO_LARGE = 3, REFUSED = 4, FORKED = 6;

inline LauncherApi& Api() {
    static LauncherApi api;
    return api;
}

inline std::string Text(const char* p) { return p ? p : ""; }

struct Received {
    std::string type, appId, auxText, data;
    int32_t scope = 0;
    int32_t failure = 0;
    bool auxText2Null = true;
};

// Events delivered to the test process, in order.
class Collector {
public:
    std::function<void(const Received&)> hook;  // runs after recording, may throw

    static void Callback(void* context, EventData_& record) {
        auto* self = static_cast<Collector*>(context);
        Received r{Text(record.type), Text(record.appId), Text(record.auxText), Text(record.data),
                   record.scope,      record.failure,    record.auxText2 == nullptr};
        Api().FreeEventData(&record);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(r);
            self->cv_.notify_all();
        }
        if (self->hook) self->hook(r);
    }

    // Waits until `count` events of the type arrived.
    bool WaitFor(size_t count, const std::string& type = "") {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_until(lock, std::chrono::steady_clock::now() + WAIT_LIMIT,
                              [&] { return CountLocked(type) >= count; });
    }
    size_t Count(const std::string& type = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(type);
    }
    std::vector<Received> Events(const std::string& type = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (const auto& e : events_)
            if (type.empty() || e.type == type) out.push_back(e);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    size_t CountLocked(const std::string& type) {
        if (type.empty()) return events_.size();
        size_t n = 0;
        for (const auto& e : events_) n += e.type == type;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> events_;
};

// A status record's code and text.
struct StatusOutcome {
    int32_t code;
    std::string text;
};

inline StatusOutcome Take(Status_& status) {
    StatusOutcome o{status.code, Text(status.text)};
    Api().FreeStatusData(&status);
    return o;
}

inline StatusOutcome Register(Collector& collector, const char* name = EVENT_NAME) {
    Status_ status{};
    Api().RegisterForEvents(name, {&Collector::Callback, &collector}, &status);
    return Take(status);
}

inline StatusOutcome Dispatch(const std::string& type, const std::string& data, const std::string& appId = "test",
                        const std::string& auxText = "", int32_t scope = 1) {
    EventData_ event{};
    event.type = type.c_str();
    event.scope = scope;
    event.appId = appId.c_str();
    event.auxText = auxText.c_str();
    event.data = data.c_str();
    Status_ status{};
    Api().DispatchEvent(EVENT_NAME, &event, &status);
    return Take(status);
}

// The endpoint list as the service gives it to the test process: asked
// until it holds `count` endpoints. Ids in the list's order, our own first.
inline std::vector<std::string> EndPointsOf(Collector& collector, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    std::vector<std::string> ids;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t before = collector.Count("tarvik.GetEndPoints");
        Dispatch("tarvik.GetEndPoints", EndPointListRequest());
        if (!collector.WaitFor(before + 1, "tarvik.GetEndPoints")) break;
        ids = ListedIds(collector.Events("tarvik.GetEndPoints").back().data);
        if (ids.size() == count + 1) return ids;
    }
    ADD_FAILURE() << "the endpoint list never held " << count << " endpoints";
    return ids;
}

// Bytes 1..255 in turn: no NUL, and far from UTF-8.
inline std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 7 + seed) % 255);
    return s;
}

// Another application with a launcher of its own (launcher_peer).
class Peer {
public:
    Peer(const PrivateBus& bus, const std::string& appId)
        : child_({PEER_PATH, LAUNCHER_PATH, appId}, BusEnvironment(bus.Address())) {
        EXPECT_EQ(child_.Expect("loaded"), "loaded") << child_.Transcript();
    }
    // Registers; its endpoint id, once the service listed it.
    std::string Register() {
        child_.Send("register");
        std::istringstream line(child_.Expect("ready"));
        std::string word, self;
        line >> word >> self;
        EXPECT_FALSE(self.empty()) << child_.Transcript();
        return self;
    }
    // Its endpoint list once it holds count endpoints: its own id first.
    std::vector<std::string> EndPoints(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        std::vector<std::string> ids;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            child_.Send("endpoints");
            last = child_.Expect("endpoints");
            std::istringstream line(last);
            std::string word, id;
            size_t n = 0;
            line >> word >> id >> n;
            ids = {id};
            while (line >> id) ids.push_back(id);
            if (n == count) return ids;
        }
        ADD_FAILURE() << "the peer's endpoint list never held " << count << " endpoints: " << last;
        return ids;
    }
    // Runs a sending command; the number of non-zero statuses.
    int Send(const std::string& command) {
        child_.Send(command);
        std::string line = child_.Expect("sent", WAIT_LIMIT * 3);
        EXPECT_FALSE(line.empty()) << child_.Transcript();
        return line.empty() ? -1 : std::stoi(line.substr(5));
    }
    size_t WaitFor(size_t count) {
        child_.Send("wait " + std::to_string(count));
        std::string line = child_.Expect("got", WAIT_LIMIT * 3);
        return line.empty() ? 0 : std::stoul(line.substr(4));
    }
    struct Stats {
        size_t received = 0, outOfOrder = 0, errors = 0;
        long longestSendMs = 0;
        std::map<std::string, size_t> unreachable;
    };
    Stats GetStats() {
        child_.Send("stats");
        Stats s;
        std::istringstream line(child_.Expect("stats"));
        std::string word;
        line >> word >> s.received >> s.outOfOrder >> s.errors >> s.longestSendMs;
        for (std::string l; !(l = child_.Expect("")).empty() && l != "end";) {
            std::istringstream u(l);
            std::string id;
            size_t n = 0;
            u >> word >> id >> n;
            s.unreachable[id] = n;
        }
        return s;
    }
    void Command(const std::string& line) { child_.Send(line); }
    int Quit() {
        child_.Send("quit");
        child_.Expect("bye");
        return child_.Finish();
    }
    Child& Process() { return child_; }

private:
    Child child_;
};

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_LAUNCHER_TEST_SUPPORT_H
