// SPDX-License-Identifier: MIT
// The dispatcher: creation, listeners, sending, event routing, the endpoint
// directory and the application request shortcuts.
#include "TarvikMessageController.h"

#include "CopyOut.h"
#include "GetEndPointsMessage.h"
#include "TarvikMessageCommon.h"

#include <memory>
#include <string>
#include <vector>

namespace brenlo {
namespace tarvik {

namespace impl {

namespace {

using zolt::servicemgr::api4::EventData;
using zolt::servicemgr::api4::IServiceManagerAPI;

// Serialises Create so that two threads cannot build two dispatchers. It is
// recursive because construction may call into the launcher, and a callback
// on this thread may call Create again.
std::recursive_mutex createMutex;

// CopyOut gets the size first and then a callback that fills the buffer, the same pair of size
// function and writer that the message classes offer.
std::string AppIdOf(const api::EndPoint& endPoint) {
    return CopyOut(endPoint.GetAppIdSize(), [&endPoint](char* buffer) { endPoint.GetAppId(buffer); });
}

}  // namespace

// ---------------------------------------------------------------------------
// ListenerList

namespace {

// The snapshot of an empty list: it owns nothing, so that a list starts and
// is cleared without taking memory (the dispatcher clears its lists while it
// is torn down).
ListenerList::Snapshot NoListeners() noexcept {
    // The snapshot is made with shared_ptr's aliasing constructor from an empty owner: no control
    // block is allocated, yet the pointer is not null. Code that holds a list can therefore
    // dereference it without a null check.
    static const std::vector<api::ITarvikMessageListener*> none;
    return ListenerList::Snapshot(ListenerList::Snapshot(), &none);
}

}  // namespace

ListenerList::ListenerList() : list(NoListeners()) {}

// Copy on write: the current vector is copied, extended and swapped in, so a delivery walking an
// older snapshot is not disturbed. Nothing filters duplicates: a listener added twice is stored
// twice and called twice for an event.
void ListenerList::Add(api::ITarvikMessageListener* listener) {
    std::lock_guard<std::mutex> lock(mutex);
    auto next = std::make_shared<std::vector<api::ITarvikMessageListener*>>(*list);
    next->push_back(listener);
    list = std::move(next);
}

// Takes out the first matching entry only and returns false when there is none. With A, B, A
// stored, removing A leaves B, A, and Contains still answers true for A.
bool ListenerList::Remove(api::ITarvikMessageListener* listener) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i] == listener) {
            auto next = std::make_shared<std::vector<api::ITarvikMessageListener*>>(*list);
            // The erase works on the fresh copy. Erasing from *list itself would shift entries
            // under a delivery that is iterating over the same vector.
            next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
            list = std::move(next);
            return true;
        }
    }
    return false;
}

void ListenerList::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list = NoListeners();
}

// Only the shared pointer is copied under the lock. The caller then iterates without the mutex, so
// a listener may call Add or Remove from inside its own callback without deadlock.
ListenerList::Snapshot ListenerList::Get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
}

// Looks at the current list, not at a snapshot, which is how Finished notices a removal made after
// its snapshot was taken.
bool ListenerList::Contains(api::ITarvikMessageListener* listener) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (api::ITarvikMessageListener* entry : *list)
        if (entry == listener) return true;
    return false;
}

// ---------------------------------------------------------------------------
// DeliveryGate

namespace {
// The gates whose passes this thread holds, innermost last.
thread_local std::vector<const DeliveryGate*> t_heldPasses;
}  // namespace

// The parameter hides the member and has been moved from, so the body must go through this->gate.
// The pass shares ownership of the gate, which therefore outlives a dispatcher deleted during the
// delivery.
DeliveryGate::Pass::Pass(std::shared_ptr<DeliveryGate> gate) : gate(std::move(gate)), entered(false) {
    std::lock_guard<std::mutex> lock(this->gate->mutex);
    if (!this->gate->open) return;
    // Recorded before the count is raised: if push_back throws, passes is unchanged and Close does
    // not wait for a pass that nobody will give back.
    t_heldPasses.push_back(this->gate.get());
    ++this->gate->passes;
    entered = true;
}

