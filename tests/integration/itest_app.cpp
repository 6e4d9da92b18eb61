// SPDX-License-Identifier: MIT
// An application for the integration tests, built on the public interface
// only. It reads commands on standard input, one a line, and prints what it
// does and receives on standard output, one line each:
//
//   ready                     wait until IsDispatcherReady: READY / NOT-READY
//   refresh                   refresh the endpoints: ENDPOINTS self n id/appid...
//   host TYPE SIZE SEED       send a host message with a generated payload
//   suite TYPE SIZE SEED [ID...]  send a suite message from our own endpoint
//   burst TYPE N              N host messages whose payloads are 0..N-1
//   running SPECIFIER         ask IsAppRunning; the answer prints RUNNING specifier 0|1
//   throw-next                the listener throws after the next message
//   delete-on TYPE            the listener deletes the dispatcher on that type
//   alive                     prints ALIVE
//   quit                      deletes the dispatcher, prints BYE, exits
//
// Received messages: MSG type appid size hash (suite and host messages),
// SEQ n (type tarvik.HostMessage.seq), ERROR code fault, RUNNING specifier 0|1.
// Application ids print in hex.
#include "CopyOut.h"
#include "Payload.h"
#include "TarvikMessageLib.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;
using tarvik::test::HashText;
using tarvik::test::Hex;

