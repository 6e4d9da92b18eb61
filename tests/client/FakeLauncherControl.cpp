// SPDX-License-Identifier: MIT
// State of the fake launcher: recorded calls, registrations, the records it
// handed out, and its delivery thread. Kept apart from the exported launcher
// functions so that it outlives every load and unload of the fake.
#include "FakeLauncherControl.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace fake {

namespace {

// Keeps one State behind one mutex and serves both the tests and the exported launcher functions
// from it. Launcher calls are recorded and may hand out statuses or updates; the Free functions
// look a record up again and count a miss as a bad free. Deliver hands out events to the
// registered callbacks, on a test's thread or on the one in ThreadMain, which takes posted events
// from the queue. Callbacks, the dispatch hook and joins run with the mutex released, because the
// other side may need it.
struct Registration {
    std::uint64_t id;
    EventCallbackControl_ control;
};

// A delivered record with the texts its pointers refer to.
struct OwnedEvent {
    // Points into texts below, so both must live and die together; the object is held by
    // unique_ptr and keeps its address.
    EventData_ record{};
    Event texts;
};

struct State {
    std::mutex mutex;
    // Shared by every wait in this file, each with its own condition, hence notify_all rather than
    // notify_one.
    std::condition_variable changed;

    std::vector<Call> calls;
    std::vector<Registration> registrations;
    // Not restarted by Reset, so an id in a snapshot taken by Deliver cannot match a later
    // registration.
    std::uint64_t nextRegistration = 1;
    std::map<std::string, std::pair<std::int32_t, Text>> statuses;
    std::int32_t updateCode = 0;
    Text updateFirst;
    Text updateSecond;
    DispatchHook hook;

    // Records handed out: statuses by the serial the fake writes into their
    // auxCode (the caller never reads it), updates by address, events by
    // their own address.
    std::int32_t nextSerial = 1;
    // A status without text has an entry too, with a null pointer, so it still counts as
    // outstanding until it is freed.
    std::map<std::int32_t, char*> statusTexts;
    std::map<const void*, std::pair<char*, char*>> updates;
    std::map<const void*, std::unique_ptr<OwnedEvent>> events;
    std::size_t badFrees = 0;

    std::string variant;
    std::size_t loads = 0;
    std::size_t unloads = 0;