DeliveryGate::Pass::~Pass() {
    if (!entered) return;
    // Popping the last entry is right only while passes nest on a thread, the last one entered
    // being the first one left. Keep them as local variables, and do not hand one to another
    // thread.
    t_heldPasses.pop_back();
    std::lock_guard<std::mutex> lock(gate->mutex);
    --gate->passes;
    gate->drained.notify_all();
}

bool DeliveryGate::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open;
}

// Shuts the gate and waits until the other threads have left. Passes held by the calling thread
// are not waited for, since a listener may delete the dispatcher from inside its own delivery. For
// example, with two threads delivering and one of them closing, passes is 2 and own is 1; the wait
// ends when the other thread leaves and passes falls to 1.
void DeliveryGate::Close() {
    size_t own = 0;
    for (const DeliveryGate* held : t_heldPasses)
        if (held == this) ++own;
    std::unique_lock<std::mutex> lock(mutex);
    // Closed before the wait begins, so no new pass can be entered while the old ones drain and
    // the count can only fall.
    open = false;
    drained.wait(lock, [&] { return passes == own; });
}

// ---------------------------------------------------------------------------
// ZOLTEventListener

ZOLTEventListener::ZOLTEventListener(ListenerList* messageListeners, ListenerList* errorListeners,
                                     DeliveryGatePtr gate)
    : messageListeners(messageListeners), errorListeners(errorListeners), gate(std::move(gate)) {}

ZOLTEventListener::~ZOLTEventListener() {}

// Turns a launcher event into a typed message and routes it. Endpoint replies are consumed by the
// dispatcher itself, error messages go to the error listeners and all other types to the message
// listeners.
void ZOLTEventListener::Finished(EventData& event) {
    // A listener may delete the dispatcher, and this adapter with it: the walk
    // below keeps what it needs in locals and stops once the gate is closed.
    const DeliveryGatePtr gate = this->gate;
    // While this pass is held, a tear-down on another thread waits in Close, so the lists and the
    // dispatcher used below stay alive.
    const DeliveryGate::Pass pass(gate);
    if (!pass.Entered()) return;

    std::unique_ptr<api::TarvikMessage> message(
        api::MessageUtil::CreateMessageByType(event.type.c_str()));
    // An event whose type yields no message is dropped silently; no listener hears of it.
    if (!message) return;
    api::MessageUtil::SetAppId(*message, event.appId.c_str());
    message->SetData(event.data.c_str());

    const std::string type = CopyOut(message->GetTypeSize(), [&](char* b) { message->GetType(b); });

    if (type == GetEndPointsMessage::TYPE) {
        // The adapter holds no pointer to its dispatcher and asks for the registered one. Instance
        // is null until Create has finished the construction, and a reply arriving before that is
        // dropped.
        TarvikMessageDispatcher* dispatcher = TarvikMessageDispatcher::Instance();
        if (dispatcher == nullptr) return;
        auto* reply = static_cast<GetEndPointsMessage*>(message.get());
        // A reply to a readiness check only sets the ready flag. It leaves the directory and a
        // pending refresh as they are.
        if (reply->GetCheckServiceOnly()) {
            dispatcher->SetDispatcherReady();
        } else {
            const size_t count = reply->GetResultCount();
            std::unique_ptr<api::EndPoint[]> results(new api::EndPoint[count]);
            reply->GetResult(results.get());
            dispatcher->SetEndPoints(reply->GetSourceEndPoint(), count, results.get());
        }
        return;
    }

    ListenerList* const list =
        type == api::ErrorMessage::TYPE ? errorListeners : messageListeners;
    // A listener added during this delivery is not in the snapshot and first hears the next event.
    const ListenerList::Snapshot snapshot = list->Get();
    for (api::ITarvikMessageListener* listener : *snapshot) {
        // This check must come before the list is touched. If the previous OnMessage deleted the
        // dispatcher, list points into a destroyed object, while the local gate and snapshot are
        // still valid.
        if (!gate->IsOpen()) return;
        // A listener removed during this delivery is not called: the
        // application may already have destroyed it.
        if (!list->Contains(listener)) continue;
        listener->OnMessage(*message);
    }
}