namespace {

// Command replies and listener output can come from different threads; the lock keeps each line
// whole.
std::mutex printLock;

// Lets the compiler check the arguments against the format as it does for printf: the format is
// parameter 1, its values start at 2.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
    std::lock_guard<std::mutex> hold(printLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // On a pipe stdout is fully buffered, so without the flush a test would wait for a reply still
    // sitting here.
    std::fflush(stdout);
}

// A template because host and suite messages offer the same pair of calls: the size first, then a
// copy into a buffer of that size.
template <class M>
std::string Payload(const M& m) {
    return CopyOut(m.GetPayloadSize(), [&](char* b) { m.GetPayload(b); });
}

// Gives id/apphex. The application id is in hex so that no byte of it can break the line or add a
// word.
std::string EndPointText(const EndPoint& e) {
    return CopyOut(e.GetIdSize(), [&](char* b) { e.GetId(b); }) + "/" +
           Hex(CopyOut(e.GetAppIdSize(), [&](char* b) { e.GetAppId(b); }));
}

// Shared by the command loop and the listener. Whoever deletes it first exchanges it for null, so
// it is deleted once; the other then deletes null, which does nothing.
std::atomic<ITarvikMessageDispatcher*> dispatcher{nullptr};
// Set by throw-next and taken back by the message that throws, so one command brings one
// exception.
std::atomic<bool> throwNext{false};
std::mutex deleteOnLock;
// Guarded by deleteOnLock, as a string cannot be atomic. Empty means that no type deletes the
// dispatcher.
std::string deleteOn;

bool IsDeleteOn(const std::string& type) {
    std::lock_guard<std::mutex> hold(deleteOnLock);
    return !deleteOn.empty() && type == deleteOn;
}
// Set by the refresh callback and polled by WaitFor.
std::atomic<bool> refreshed{false};

// Turns each message into one printed line, then does what delete-on and throw-next asked for.
// That order lets a test see the message before its consequences.
class Listener : public ITarvikMessageListener {
public:
    void OnMessage(TarvikMessage& message) override {
        // Copied out first, because name is needed again after the printing.
        const std::string name = CopyOut(message.GetTypeSize(), [&](char* b) { message.GetType(b); });
        const std::string appId = CopyOut(message.GetAppIdSize(), [&](char* b) { message.GetAppId(b); });

        // All kinds of message come through this one call, so the dynamic type decides which
        // getters there are and which line is printed.
        if (auto* error = dynamic_cast<ErrorMessage*>(&message)) {
            const std::string code = CopyOut(error->GetErrorSize(), [&](char* b) { error->GetError(b); });
            const std::string fault = CopyOut(error->GetFaultSize(), [&](char* b) { error->GetFault(b); });
            Print("ERROR %s %s", code.c_str(), fault.c_str());
        } else if (auto* running = dynamic_cast<IsAppRunningMessage*>(&message)) {
            const std::string specifier =
                CopyOut(running->GetTargetSpecifierSize(), [&](char* b) { running->GetTargetSpecifier(b); });
            // A dash stands for an empty specifier, so the line keeps its three words; the running
            // command maps it back.
            Print("RUNNING %s %d", specifier.empty() ? "-" : specifier.c_str(), running->GetResult() ? 1 : 0);
        } else if (auto* host = dynamic_cast<HostMessage*>(&message)) {
            std::string payload = Payload(*host);
            // The payload of this type is a short decimal number and is printed as it is, to let
            // the test check the order. Other payloads show only as size and hash.
            if (name == "tarvik.HostMessage.seq")
                Print("SEQ %s", payload.c_str());
            else
                Print("MSG %s %s %zu %s", name.c_str(), Hex(appId).c_str(), payload.size(),
                      HashText(payload).c_str());
        } else if (auto* suite = dynamic_cast<SuiteMessage*>(&message)) {
            std::string payload = Payload(*suite);
            Print("MSG %s %s %zu %s %s", name.c_str(), Hex(appId).c_str(), payload.size(),
                  HashText(payload).c_str(), EndPointText(suite->GetSource()).c_str());
        } else {
            Print("MSG %s %s", name.c_str(), Hex(appId).c_str());
        }

        if (IsDeleteOn(name)) {
            // Deletes the dispatcher from inside its own callback. The pointer is null before the
            // deletion begins, so a command read from then on gets NO-DISPATCHER.
            delete dispatcher.exchange(nullptr);
            Print("DELETED");
        }
        // Last, so that printing and deletion are done before the exception leaves. The exchange
        // reads and clears the flag in one step.
        if (throwNext.exchange(false)) throw std::runtime_error("listener failure on purpose");
    }
};

void OnRefreshed(void*) { refreshed = true; }

// Looks every 5 ms for at most 60 seconds. The flag is read once more at the end, so a change
// during the last sleep still counts.
bool WaitFor(const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

void Refresh(ITarvikMessageDispatcher& d) {
    // Cleared before the request: done afterwards, it could wipe out a callback that had already
    // come, and the wait would run to its limit.
    refreshed = false;
    d.RefreshEndPoints(&OnRefreshed, nullptr, false);
    if (!WaitFor(refreshed)) {
        Print("ENDPOINTS-TIMEOUT");
        return;
    }
    std::ostringstream line;
    size_t count = d.GetEndPointsCount();
    // GetEndPoints takes no size, so the array has to be made for the count just asked for.
    std::vector<EndPoint> all(count);
    d.GetEndPoints(all.data());
    line << "ENDPOINTS " << EndPointText(d.GetSelfEndPoint()) << " " << count;
    for (const auto& e : all) line << " " << EndPointText(e);
    Print("%s", line.str().c_str());
}

// Handles one command at a time until quit or the end of input; both ways lead to the deletion and
// BYE below.
int Run() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        // Answered before the dispatcher is looked at, so that it works after the listener has
        // deleted it. The same holds for quit.
        if (command == "alive") {
            Print("ALIVE");
            continue;
        }
        if (command == "quit") break;
        // Read anew for each command, as the listener may have deleted the dispatcher since the
        // last one.
        ITarvikMessageDispatcher* d = dispatcher.load();
        if (!d) {
            Print("NO-DISPATCHER");
            continue;
        }
        // An exception from the library becomes a line of output, and the loop goes on with the
        // next command.
        try {
            if (command == "ready") {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                bool ready = false;
                // The dispatcher is asked before the clock, so ready is set at least once; then
                // again every 20 ms.
                while (!(ready = d->IsDispatcherReady()) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                Print(ready ? "READY" : "NOT-READY");
            } else if (command == "refresh") {
                Refresh(*d);
            } else if (command == "host" || command == "suite") {
                std::string type;
                size_t size = 0;
                uint32_t seed = 0;
                words >> type >> size >> seed;
                // The same size and seed give the test the same bytes, so it can work out the
                // expected hash by itself.
                std::string payload = tarvik::test::MakePayload(size, seed);
                if (command == "host") {
                    HostMessage m(type.c_str());
                    m.SetPayload(payload.data(), payload.size());
                    d->Send(m);
                } else {
                    SuiteMessage m(type.c_str());
                    m.SetPayload(payload.data(), payload.size());
                    // The receiver prints this source, and the tests compare it with the self of
                    // the sender's ENDPOINTS reply.
                    m.SetSource(d->GetSelfEndPoint());
                    std::vector<EndPoint> destinations;
                    std::string id;
                    // Each further word is one destination. With none the vector stays empty and
                    // the count passed on is 0.
                    while (words >> id) {
                        destinations.emplace_back();
                        destinations.back().SetId(id.c_str());
                        // Only the id names the destination; the application id is left empty.
                        destinations.back().SetAppId("");
                    }
                    m.SetDestinations(destinations.data(), destinations.size());
                    d->Send(m);
                }
                Print("SENT");
            } else if (command == "burst") {
                std::string type;
                size_t count = 0;
                words >> type >> count;
                for (size_t i = 0; i < count; ++i) {
                    HostMessage m(type.c_str());
                    // The digits alone, without a terminator: message 42 carries the two bytes
                    // "42".
                    std::string payload = std::to_string(i);
                    m.SetPayload(payload.data(), payload.size());
                    d->Send(m);
                }
                Print("SENT");
            } else if (command == "running") {
                std::string specifier;
                words >> specifier;
                // Prints nothing here; the answer comes to the listener as an IsAppRunningMessage.
                d->IsAppRunning(specifier == "-" ? "" : specifier.c_str());
            } else if (command == "throw-next") {
                throwNext = true;
                Print("OK");
            } else if (command == "delete-on") {
                // The listener may compare deleteOn at the same moment, so the lock is held while
                // it is written. Without a type on the line the old value stays.
                std::lock_guard<std::mutex> hold(deleteOnLock);
                words >> deleteOn;
                Print("OK");
            } else {
                Print("UNKNOWN %s", command.c_str());
            }
        } catch (const std::exception& e) {
            Print("EXCEPTION %s", e.what());
        }
    }
    // Does nothing when the listener has already deleted the dispatcher, so quit ends in BYE and
    // status 0 then too.
    delete dispatcher.exchange(nullptr);
    Print("BYE");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string appId = "TEST";
    // The bound i + 1 leaves room for the value, so an --app-id at the very end is ignored. The
    // ++i steps over the value.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--app-id") == 0) appId = tarvik::test::Unhex(argv[++i]);
    // Static, so it outlives the dispatcher, which Run deletes before it returns.
    static Listener listener;
    ITarvikMessageDispatcher* d = ITarvikMessageDispatcher::Create(appId.c_str(), &listener, &listener);
    if (!d) {
        Print("CREATE-FAILED");
        return 1;
    }
    // Stored before CREATED is printed, so the first command of the test already finds it.
    dispatcher = d;
    Print("CREATED");
    return Run();
}