    std::thread thread;
    std::thread finished;  // a thread that was told to stop from inside its own callback
    // Set by StartThread before the thread exists and cleared by ThreadMain as it leaves, so it
    // may be false while the thread still waits to be joined.
    bool threadRunning = false;
    bool stopping = false;
    // True from taking an event off the queue until its callbacks are counted; an empty queue
    // alone does not mean idle.
    bool threadBusy = false;
    std::deque<Event> queue;
    std::size_t delivered = 0;
    std::size_t callbacksRunning = 0;
};

// Never destroyed: a test may end with a record or a thread outstanding, and
// the fake may still be unloaded after static destruction began.
State& S() {
    static State* const state = new State;
    return *state;
}

// Lets Terminate2 leave out the callbacks it was itself called from, which cannot end before it
// returns.
thread_local std::size_t t_callbacks = 0;  // callbacks running on this thread

Text TextOf(const char* text) { return text != nullptr ? Text(text) : std::nullopt; }

// strdup allocates with malloc, so these copies are released with std::free, not delete.
char* Duplicate(const Text& text) { return text ? ::strdup(text->c_str()) : nullptr; }

const char* PointerOf(const Text& text) { return text ? text->c_str() : nullptr; }

// Compares raw bytes, so any padding in the record must be zero as well.
bool IsZero(const void* record, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Caller holds the lock.
void FillStatus(State& s, const std::string& function, Status_* status) {
    const auto found = s.statuses.find(function);
    status->code = found != s.statuses.end() ? found->second.first : 0;
    status->text = found != s.statuses.end() ? Duplicate(found->second.second) : nullptr;
    // The serial identifies the status, not its address: a status returned by value is copied, and
    // the caller may free it from another place.
    status->auxCode = s.nextSerial++;
    s.statusTexts[status->auxCode] = status->text;
}

// Caller holds the lock.
void Record(State& s, Call call) { s.calls.push_back(std::move(call)); }

// Tells the thread to stop and hands it out (with one that stopped itself
// earlier), so that the caller joins them without the lock. Caller holds it.
void StopThread(State& s, std::thread& current, std::thread& finished) {
    // Set under the lock, so ThreadMain cannot miss it between testing its condition and going to
    // sleep.
    s.stopping = true;
    s.queue.clear();
    s.changed.notify_all();
    current = std::move(s.thread);
    finished = std::move(s.finished);
}

void ReleaseAll(State& s) {
    // Frees only the texts; the status records themselves are the caller's memory. A null text is
    // fine for std::free.
    for (auto& entry : s.statusTexts) std::free(entry.second);
    s.statusTexts.clear();
    for (auto& entry : s.updates) {
        std::free(entry.second.first);
        std::free(entry.second.second);
    }
    s.updates.clear();
    s.events.clear();
}

void ThreadMain() {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (true) {
        s.changed.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        // Stopping wins over queued events.
        if (s.stopping) break;
        Event event = std::move(s.queue.front());
        s.queue.pop_front();
        s.threadBusy = true;
        // Deliver locks the same non-recursive mutex, and a callback may call back into the fake,
        // so the lock must be open here.
        lock.unlock();
        const std::size_t count = Deliver(event);
        lock.lock();
        // Count and busy flag change under one lock, so a test that returns from WaitIdle reads a
        // complete Delivered.
        s.delivered += count;
        s.threadBusy = false;
        s.changed.notify_all();
    }
    s.threadBusy = false;
    s.threadRunning = false;
    s.changed.notify_all();
}

}  // namespace

// Works in two steps: stop and join first, clear afterwards. The thread needs the mutex to finish,
// so joining under the lock would deadlock.
void Reset() {
    State& s = S();
    std::thread current;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        StopThread(s, current, finished);
    }
    if (current.joinable()) current.join();
    if (finished.joinable()) finished.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    ReleaseAll(s);
    s.calls.clear();
    s.registrations.clear();
    s.statuses.clear();
    s.updateCode = 0;
    s.updateFirst.reset();
    s.updateSecond.reset();
    s.hook = nullptr;
    s.badFrees = 0;
    s.variant.clear();
    s.loads = 0;
    s.unloads = 0;
    // Only after the join; cleared earlier, the old thread could miss the request and keep
    // waiting.
    s.stopping = false;
    s.threadRunning = false;
    s.delivered = 0;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().calls;
}

std::vector<Call> Calls(const std::string& function) {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<Call> result;
    for (const Call& call : S().calls)
        if (call.function == function) result.push_back(call);
    return result;
}

std::size_t Count(const std::string& function) { return Calls(function).size(); }

std::size_t Outstanding() {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Adds up all three kinds: one status with a null text and one event not yet freed give 2.
    return S().statusTexts.size() + S().updates.size() + S().events.size();
}

std::size_t BadFrees() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().badFrees;
}

std::string LoadedVariant() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().variant;
}

std::size_t Loads() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().loads;
}

std::size_t Unloads() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().unloads;
}

std::size_t Registrations() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().registrations.size();
}

void SetStatus(const std::string& function, std::int32_t code, Text text) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Replaces an earlier setting for the function; statuses already handed out keep their own
    // copy of the text.
    S().statuses[function] = {code, std::move(text)};
}

void SetUpdate(std::int32_t code, Text firstText, Text secondText) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().updateCode = code;
    S().updateFirst = std::move(firstText);
    S().updateSecond = std::move(secondText);
}

void SetDispatchHook(DispatchHook hook) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hook = std::move(hook);
}

