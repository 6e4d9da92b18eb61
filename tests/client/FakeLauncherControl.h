// SPDX-License-Identifier: MIT
// Control of the fake launcher library used by the client tests.
//
// The fake launcher itself (FakeLauncher.cpp) only exports the launcher's
// twelve functions; all of its state, and its delivery thread, live in this
// small shared library, which the test executable links as well. The
// launcher can thus be loaded, unloaded and replaced by the client while the
// test keeps one view of every call it received.
#ifndef TARVIK_TESTS_FAKE_LAUNCHER_CONTROL_H
#define TARVIK_TESTS_FAKE_LAUNCHER_CONTROL_H

#include "BoundaryTypes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#define FAKE_API __attribute__((visibility("default")))

namespace fake {

using Text = std::optional<std::string>;  // nullopt stands for a null pointer

// One event record, as given to DispatchEvent or to be delivered.
struct Event {
    Text type;
    std::int32_t scope = 0;
    Text appId;
    Text auxText;
    Text data;
    std::int32_t auxCode = 0;
    Text auxText2;
    std::int32_t failure = 0;
};

// One call into the launcher, with copies of its arguments.
struct Call {
    std::string function;
    std::vector<Text> texts;            // the text arguments in order (event name first)
    bool flag = false;                  // QISConnect's flag
    Event event;                        // DispatchEvent's record
    EventCallback_ callback = nullptr;  // RegisterForEvents' control
    void* context = nullptr;
    const void* record = nullptr;  // status/update/event record address given
    bool zeroed = false;           // the caller's status/update record arrived zero-filled
};

// Stops the thread, releases records never given back, forgets calls,
// registrations and settings. No callback may be running.
FAKE_API void Reset();
FAKE_API std::vector<Call> Calls();
FAKE_API std::vector<Call> Calls(const std::string& function);
FAKE_API std::size_t Count(const std::string& function);
// Records handed out and not yet given back to the matching Free function.
FAKE_API std::size_t Outstanding();
// Free calls with a record the fake never handed out or already got back.
FAKE_API std::size_t BadFrees();
// Which build of the fake was loaded last ("" when none), and how often a
// fake was loaded and unloaded since the last Reset.
FAKE_API std::string LoadedVariant();
FAKE_API std::size_t Loads();
FAKE_API std::size_t Unloads();
// Registrations that Terminate2 has not ended yet.
FAKE_API std::size_t Registrations();

// Values for the status of a function (by pointer or by value). Unset: code
// 0 and a null text.
FAKE_API void SetStatus(const std::string& function, std::int32_t code, Text text);
FAKE_API void SetUpdate(std::int32_t code, Text firstText, Text secondText);

// Runs inside DispatchEvent, after the call was recorded and with no lock
// held; it may call Deliver to answer synchronously, or Post.
using DispatchHook = std::function<void(const Call&)>;
FAKE_API void SetDispatchHook(DispatchHook hook);

// Calls every registered callback with a fresh record of the event, on this
// thread. Returns the number of callbacks called.
FAKE_API std::size_t Deliver(const Event& event);

// A delivery thread of the fake's own; Post queues an event for it. The
// thread ends at Terminate2 (joined, or by itself after the callback returns
// when Terminate2 is called from inside one of its callbacks) or at Reset.
FAKE_API void StartThread();
FAKE_API void Post(const Event& event);
// True once the queue is empty and no callback of the thread runs.
FAKE_API bool WaitIdle(std::chrono::milliseconds deadline);
// True once the delivery thread has ended.
FAKE_API bool WaitThreadEnded(std::chrono::milliseconds deadline);
FAKE_API bool ThreadRunning();
FAKE_API std::size_t Delivered();  // callbacks run by the thread
// Callbacks running right now, on any thread.
FAKE_API std::size_t CallbacksRunning();

// Used by the exported launcher functions of FakeLauncher.cpp, which stay
// plain forwarders: no template or inline static there, so that nothing keeps
// the loader from really unloading the fake.
namespace impl {
FAKE_API void Loaded(const char* variant);
FAKE_API void Unloaded(const char* variant);
FAKE_API void RegisterForEvents(const char* eventName, EventCallbackControl_ control,
                                Status_* status);
FAKE_API void DispatchEvent(const char* eventName, EventData_* event, Status_* status);
FAKE_API void CheckForUpdates(const char* first, const char* second, const char* third,
                              UpdateExtensionsData_* result);
// The identity functions: texts[0..count) are their text arguments.
FAKE_API Status_ ReturnStatus(const char* function, const char* const* texts, std::size_t count,
                              bool flag);
FAKE_API void FreeEventData(void* record);
FAKE_API void FreeStatusData(void* record);
FAKE_API void FreeUpdateExtensionsData(void* record);
FAKE_API void Terminate2();
}  // namespace impl

}  // namespace fake

#endif  // TARVIK_TESTS_FAKE_LAUNCHER_CONTROL_H