// ---------------------------------------------------------------------------
// TarvikMessageDispatcher: life and listeners

const char* const TarvikMessageDispatcher::ZOLT_SERVICE_ID = "com.brenlo.tarvik.Messaging4";

TarvikMessageDispatcher* TarvikMessageDispatcher::s_instance = nullptr;
std::mutex TarvikMessageDispatcher::s_instanceMutex;

// The mutex guards the pointer, not the lifetime of the object behind it. Finished may use the
// result because it holds a pass of the gate.
TarvikMessageDispatcher* TarvikMessageDispatcher::Instance() {
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    return s_instance;
}

void TarvikMessageDispatcher::SetInstance(TarvikMessageDispatcher* dispatcher) {
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    s_instance = dispatcher;
}

TarvikMessageDispatcher::TarvikMessageDispatcher(const char* appId,
                                                 api::ITarvikMessageListener* messageListener,
                                                 api::ITarvikMessageListener* errorListener)
    : client(nullptr),
      eventAdapter(nullptr),
      appId(nullptr),
      endPoints(nullptr),
      endPointCount(0),
      refreshPending(false),
      refreshCallback(nullptr),
      refreshCallbackArgument(nullptr),
      ready(false),
      gate(std::make_shared<DeliveryGate>()) {
    // The destructor does not run for a failed construction. Until this body
    // is through, a failure tears down whatever of the client, the adapter
    // and the application id exists, in the destructor's order.
    struct Unwind {
        TarvikMessageDispatcher* dispatcher;
        ~Unwind() {
            // Runs when the constructor body is left by an exception. On success the pointer has
            // been cleared and nothing happens.
            if (dispatcher != nullptr) dispatcher->TearDown();
        }
    } unwind{this};
    // The client must exist before the first listener is added: adding one sets up the event
    // adapter, and that set-up is tried once, so a null client at that moment would leave it
    // unregistered.
    client = IServiceManagerAPI::Create();
    const bool given = appId != nullptr && appId[0] != '\0';
    // Set before the listeners are added, because events may arrive from then on and a listener
    // that answers through Send needs the id. Null and empty ids both become UNKNOWN_APP_ID.
    this->appId = Duplicate(given ? appId : keywords::UNKNOWN_APP_ID).release();
    if (messageListener != nullptr) AddListener(messageListener, messageListeners);
    if (errorListener != nullptr) AddListener(errorListener, errorListeners);
    unwind.dispatcher = nullptr;
}

TarvikMessageDispatcher::~TarvikMessageDispatcher() { TearDown(); }

// Serves the destructor and a failed construction alike, so each step must accept a member that
// was not set yet. The order matters: deliveries stop first, then the client that knows the
// adapter goes, then the adapter, then the lists it points to are cleared.
void TarvikMessageDispatcher::TearDown() noexcept {
    // No delivery on another thread touches this object from here on.
    gate->Close();
    // Deleting the client terminates the launcher: no callback runs after it.
    if (client != nullptr) {
        delete client;
        client = nullptr;
    }
    if (eventAdapter != nullptr) {
        delete eventAdapter;
        eventAdapter = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        delete[] endPoints;
        endPoints = nullptr;
        endPointCount = 0;
    }
    messageListeners.Clear();
    errorListeners.Clear();
    {
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        // Compared first, because a dispatcher whose construction failed was not registered and
        // must not clear the entry of another one.
        if (s_instance == this) s_instance = nullptr;
    }
    delete[] appId;
    appId = nullptr;
}

