// SPDX-License-Identifier: MIT
// An application for the launcher's tests, speaking to the launcher
// directly. It reads commands on standard input and answers on standard
// output, one line each:
//
//   register                 register, then ask the service for the endpoint
//                            list: "ready SELF N ID..." once it is known
//   endpoints                the endpoint list again: "endpoints SELF N ID..."
//   subscribe                register only, without waiting: "subscribed"
//   ask                      one endpoint-list request, without waiting: "asked"
//   host COUNT SIZE          COUNT numbered host events of SIZE bytes: "sent FAILED"
//   suite COUNT SIZE DEST... the same as suite events from our own endpoint
//   forge SOURCE DEST...     one suite event claiming SOURCE: "sent FAILED"
//   echo                     from now on, send every host event back: "echoing"
//   wait N                   until N events arrived: "got N"
//   stats                    "stats RECEIVED OUT-OF-ORDER ERRORS LONGEST-SEND-MS", then one line
//                            "unreachable ID COUNT" per endpoint, then "end"
//   quit                     Terminate2: "bye"
//
// Numbered events carry "SEQ:" and padding; their order is checked per sender.
#include "LauncherApi.h"
#include "MessageXml.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tarvik::test::Between;
using tarvik::test::EndPointXml;
using tarvik::test::ListedIds;

const char* const EVENT_NAME = "com.brenlo.Tarvik.Test";
const char* const HOST_TYPE = "tarvik.HostMessage.seq";
const char* const SUITE_TYPE = "tarvik.SuiteMessage.seq";

LauncherApi api;
std::string appId;

std::mutex mutex;
std::condition_variable changed;
size_t received = 0;
size_t outOfOrder = 0;
size_t errors = 0;
std::map<std::string, size_t> unreachable;  // endpoint id -> errors naming it
std::map<std::string, long> lastSeq;        // sender -> last number seen
std::string endpointsAnswer;                // data of the last endpoint list
bool echo = false;
long longestSendMs = 0;  // the longest a single DispatchEvent took

std::string Text(const char* p) { return p ? p : ""; }

void Dispatch(const std::string& type, const std::string& data, int32_t scope, int& failed,
              const std::string* asAppId = nullptr, const std::string& auxText = "") {
    EventData_ event{};
    event.type = type.c_str();
    event.scope = scope;
    event.appId = asAppId ? asAppId->c_str() : appId.c_str();
    event.auxText = auxText.c_str();
    event.data = data.c_str();
    Status_ status{};
    auto start = Clock::now();
    api.DispatchEvent(EVENT_NAME, &event, &status);
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (status.code != 0) ++failed;
    api.FreeStatusData(&status);
    std::lock_guard<std::mutex> lock(mutex);
    longestSendMs = std::max(longestSendMs, ms);
}

void OnEvent(void*, EventData_& record) {
    std::string type = Text(record.type), sender = Text(record.appId), data = Text(record.data);
    std::string auxText = Text(record.auxText);
    bool failed = record.failure != 0;
    int32_t scope = record.scope;
    api.FreeEventData(&record);
    if (failed) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (type == "tarvik.GetEndPoints") {
        endpointsAnswer = data;
    } else if (type == "tarvik.ErrorMessage") {
        ++errors;
        std::string id = Between(data, "<endPointId>", "</endPointId>");
        if (!id.empty()) ++unreachable[id];
    } else if (type == HOST_TYPE || type == SUITE_TYPE || echo) {
        std::string body = type == SUITE_TYPE ? Between(data, "<payload>", "</payload>") : data;
        long seq = std::atol(body.c_str());
        std::string key = sender + " " + type;
        auto last = lastSeq.find(key);
        if (last != lastSeq.end() && last->second >= seq) ++outOfOrder;
        lastSeq[key] = seq;
        ++received;
        if (echo && type.rfind("tarvik.HostMessage.", 0) == 0) {
            lock.unlock();
            int ignored = 0;
            Dispatch(type, data, scope, ignored, &sender, auxText);
            lock.lock();
        }
    }
    changed.notify_all();
}