std::size_t Deliver(const Event& event) {
    State& s = S();
    std::vector<Registration> registrations;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Works on a copy, since callbacks may register or terminate while the loop runs. A
        // registration added meanwhile does not get this event.
        registrations = s.registrations;
    }
    std::size_t count = 0;
    for (const Registration& registration : registrations) {
        EventData_* record = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Ended by Terminate2 meanwhile: no callback after that.
            bool live = false;
            for (const Registration& current : s.registrations)
                if (current.id == registration.id) live = true;
            // This check and the increment of callbacksRunning share one lock. Terminate2
            // therefore either removes the registration first, and the callback is skipped, or
            // sees it counted and waits for it.
            if (!live) continue;
            auto owned = std::make_unique<OwnedEvent>();
            // The record points into this copy, not into the caller's event, because the receiver
            // may keep the record after Deliver has returned.
            owned->texts = event;
            owned->record.type = PointerOf(owned->texts.type);
            owned->record.scope = event.scope;
            owned->record.appId = PointerOf(owned->texts.appId);
            owned->record.auxText = PointerOf(owned->texts.auxText);
            owned->record.data = PointerOf(owned->texts.data);
            owned->record.auxCode = event.auxCode;
            owned->record.auxText2 = PointerOf(owned->texts.auxText2);
            owned->record.failure = event.failure;
            record = &owned->record;
            // Moving the unique_ptr leaves the OwnedEvent where it is, so record stays valid until
            // FreeEventData or Reset erases the entry.
            s.events[record] = std::move(owned);
            ++s.callbacksRunning;
            ++t_callbacks;
        }
        // A real launcher catches what its callback throws; so does the fake.
        try {
            registration.control.callback(registration.control.context, *record);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.callbacksRunning;
            --t_callbacks;
            s.changed.notify_all();
        }
        // A callback that threw counts too. With two registrations, if the first callback calls
        // Terminate2, the second is no longer live and the result is 1.
        ++count;
    }
    return count;
}

void StartThread() {
    State& s = S();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.threadRunning) return;
        finished = std::move(s.finished);
    }
    // Joins a thread that ended itself through Terminate2, before a new one starts; done without
    // the lock, which that thread may still hold.
    if (finished.joinable()) finished.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again because the lock was released for the join and another caller may have started
    // a thread.
    if (s.thread.joinable()) return;
    s.stopping = false;
    s.threadRunning = true;
    // The new thread blocks on the mutex until this function returns, so it sees the flags set
    // above.
    s.thread = std::thread(ThreadMain);
}

void Post(const Event& event) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Without a running thread the event waits for StartThread, unless Reset or a Terminate2 that
    // stops a thread clears the queue first.
    S().queue.push_back(event);
    S().changed.notify_all();
}

bool WaitIdle(std::chrono::milliseconds deadline) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, deadline, [&] {
        // Events queued while no thread runs do not count as work, otherwise the wait could only
        // time out. False means the deadline passed.
        return (s.queue.empty() || !s.threadRunning) && !s.threadBusy;
    });
}

bool WaitThreadEnded(std::chrono::milliseconds deadline) {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Also true at once when no thread was ever started.
    return s.changed.wait_for(lock, deadline, [&] { return !s.threadRunning; });
}

bool ThreadRunning() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().threadRunning;
}

std::size_t Delivered() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().delivered;
}

std::size_t CallbacksRunning() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().callbacksRunning;
}

namespace impl {

void Loaded(const char* variant) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().variant = variant;
    ++S().loads;
}

void Unloaded(const char*) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().variant.clear();
    ++S().unloads;
}

void RegisterForEvents(const char* eventName, EventCallbackControl_ control, Status_* status) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = "RegisterForEvents";
    call.texts = {TextOf(eventName)};
    call.callback = control.callback;
    call.context = control.context;
    call.record = status;
    // Must be read before FillStatus writes into the record.
    call.zeroed = IsZero(status, sizeof *status);
    Record(s, std::move(call));
    // Each call adds a registration, even for the same callback and whatever code SetStatus chose.
    // The event name is recorded but does not filter deliveries.
    s.registrations.push_back({s.nextRegistration++, control});
    FillStatus(s, "RegisterForEvents", status);
}