// Creates and registers the event adapter on first need; later calls return at once. Called for
// each added listener and before each endpoint request.
void TarvikMessageDispatcher::SetUpZOLTListener() {
    ZOLTEventListener* adapter = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (eventAdapter != nullptr) return;
        // Stored before registering, so the set-up is tried only once.
        eventAdapter = new ZOLTEventListener(&messageListeners, &errorListeners, gate);
        adapter = eventAdapter;
    }
    if (client == nullptr) return;
    // Called with stateMutex released: an endpoint reply delivered inside this call takes the same
    // mutex in SetEndPoints or SetDispatcherReady and would deadlock.
    client->RegisterForEvents(std::string(ZOLT_SERVICE_ID), adapter);
}

void TarvikMessageDispatcher::AddListener(api::ITarvikMessageListener* listener,
                                          ListenerList& list) {
    list.Add(listener);
    SetUpZOLTListener();
}

void TarvikMessageDispatcher::RemoveListener(api::ITarvikMessageListener* listener,
                                             ListenerList& list) {
    // The adapter stays registered even when the last listener is gone, since endpoint replies
    // still arrive through it.
    list.Remove(listener);
}

void TarvikMessageDispatcher::AddMessageListener(api::ITarvikMessageListener* listener) {
    if (listener != nullptr) AddListener(listener, messageListeners);
}

void TarvikMessageDispatcher::RemoveMessageListener(api::ITarvikMessageListener* listener) {
    RemoveListener(listener, messageListeners);
}

void TarvikMessageDispatcher::AddErrorListener(api::ITarvikMessageListener* listener) {
    if (listener != nullptr) AddListener(listener, errorListeners);
}

void TarvikMessageDispatcher::RemoveErrorListener(api::ITarvikMessageListener* listener) {
    RemoveListener(listener, errorListeners);
}

// Packs type, data, scope and application id into one event. Without a client the message is
// dropped, and the caller is not told.
void TarvikMessageDispatcher::Send(const api::TarvikMessage& message) const {
    if (client == nullptr) return;
    EventData event;
    // Both are handed on as C strings: a text shorter than its size promised
    // still ends at its own NUL.
    event.type = CopyOut(message.GetTypeSize(), [&message](char* buffer) { message.GetType(buffer); });
    event.data = CopyOut(message.GetDataSize(), [&message](char* buffer) { message.GetData(buffer); });
    event.scope = message.GetScope();
    event.appId = appId;
    // The event may be answered, and this dispatcher deleted, inside the
    // call: nothing after it touches the object.
    client->DispatchEvent(std::string(ZOLT_SERVICE_ID), event);
}

// ---------------------------------------------------------------------------
// Endpoint directory and refresh

void TarvikMessageDispatcher::RefreshEndPoints(void (*callback)(void*), void* argument,
                                               bool checkServiceOnly) {
    // A readiness check goes out even while a refresh is pending.
    if (!checkServiceOnly && IsRefreshPending()) return;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!checkServiceOnly) {
            // Test and set together, so two threads cannot both start a refresh.
            if (refreshPending) return;
            refreshPending = true;
        }
        refreshCallback = callback;
        refreshCallbackArgument = argument;
    }
    // The adapter must be registered before the request goes out, or the reply would have no
    // receiver. The lock is released by now, so a reply delivered inside Send can take it.
    SetUpZOLTListener();
    GetEndPointsMessage request;
    if (checkServiceOnly) request.SetCheckServiceOnly();
    Send(request);
}

bool TarvikMessageDispatcher::IsRefreshPending() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return refreshPending;
}

// Asks the service only while the flag is unset. If the reply arrives inside the request, this
// call already returns true; otherwise it returns false and a later call finds the flag. Once set,
// the flag stays set.
bool TarvikMessageDispatcher::IsDispatcherReady() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (ready) return true;
    }
    // A copy of the shared pointer, so the gate can still be asked after the request even if this
    // object has been deleted.
    const DeliveryGatePtr gate = this->gate;
    RefreshEndPoints(nullptr, nullptr, true);
    // Deleted while the request was out (by a listener): there is no flag.
    if (!gate->IsOpen()) return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    return ready;
}