// Asks for the endpoint list until an answer comes; "SELF N ID...".
std::string EndPoints() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        endpointsAnswer.clear();
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        int failed = 0;
        Dispatch("tarvik.GetEndPoints", tarvik::test::EndPointListRequest(), 0, failed);
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(500), [] { return !endpointsAnswer.empty(); })) {
            std::string self = Between(Between(endpointsAnswer, "<source>", "</source>"), "<endPointId>",
                                       "</endPointId>");
            std::vector<std::string> ids = ListedIds(Between(endpointsAnswer, "<endPoints>", "</endPoints>"));
            std::string line = self + " " + std::to_string(ids.size());
            for (const auto& i : ids) line += " " + i;
            return line;
        }
    }
    return "none 0";
}

std::string SelfId() {
    std::lock_guard<std::mutex> lock(mutex);
    return Between(Between(endpointsAnswer, "<source>", "</source>"), "<endPointId>", "</endPointId>");
}

// A suite event's data as the library writes it.
std::string SuiteData(const std::string& payload, const std::string& source, const std::vector<std::string>& to) {
    std::string destinations;
    for (const auto& d : to) destinations += EndPointXml(d, "");
    return tarvik::test::SuiteData(payload, EndPointXml(source, appId), destinations);
}

std::string Numbered(long seq, size_t size) {
    std::string s = std::to_string(seq) + ":";
    if (s.size() < size) s.resize(size, 'x');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LAUNCHER APPID\n", argv[0]);
        return 2;
    }
    std::string error = api.Load(argv[1]);
    if (!error.empty()) {
        std::fprintf(stderr, "peer: %s\n", error.c_str());
        return 1;
    }
    appId = argv[2];
    std::cout << "loaded" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "register") {
            Status_ status{};
            api.RegisterForEvents(EVENT_NAME, {OnEvent, nullptr}, &status);
            api.FreeStatusData(&status);
            std::cout << "ready " << EndPoints() << std::endl;
        } else if (command == "subscribe") {
            Status_ status{};
            api.RegisterForEvents(EVENT_NAME, {OnEvent, nullptr}, &status);
            api.FreeStatusData(&status);
            std::cout << "subscribed" << std::endl;
        } else if (command == "ask") {
            int failed = 0;
            Dispatch("tarvik.GetEndPoints", "<data><checkServiceOnly>false</checkServiceOnly><result><source><endPoint><endPointId>INVALID</endPointId><appId>INVALID</appId></endPoint></source><endPoints></endPoints></result></data>", 0, failed);
            std::cout << "asked" << std::endl;
        } else if (command == "endpoints") {
            std::cout << "endpoints " << EndPoints() << std::endl;
        } else if (command == "host" || command == "suite") {
            long count = 0;
            size_t size = 0;
            words >> count >> size;
            std::vector<std::string> to;
            std::string id;
            while (words >> id) to.push_back(id);
            std::string self = command == "suite" ? SelfId() : "";
            int failed = 0;
            for (long i = 0; i < count; ++i) {
                if (command == "host")
                    Dispatch(HOST_TYPE, Numbered(i, size), 1, failed);
                else
                    Dispatch(SUITE_TYPE, SuiteData(Numbered(i, size), self, to), 0, failed);
            }
            std::cout << "sent " << failed << std::endl;
        } else if (command == "forge") {
            std::string source;
            words >> source;
            std::vector<std::string> to;
            std::string id;
            while (words >> id) to.push_back(id);
            int failed = 0;
            Dispatch(SUITE_TYPE, SuiteData("0:forged", source, to), 0, failed);
            std::cout << "sent " << failed << std::endl;
        } else if (command == "echo") {
            {
                std::lock_guard<std::mutex> lock(mutex);
                echo = true;
            }
            std::cout << "echoing" << std::endl;
        } else if (command == "wait") {
            size_t want = 0;
            words >> want;
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return received >= want; });
            std::cout << "got " << received << std::endl;
        } else if (command == "stats") {
            std::lock_guard<std::mutex> lock(mutex);
            std::cout << "stats " << received << " " << outOfOrder << " " << errors << " " << longestSendMs << "\n";
            for (const auto& u : unreachable) std::cout << "unreachable " << u.first << " " << u.second << "\n";
            std::cout << "end" << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    api.Terminate2();
    dlclose(api.handle);
    std::cout << "bye" << std::endl;
    return 0;
}