void DispatchEvent(const char* eventName, EventData_* event, Status_* status) {
    State& s = S();
    Call call;
    call.function = "DispatchEvent";
    call.texts = {TextOf(eventName)};
    call.event.type = TextOf(event->type);
    call.event.scope = event->scope;
    call.event.appId = TextOf(event->appId);
    call.event.auxText = TextOf(event->auxText);
    call.event.data = TextOf(event->data);
    call.event.auxCode = event->auxCode;
    call.event.auxText2 = TextOf(event->auxText2);
    call.event.failure = event->failure;
    call.record = status;
    call.zeroed = IsZero(status, sizeof *status);
    DispatchHook hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Recorded as a copy, because the hook below still needs the call.
        Record(s, call);
        FillStatus(s, "DispatchEvent", status);
        hook = s.hook;
    }
    // The status is filled by now, and no lock is held, so the hook can call Deliver and have the
    // answer arrive before DispatchEvent returns.
    if (hook) hook(call);
}

void CheckForUpdates(const char* first, const char* second, const char* third,
                     UpdateExtensionsData_* result) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = "CheckForUpdates";
    call.texts = {TextOf(first), TextOf(second), TextOf(third)};
    call.record = result;
    call.zeroed = IsZero(result, sizeof *result);
    Record(s, std::move(call));
    result->firstText = Duplicate(s.updateFirst);
    result->code = s.updateCode;
    result->secondText = Duplicate(s.updateSecond);
    // Keyed by the address of the caller's record, so it must be freed from the same place, unlike
    // a status.
    s.updates[result] = {result->firstText, result->secondText};
}

Status_ ReturnStatus(const char* function, const char* const* texts, std::size_t count,
                     bool flag) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = function;
    for (std::size_t i = 0; i < count; ++i) call.texts.push_back(TextOf(texts[i]));
    call.flag = flag;
    Record(s, std::move(call));
    Status_ status{};
    // The serial travels inside the returned value, which lets FreeStatusData recognise the
    // caller's copy.
    FillStatus(s, function, &status);
    return status;
}

void FreeEventData(void* record) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = "FreeEventData";
    call.record = record;
    Record(s, std::move(call));
    // Erasing destroys the record and its texts, so the receiver must not read them afterwards. A
    // null or unknown address erases nothing and counts as a bad free.
    if (s.events.erase(record) == 0) ++s.badFrees;
}

void FreeStatusData(void* record) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = "FreeStatusData";
    call.record = record;
    Record(s, std::move(call));
    const auto found =
        record != nullptr ? s.statusTexts.find(static_cast<Status_*>(record)->auxCode)
                          : s.statusTexts.end();
    if (found == s.statusTexts.end()) {
        ++s.badFrees;
        return;
    }
    // Frees the pointer kept in the map, whatever the caller's record holds now. Erasing the
    // serial makes a second free of the same status a bad one.
    std::free(found->second);
    s.statusTexts.erase(found);
}

void FreeUpdateExtensionsData(void* record) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    Call call;
    call.function = "FreeUpdateExtensionsData";
    call.record = record;
    Record(s, std::move(call));
    const auto found = s.updates.find(record);
    if (found == s.updates.end()) {
        ++s.badFrees;
        return;
    }
    std::free(found->second.first);
    std::free(found->second.second);
    s.updates.erase(found);
}

// Ends every registration and stops the thread; returns once no callback
// runs on another thread. From inside a callback of the delivery thread it
// cannot join that thread: the thread ends by itself once the callback
// returns, and the next Reset or StartThread joins it.
void Terminate2() {
    State& s = S();
    std::thread current;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Call call;
        call.function = "Terminate2";
        Record(s, std::move(call));
        // Comes before the waiting, so that a Deliver in progress starts no further callbacks.
        s.registrations.clear();
        if (s.thread.joinable() && s.thread.get_id() == std::this_thread::get_id()) {
            s.stopping = true;
            s.queue.clear();
            s.changed.notify_all();
            // Moved aside so that s.thread is empty and a later StartThread can fill it again.
            s.finished = std::move(s.thread);
        } else if (s.thread.joinable()) {
            StopThread(s, current, finished);
        }
    }
    if (current.joinable()) current.join();
    if (finished.joinable()) finished.join();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waits for callbacks on other threads only. Called inside one callback while another thread
    // runs a second, the counts are 2 and 1, and it returns once the first drops to 1.
    s.changed.wait(lock, [&] { return s.callbacksRunning == t_callbacks; });
}

}  // namespace impl

}  // namespace fake