// Ends a refresh: installs the new directory, clears the pending flag and then tells whoever asked
// for it.
void TarvikMessageDispatcher::SetEndPoints(api::EndPoint source, size_t count,
                                           api::EndPoint* endpoints) {
    // Build the new directory before taking the lock; swap it in whole.
    api::EndPoint* fresh = nullptr;
    TarvikMessageCommon::SetEndPoints(endpoints, count, &fresh);
    // The count follows the array: when no array was built it is 0, whatever was passed in, so the
    // loops over the directory do not index a null pointer.
    const size_t freshCount = fresh != nullptr ? count : 0;
    api::EndPoint* old = nullptr;
    void (*callback)(void*) = nullptr;
    void* argument = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        selfEndPoint = source;
        old = endPoints;
        endPoints = fresh;
        endPointCount = freshCount;
        callback = refreshCallback;
        argument = refreshCallbackArgument;
        // Taken out under the lock, so the callback runs once for its refresh and a later reply
        // does not call it again.
        refreshCallback = nullptr;
        refreshCallbackArgument = nullptr;
        refreshPending = false;
    }
    delete[] old;
    // Comes last and outside the lock. The callback can read the new directory or start another
    // refresh, both of which take stateMutex, and nothing here touches the object after it
    // returns.
    if (callback != nullptr) callback(argument);
}

void TarvikMessageDispatcher::SetDispatcherReady() {
    std::lock_guard<std::mutex> lock(stateMutex);
    ready = true;
}

// Runs fn under stateMutex, unless a refresh is pending; then fn is not run and the result is
// false. The mutex is not recursive, so fn must not call a method that locks it, such as
// IsRefreshPending.
template <typename Fn>
bool TarvikMessageDispatcher::WithDirectory(Fn fn) const {
    if (IsRefreshPending()) return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    // A refresh may have started since the check above.
    if (refreshPending) return false;
    fn();
    return true;
}

// Reports 0 while a refresh is pending, just as for an empty directory.
size_t TarvikMessageDispatcher::GetEndPointsCount() const {
    size_t count = 0;
    WithDirectory([&] { count = endPointCount; });
    return count;
}

// The buffer needs room for the whole directory, as counted by GetEndPointsCount. While a refresh
// is pending it is left untouched.
void TarvikMessageDispatcher::GetEndPoints(api::EndPoint* out) const {
    WithDirectory([&] { TarvikMessageCommon::GetEndPoints(out, endPoints, endPointCount); });
}

api::EndPoint TarvikMessageDispatcher::GetEndPointByIndex(size_t index) {
    api::EndPoint result;
    WithDirectory([&] {
        // An index past the end, or a pending refresh, yields a default endpoint instead of an
        // error.
        if (index < endPointCount) result = endPoints[index];
    });
    return result;
}

api::EndPoint TarvikMessageDispatcher::GetSelfEndPoint() {
    api::EndPoint result;
    WithDirectory([&] { result = selfEndPoint; });
    return result;
}

// Counts the endpoints whose application id satisfies match and, when out is given, copies them
// there without gaps. With ids A, B, A and a match on A, out[0] gets entry 0, out[1] gets entry 2
// and the result is 2. Counting and copying share this walk, so they select by the same rule.
template <typename Match>
size_t TarvikMessageDispatcher::Matching(Match match, api::EndPoint* out) const {
    size_t found = 0;
    WithDirectory([&] {
        for (size_t i = 0; i < endPointCount; ++i) {
            if (!match(AppIdOf(endPoints[i]))) continue;
            if (out != nullptr) out[found] = endPoints[i];
            ++found;
        }
    });
    return found;
}

size_t TarvikMessageDispatcher::GetEndPointsByAppIdCount(const char* id) const {
    // Checked first because comparing a std::string with a null pointer is undefined.
    if (id == nullptr) return 0;
    return Matching([id](const std::string& appId) { return appId == id; }, nullptr);
}

// Matches the whole id, case included. The buffer needs room for as many entries as
// GetEndPointsByAppIdCount reports.
void TarvikMessageDispatcher::GetEndPointsByAppId(const char* id, api::EndPoint* out) const {
    if (id == nullptr || out == nullptr) return;
    Matching([id](const std::string& appId) { return appId == id; }, out);
}

size_t TarvikMessageDispatcher::GetEndPointsBySpecifierCount(const char* specifier) const {
    if (specifier == nullptr) return 0;
    // Both sides are reduced to a name before they are compared: the specifier once, here and
    // outside the lock, and each application id inside the walk.
    const std::string name = TarvikMessageCommon::GetSpecifierName(specifier);
    return Matching(
        [&name](const std::string& appId) { return TarvikMessageCommon::AppIdToSpecifier(appId) == name; },
        nullptr);
}

void TarvikMessageDispatcher::GetEndPointsBySpecifier(const char* specifier,
                                                      api::EndPoint* out) const {
    if (specifier == nullptr || out == nullptr) return;
    const std::string name = TarvikMessageCommon::GetSpecifierName(specifier);
    Matching(
        [&name](const std::string& appId) { return TarvikMessageCommon::AppIdToSpecifier(appId) == name; },
        out);
}

// ---------------------------------------------------------------------------
// Application request shortcuts

void TarvikMessageDispatcher::GetTargetSpecifiers() const {
    // Like the shortcuts below, this only sends a request. A reply comes back as an event through
    // Finished and goes to the listeners, so one should be added beforehand.
    api::GetTargetSpecifiersMessage request;
    Send(request);
}

void TarvikMessageDispatcher::LaunchApp(const char* specifier, bool focus,
                                        const char* cmdLine) const {
    api::LaunchAppMessage request;
    request.SetTargetSpecifier(specifier);
    request.SetFocus(focus);
    request.SetCmdLine(cmdLine);
    Send(request);
}

void TarvikMessageDispatcher::IsAppInstalled(const char* specifier) const {
    api::IsAppInstalledMessage request;
    request.SetTargetSpecifier(specifier);
    Send(request);
}

void TarvikMessageDispatcher::IsAppRunning(const char* specifier) const {
    api::IsAppRunningMessage request;
    request.SetTargetSpecifier(specifier);
    Send(request);
}

void TarvikMessageDispatcher::GetAppPath(const char* specifier) const {
    api::GetAppPathMessage request;
    request.SetTargetSpecifier(specifier);
    Send(request);
}

}  // namespace impl

// ---------------------------------------------------------------------------
// Creation

namespace api {

ITarvikMessageDispatcher* ITarvikMessageDispatcher::Create(const char* appId,
                                                           ITarvikMessageListener* messageListener,
                                                           ITarvikMessageListener* errorListener) {
    std::lock_guard<std::recursive_mutex> lock(impl::createMutex);
    // There is one dispatcher at a time: a further call gets the existing one, and its own
    // application id and listeners are not used.
    if (impl::TarvikMessageDispatcher* existing = impl::TarvikMessageDispatcher::Instance())
        return existing;
    impl::TarvikMessageDispatcher* dispatcher = nullptr;
    try {
        dispatcher = new impl::TarvikMessageDispatcher(appId, messageListener, errorListener);
    } catch (...) {
        // An exception does not cross the interface; the caller sees null. The constructor has
        // already torn down what it had built.
        return nullptr;
    }
    // Registered only after construction is complete, so Instance does not hand out a half-built
    // dispatcher.
    impl::TarvikMessageDispatcher::SetInstance(dispatcher);
    return dispatcher;
}

}  // namespace api

}  // namespace tarvik
}  // namespace brenlo
