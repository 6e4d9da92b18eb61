// SPDX-License-Identifier: MIT
#include "Launcher.h"

#include "BusProtocol.h"
#include "Memfd.h"
#include "RuntimeDir.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

namespace tarvik {
namespace launcher {

namespace {

// What an epoll event is about: the low bits of its key.
enum Tag : uintptr_t {
    TAG_WAKE = 1,
    TAG_BUS = 2,
    TAG_LISTENER = 3,
    TAG_CONNECTION = 4,
    TAG_PEER = 5,
    TAG_HOLD = 6,
};
// Three bits: the objects are at least 8-byte aligned, so their addresses
// leave them free.
constexpr uintptr_t TAG_MASK = 7;
// Events taken from epoll in one turn; more simply wait for the next.
constexpr int EVENTS_PER_TURN = 64;
// While shutting down, how often the loop looks again at what is still
// waiting for the service, and at receivers still reading.
constexpr int SHUTDOWN_SERVICE_POLL_MS = 50;
constexpr int SHUTDOWN_DRAIN_POLL_MS = 20;

// A null pointer gives the bare tag, which is how the wake descriptor, the timer and the bus are
// named. An object at 0x1040 with TAG_PEER becomes 0x1045; Turn splits it again: 0x1045 & 7 is 5,
// and clearing those bits gives back 0x1040.
uint64_t Key(const void* p, Tag tag) { return reinterpret_cast<uintptr_t>(p) | tag; }

const char* const TERMINATED = "the launcher was terminated";
// A lost bus is looked for again no more often than this.
constexpr auto RECONNECT_INTERVAL = std::chrono::seconds(1);

// Set at the start of the thread function in Start. It belongs to the thread, not to one launcher,
// so OnIoThread tells whether the caller is some launcher's I/O thread.
thread_local bool t_ioThread = false;
// When this thread last sent an event.
thread_local Clock::time_point t_lastSend;

// I/O threads left to end by themselves (Terminate2 from a callback), of
// every launcher of this process. Never destroyed: such a thread may still
// be ending while the process exits.
std::mutex& DetachedMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& DetachedCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
// Guarded by DetachedMutex. Stop raises it before detaching, and the thread lowers it after giving
// up its reference to the launcher.
int g_detached = 0;

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }
// A null text becomes an empty one. The result points into the caller's memory, so that memory
// must outlive its use.
protocol::Text Text(const char* text) { return {text ? text : "", Length(text)}; }

// Tries to change the entry first and adds it on ENOENT, so callers need not know whether the
// descriptor is already in the set. Zero events keep it there without asking for input, though
// epoll still reports errors and hang-ups.
void EpollControl(int epollFd, int fd, uint32_t events, uint64_t key, bool remove) {
    if (remove) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    if (epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &e) < 0 && errno == ENOENT)
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &e);
}

}  // namespace

const char* ErrorCodeFor(int32_t status) {
    switch (status) {
    case STATUS_NO_BUS: return keywords::BUS_UNAVAILABLE_ERROR;
    case STATUS_NO_SERVICE: return keywords::SERVICE_UNAVAILABLE_ERROR;
    case STATUS_TOO_LARGE: return keywords::MESSAGE_TOO_LARGE_ERROR;
    case STATUS_REFUSED: return keywords::MESSAGE_REFUSED_ERROR;
    default: return keywords::SEND_FAILED_ERROR;
    }
}

// ---- life ----

std::shared_ptr<Launcher> Launcher::Start(Result& error) {
    // Open runs on the caller's thread before the I/O thread exists, so its failures return
    // directly and Run finds everything set up. On an early return the last reference goes, and
    // the destructor closes what had been opened.
    std::shared_ptr<Launcher> self(new Launcher);
    error = self->Open();
    if (error.code != STATUS_OK) return nullptr;

    // Our thread takes no signal meant for the application.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so everything is blocked just for the
    // creation; the caller's own mask is put back both on success and in the catch.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        // The thread's own reference keeps the launcher alive while the loop runs, even if the
        // application lets go of its last one. The lambda is mutable because keep is reset inside
        // it.
        self->thread_ = std::thread([keep = self]() mutable {
            t_ioThread = true;
            keep->Run();
            bool detached;
            {
                // Copied out now, because the launcher may be gone after the reset below.
                std::lock_guard<std::mutex> lock(keep->stopMutex_);
                detached = keep->detached_;
            }
            // Given up before the count goes down, so that WaitForDetachedThreads returns only
            // once this thread no longer holds the launcher.
            keep.reset();
            if (detached) {
                std::lock_guard<std::mutex> lock(DetachedMutex());
                --g_detached;
                DetachedCv().notify_all();
            }
        });
        // Linux takes at most 15 characters and the NUL here; this name has exactly 15, and a
        // longer one would be rejected rather than cut.
        pthread_setname_np(self->thread_.native_handle(), "tarvik-launcher");
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        error = {STATUS_FAILED, std::string("cannot start the launcher's thread: ") + e.what()};
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return self;
}

Result Launcher::Open() {
    std::string why;
    runtimeDir_ = protocol::RuntimeDir(why);
    if (runtimeDir_.empty()) return {STATUS_FAILED, "no folder for the launcher's socket: " + why};
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0 || timerFd_ < 0)
        return {STATUS_FAILED, std::string("cannot make the launcher's poll set: ") + std::strerror(errno)};
    EpollControl(epollFd_, wakeFd_, EPOLLIN, Key(nullptr, TAG_WAKE), false);
    EpollControl(epollFd_, timerFd_, EPOLLIN, Key(nullptr, TAG_HOLD), false);
    // Assigned before Listen is called: Listen registers its socket through Watch, which compares
    // the key with inbound_ to choose TAG_LISTENER. Otherwise the listener would be tagged as a
    // connection.
    inbound_ = std::make_unique<Inbound>(static_cast<Inbound::Host&>(*this));
    Result listening = inbound_->Listen(runtimeDir_);
    if (listening.code != STATUS_OK) return listening;
    socketName_ = inbound_->SocketName();
    control_ = std::make_unique<ControlLink>(static_cast<ControlLink::Host&>(*this));
    // A missing bus does not fail the start. The reason is kept in busFailure_, calls that need
    // the bus return it, and NeedBus tries again later.
    busFailure_ = control_->Connect();
    busConnected_ = busFailure_.code == STATUS_OK;
    lastConnectAttempt_ = Clock::now();
    UpdateBusWatch();
    return {};
}

Launcher::~Launcher() {
    if (thread_.joinable()) Stop();
    // Both go before the descriptors are closed: Inbound's destructor can still take its sockets
    // out of the poll set through Watch, which needs epollFd_.
    control_.reset();
    inbound_.reset();
    if (wakeFd_ >= 0) close(wakeFd_);
    if (timerFd_ >= 0) close(timerFd_);
    if (epollFd_ >= 0) close(epollFd_);
}

bool Launcher::OnIoThread() { return t_ioThread; }

void Launcher::WaitForDetachedThreads() {
    std::unique_lock<std::mutex> lock(DetachedMutex());
    // Waits for the detached threads of all launchers in the process. It must not be called from
    // such a thread, which counts itself and would wait forever.
    DetachedCv().wait(lock, [] { return g_detached == 0; });
}

// May be called from a callback or from another thread, and more than once: stopDone_ under
// stopMutex_ lets one caller finish the job. A later caller returns at once, possibly before the
// I/O thread has ended.
void Launcher::Stop() {
    if (OnIoThread()) {
        // From a callback: finish here, and let the thread end once the
        // callback has returned to it.
        if (!stopped_) Shutdown(true);
        std::lock_guard<std::mutex> lock(stopMutex_);
        // If another thread has already claimed the stop, it is about to join this thread, so it
        // must not be detached here.
        if (!stopDone_) {
            stopDone_ = true;
            detached_ = true;
            {
                std::lock_guard<std::mutex> count(DetachedMutex());
                // Counted before the detach, so a waiter cannot see zero while this thread is
                // still on its way out.
                ++g_detached;
            }
            thread_.detach();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (stopDone_) return;
        stopDone_ = true;
    }
    // Shutdown belongs to the I/O thread, so it is sent there as a task. The task checks stopped_
    // again, since a callback may have shut the launcher down before the task's turn came.
    Post([this] {
        if (!stopped_) Shutdown(false);
    });
    if (thread_.joinable()) thread_.join();
}

// ---- application threads ----

void Launcher::Wake() {
    // One write is enough until the loop has read it: a hundred Posts before the next turn cost
    // one system call. The work must already be in its queue when Wake is called, or the loop
    // could clear the flag and miss it.
    if (wakePending_.exchange(true)) return;
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wakeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void Launcher::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    Wake();
}

void Launcher::QueueLocal(protocol::OwnedEvent event) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        // Nothing is delivered here; DeliverLocal does that later on the I/O thread. So this may
        // be called with routeMutex_ held, or from a callback, without a callback running inside
        // either.
        local_.push_back(std::move(event));
    }
    Wake();
}

Result Launcher::Fail(const std::string& eventName, const std::string& type, Result why) {
    // The failure is reported twice: to the name's registrations as an error event, and to the
    // caller as the result. It takes no lock but tasksMutex_, so it may be used under routeMutex_.
    QueueLocal(ErrorEvent(eventName, FailureData(ErrorCodeFor(why.code), type, why.text)));
    return why;
}

void Launcher::ReportUndelivered(std::vector<Undelivered> lost) {
    for (auto& u : lost) QueueLocal(ErrorEvent(u.eventName, UnreachableData(u.receiver)));
}

void Launcher::NeedBus() {
    // Under routeMutex_. A bus that was missing may have come since.
    Post([this] {
        // Checked when the task runs, not when it is posted: many failing calls may each have
        // posted one. The first connects or sets the time, and the rest within that second return
        // here.
        if (control_->Connected() || Clock::now() - lastConnectAttempt_ < RECONNECT_INTERVAL) return;
        lastConnectAttempt_ = Clock::now();
        Result r = control_->Connect();
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(routeMutex_);
            busConnected_ = r.code == STATUS_OK;
            busFailure_ = r;
            // A new connection has to be told every name asked for before. The names are copied
            // under the lock and registered after it is released.
            for (const auto& entry : names_)
                if (entry.second.registering) names.push_back(entry.first);
        }
        UpdateBusWatch();
        if (r.code == STATUS_OK)
            for (const auto& name : names) control_->Register(name, socketName_);
    });
}

Result Launcher::Register(const std::string& eventName, EventCallbackControl_ control) {
    // Added before the service is asked for the name, so the first events to arrive already find
    // their callback.
    registrations_.Add(eventName, control);
    std::lock_guard<std::mutex> lock(routeMutex_);
    if (stopping_) return {STATUS_FAILED, TERMINATED};
    RegisterOnceLocked(eventName, names_[eventName]);
    if (!busConnected_) {
        NeedBus();
        // The code is an error, but the registration stands: the name is marked as registering, so
        // the task of NeedBus registers it once a connection succeeds.
        return {busFailure_.code, busFailure_.text + "; events of this name are delivered once it is reachable"};
    }
    return {};
}

Result Launcher::Request(const std::string& eventName, const EventData_& event) {
    std::string type = event.type ? event.type : "";
    if (Length(event.data) > protocol::MAX_REQUEST_DATA)
        return Fail(eventName, type,
                    {STATUS_TOO_LARGE, "request too large: its data exceeds " +
                                           std::to_string(protocol::MAX_REQUEST_DATA) + " bytes"});
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        if (stopping_) return {STATUS_FAILED, TERMINATED};
        if (!busConnected_) {
            NeedBus();
            Result why = busFailure_;
            return Fail(eventName, type, why);
        }
    }
    // The strings are copied because the caller's pointers need not outlive this call, while the
    // task runs later. The shared pointer lets the std::function be copied without them and lets
    // the task move them out. Success means queued; a later failure comes through OnRequestFailed.
    auto copy = std::make_shared<protocol::OwnedEvent>();
    copy->eventName = eventName;
    copy->type = type;
    copy->scope = event.scope;
    copy->appId = event.appId ? event.appId : "";
    copy->auxText = event.auxText ? event.auxText : "";
    copy->data = event.data ? event.data : "";
    Post([this, copy] { control_->Request(std::move(*copy)); });
    return {};
}

Result Launcher::Dispatch(const std::string& eventName, const EventData_& event) {
    const char* type = event.type ? event.type : "";
    size_t typeSize = std::strlen(type);
    if (eventName.size() + typeSize + Length(event.appId) + Length(event.auxText) > protocol::MAX_EVENT_TEXTS)
        return Fail(eventName, type,
                    {STATUS_TOO_LARGE, "event too large: its texts besides the data exceed " +
                                           std::to_string(protocol::MAX_EVENT_TEXTS) + " bytes"});
    // What only the service may answer goes over the bus as a request. The tests on the type come
    // before any frame is built, and receivers close a connection that brings them such a type.
    if (protocol::IsServiceType(type, typeSize)) return Request(eventName, event);
    if (protocol::IsErrorType(type, typeSize))
        return Fail(eventName, type,
                    {STATUS_REFUSED, "error notifications come from the service manager and the launchers alone"});

    // A thread that sends again this soon after its last send is sending a
    // burst; its first message went out at once.
    Clock::time_point start = Clock::now();
    // The I/O thread never counts as a burst, because it is the one that writes held frames when
    // the timer fires.
    bool burst = !OnIoThread() && start - t_lastSend < BURST_GAP;
    // Stamps the time on every way out from here, failures included. Taken at the end, it leaves
    // the time spent waiting in this call out of the gap measured by the next one.
    struct Stamp {
        ~Stamp() { t_lastSend = Clock::now(); }
    } stamp;

    // Everything else goes straight to the other applications: encoded once,
    // shared by every receiver's queue.
    const char* data = event.data ? event.data : "";
    size_t dataSize = std::strlen(data);
    auto frame = std::make_shared<OutFrame>();
    frame->eventName = eventName;
    frame->type = type;
    protocol::EventView view;
    view.eventName = {eventName.data(), eventName.size()};
    view.type = {type, typeSize};
    view.appId = Text(event.appId);
    view.auxText = Text(event.auxText);
    view.scope = event.scope;
    view.data = {data, dataSize};
    view.dataSize = dataSize;
    // Large data travels as a sealed memfd. The view still carries its size, since the receiver
    // accepts the file only if its size equals the one in the frame.
    if (dataSize > protocol::MEMFD_THRESHOLD) {
        frame->fd = protocol::SealedMemfd(data, dataSize);
        if (frame->fd < 0)
            return Fail(eventName, type,
                        {STATUS_TOO_LARGE,
                         std::string("event too large: cannot hold its data in a memfd: ") + std::strerror(errno)});
        view.fd = frame->fd;
    }
    protocol::AppendEventFrame(view, frame->bytes);

    PendingSend send;
    send.frame = frame;
    send.suite = protocol::IsSuiteType(type, typeSize);
    // Read while the caller's data is at hand: the send may wait in the name's pending queue long
    // after this call has returned.
    if (send.suite) send.route = protocol::ReadSuiteRoute(data);
    std::string appId = event.appId ? event.appId : "";

    // Filled under routeMutex_ and acted on after it is released, so that waiting for one receiver
    // does not stop other senders or the I/O thread.
    std::vector<std::shared_ptr<Peer>> touched;
    std::vector<Undelivered> lost;
    Result result;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        if (stopping_) return {STATUS_FAILED, TERMINATED};
        NameState& state = names_[eventName];
        // A sender needs the directory, and its receivers need to know it.
        RegisterOnceLocked(eventName, state);
        if (state.appId != appId) {
            state.appId = appId;
            Post([this, eventName, appId] { control_->SetAppId(eventName, appId); });
        }
        // While earlier events of the name still wait, later ones queue behind them, or they would
        // overtake. With a directory at hand the bus is not needed, so sending goes on even after
        // it is lost.
        if (!state.haveDirectory || !state.pending.empty()) {
            if (!busConnected_ && !state.haveDirectory) {
                NeedBus();
                Result why = busFailure_;
                return Fail(eventName, type, why);
            }
            // A recent failure is repeated without asking the service again. Once
            // REGISTRATION_RETRY has passed, the name is registered anew and this event waits for
            // the answer.
            if (state.failed && Clock::now() - state.failedAt < REGISTRATION_RETRY) {
                Result why = state.failure;
                return Fail(eventName, type, why);
            }
            if (state.failed) {
                state.failed = false;
                // Posted directly, because registering stays set after a failure and
                // RegisterOnceLocked would do nothing.
                Post([this, eventName] { control_->Register(eventName, socketName_); });
            }
            if (state.pendingBytes + frame->bytes.size() > PENDING_BOUND)
                return Fail(eventName, type,
                            {STATUS_NO_SERVICE, "service not available: too much waits for its answer"});
            // Its receivers are known once the registration is answered.
            state.pendingBytes += frame->bytes.size();
            state.pending.push_back(std::move(send));
            // Accepted, not yet sent. If the registration fails, OnRegistrationFailed turns each
            // waiting event into an error event.
            return {};
        }
        result = RouteLocked(eventName, state, send, burst, touched, lost);
    }
    // The sender's half of the exchange in Deliver. While a callback runs, the I/O thread cannot
    // serve the hold timer, so this thread writes what was held itself.
    if (heldPending_.load() && inCallback_.load())
        for (const auto& peer : touched) peer->WriteHeld(true);
    for (const auto& peer : touched) peer->WaitForRoom();
    ReportUndelivered(std::move(lost));
    return result;
}

void Launcher::RegisterOnceLocked(const std::string& name, NameState& state) {
    if (state.registering) return;
    state.registering = true;
    Post([this, name] { control_->Register(name, socketName_); });
}

Result Launcher::RouteLocked(const std::string& name, NameState& state, const PendingSend& send, bool mayHold,
                             std::vector<std::shared_ptr<Peer>>& touched, std::vector<Undelivered>& lost) {
    bool held = false;
    const protocol::SuiteRoute* suite = send.suite ? &send.route : nullptr;
    // Nobody sends as another's endpoint.
    if (suite && suite->source.id != keywords::INVALID && suite->source.id != state.ownId) {
        Result why{STATUS_REFUSED, "the source " + suite->source.id + " is not this application's endpoint " +
                                       state.ownId};
        QueueLocal(ErrorEvent(name, FailureData(ErrorCodeFor(why.code), send.frame->type, why.text)));
        return why;
    }
    Routing routing = directory_.Route(name, state.ownId, socketName_, suite);
    for (const Target& target : routing.targets) {
        std::shared_ptr<Peer> peer = PeerLocked(target);
        switch (peer->Push(send.frame, target.to, mayHold)) {
        case Peer::PushResult::HELD: {
            std::lock_guard<std::mutex> lock(heldMutex_);
            // Armed only when the list was empty, so a steady burst does not keep pushing the
            // timer back. heldMutex_ is taken inside routeMutex_ here; the opposite order
            // elsewhere could deadlock.
            if (heldPeers_.empty()) ArmHoldTimer();
            heldPeers_.push_back(peer);
            held = true;
            touched.push_back(peer);
            break;
        }
        case Peer::PushResult::QUEUED:
            touched.push_back(peer);
            break;
        case Peer::PushResult::REFUSED:
            lost.push_back({name, send.frame->type, target.to});
            break;
        case Peer::PushResult::GONE:
            break;  // the receiver has ended
        }
    }
    for (auto& destination : routing.unreachable) lost.push_back({name, send.frame->type, destination});
    // Set after the peers are in the list, so whoever sees the flag finds them there.
    if (held) heldPending_.store(true);
    // Receivers that refused or could not be reached do not make the send fail; the caller reports
    // them from lost as error events.
    return {};
}

void Launcher::ArmHoldTimer() {
    itimerspec when{};
    // The interval stays zero, so the timer fires once per arming. HOLD_TIMER must be above zero,
    // which would disarm it, and below one second, since tv_nsec may not reach 1,000,000,000.
    when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(HOLD_TIMER).count();
    timerfd_settime(timerFd_, 0, &when, nullptr);
}

void Launcher::WriteHeld(bool mayWait) {
    // Cleared before the list is taken: a sender that adds a peer afterwards sets it again.
    // Clearing it later could wipe out that sender's mark and leave its frame to the timer.
    heldPending_.store(false);
    std::vector<std::shared_ptr<Peer>> held;
    {
        std::lock_guard<std::mutex> lock(heldMutex_);
        held.swap(heldPeers_);
    }
    std::vector<std::shared_ptr<Peer>> later;
    // Written without heldMutex_, so senders can go on holding. Peers that could not be written go
    // back in the list, with the timer armed again if nobody else has done so.
    for (auto& peer : held)
        if (!peer->WriteHeld(mayWait)) later.push_back(std::move(peer));
    if (later.empty()) return;
    std::lock_guard<std::mutex> lock(heldMutex_);
    if (heldPeers_.empty()) ArmHoldTimer();
    heldPeers_.insert(heldPeers_.end(), later.begin(), later.end());
    heldPending_.store(true);
}

void Launcher::Deliver(const protocol::EventView& event, const char* data,
                       std::unique_ptr<protocol::MappedData> mapped) {
    // Nothing held back waits for a callback to return: what is held when
    // it starts is written first, and a sender that holds more while it
    // runs sees it running and writes itself (each side sets its flag,
    // then reads the other's).
    inCallback_.store(true);
    if (heldPending_.load()) WriteHeld(true);
    registrations_.Deliver(event, data, std::move(mapped), stopped_);
    inCallback_.store(false);
}

std::shared_ptr<Peer> Launcher::PeerLocked(const Target& target) {
    auto it = peers_.find(target.socketName);
    // The same socket name with another pid is another process, so the old peer is not reused. It
    // moves to deadPeers_ instead of being freed, because events of the current turn may still
    // carry its address.
    if (it != peers_.end() && it->second->Pid() == target.pid) return it->second;
    if (it != peers_.end()) {
        it->second->Forget();
        deadPeers_.push_back(it->second);
        haveDeadPeers_ = true;
    }
    auto peer = std::make_shared<Peer>(
        runtimeDir_, target.socketName, target.pid, OwnIdsLocked(),
        [this](std::vector<Undelivered> lost) { ReportUndelivered(std::move(lost)); },
        [this](Peer* p, int fd, Peer::Watch what) { WatchPeer(p, fd, what); });
    peers_[target.socketName] = peer;
    return peer;
}

std::vector<std::string> Launcher::OwnIdsLocked() const {
    std::vector<std::string> ids;
    for (const auto& entry : names_)
        if (!entry.second.ownId.empty()) ids.push_back(entry.second.ownId);
    return ids;
}

void Launcher::DropUnusedPeersLocked() {
    for (auto it = peers_.begin(); it != peers_.end();) {
        // The directory must be updated before this runs, as OnRegistered and OnEndpointRemoved
        // do, for it decides which sockets are still in use.
        if (directory_.SocketInUse(it->first)) {
            ++it;
            continue;
        }
        // Its launcher has ended: what it has not taken is gone with it.
        it->second->Forget();
        deadPeers_.push_back(it->second);
        haveDeadPeers_ = true;
        it = peers_.erase(it);
    }
}

// ---- the I/O thread ----

void Launcher::WatchPeer(Peer* peer, int fd, Peer::Watch what) {
    // Input and hang-up are watched throughout. Writability is asked for only on WRITE: the set is
    // level-triggered, so an idle socket with room would otherwise wake the loop without end.
    switch (what) {
    case Peer::Watch::ADD:
    case Peer::Watch::NO_WRITE:
        EpollControl(epollFd_, fd, EPOLLIN | EPOLLRDHUP, Key(peer, TAG_PEER), false);
        break;
    case Peer::Watch::WRITE:
        EpollControl(epollFd_, fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT, Key(peer, TAG_PEER), false);
        break;
    case Peer::Watch::REMOVE:
        EpollControl(epollFd_, fd, 0, 0, true);
        break;
    }
}

void Launcher::Watch(int fd, int events, void* key) {
    // Inbound passes itself as the key for its listening socket and the connection for the others.
    // Events of -1 remove the socket, while 0 keeps it in the set unread, as for a connection
    // waiting for the directory.
    Tag tag = key == inbound_.get() ? TAG_LISTENER : TAG_CONNECTION;
    EpollControl(epollFd_, fd, events < 0 ? 0 : static_cast<uint32_t>(events), Key(key, tag), events < 0);
}

void Launcher::UpdateBusWatch() {
    int fd = control_ ? control_->Fd() : -1;
    uint32_t events = control_ ? control_->PollEvents() : 0;
    if (fd != busFd_) {
        if (busFd_ >= 0) EpollControl(epollFd_, busFd_, 0, 0, true);
        busFd_ = fd;
        // Matches no mask in use, so the new descriptor is added below even when its events equal
        // the old one's.
        busEvents_ = ~0u;
    }
    if (busFd_ >= 0 && events != busEvents_) {
        busEvents_ = events;
        EpollControl(epollFd_, busFd_, events, Key(nullptr, TAG_BUS), false);
    }
}

int Launcher::TimeoutMs() const {
    Clock::time_point deadline = inbound_->Deadline();
    uint64_t busUsec = control_->Deadline();
    // Stays -1, which waits without limit, when neither the bus nor a connection has a deadline;
    // otherwise the nearer one wins.
    int timeout = -1;
    if (busUsec != UINT64_MAX) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        // Rounded up: with 1500 microseconds left, (1500 + 999) / 1000 gives 2 ms. Rounding down
        // to 1 would wake the loop early and make it spin until the deadline.
        timeout = busUsec <= now ? 0 : static_cast<int>(std::min<uint64_t>((busUsec - now + 999) / 1000, INT32_MAX));
    }
    if (deadline != Clock::time_point::max()) {
        // The cast drops the fraction and the 1 makes up for it: 4.7 ms left gives 5. A deadline 3
        // ms past gives -2, which becomes 0 below.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
        int t = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT32_MAX));
        timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    return timeout;
}

void Launcher::Run() {
    while (!stopped_) Turn(TimeoutMs(), false);
    // Turn returns before its own clean-up once stopped_ is set, so what the last turn left is
    // freed here.
    inbound_->ReleaseClosed();
    // Declared before the lock, so it is destroyed after it: the peers end with routeMutex_
    // already released.
    std::vector<std::shared_ptr<Peer>> dead;
    std::lock_guard<std::mutex> lock(routeMutex_);
    dead.swap(deadPeers_);
}

// A nested turn is run by Shutdown, with an outer turn possibly still on the stack. It keeps the
// bus, the tasks and the peers moving but reads no connections, runs no local deliveries and frees
// nothing the outer turn may still use.
void Launcher::Turn(int timeoutMs, bool nested) {
    UpdateBusWatch();
    epoll_event events[EVENTS_PER_TURN];
    int n = epoll_wait(epollFd_, events, EVENTS_PER_TURN, timeoutMs);
    // The bus needs processing when its socket has something, when its
    // time-out is due (a queued message counts as due), and after work that
    // may have used it; otherwise it is left alone.
    bool processBus = n == 0 || tasksRan_;
    tasksRan_ = false;
    for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        void* object = reinterpret_cast<void*>(static_cast<uintptr_t>(key) & ~TAG_MASK);
        switch (static_cast<Tag>(key & TAG_MASK)) {
        case TAG_WAKE: {
            // Read first, then clear: a Wake between the two sees the flag
            // still set and writes nothing, and its work is taken below.
            uint64_t value;
            while (read(wakeFd_, &value, sizeof value) < 0 && errno == EINTR) {
            }
            wakePending_ = false;
            break;
        }
        case TAG_BUS:
            processBus = true;
            break;
        case TAG_HOLD: {
            uint64_t expirations;
            while (read(timerFd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
            }
            // Does not wait on the I/O thread; what cannot be written yet stays held and arms the
            // timer again.
            WriteHeld(false);
            break;
        }
        case TAG_LISTENER:
            if (!nested) inbound_->OnAcceptable();
            break;
        case TAG_CONNECTION:
            if (!nested) inbound_->OnReadable(object);
            break;
        case TAG_PEER: {
            auto* peer = static_cast<Peer*>(object);
            // Hang-ups and errors go the same way as input, so OnReadable is where a peer learns
            // that its receiver has gone.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) peer->OnReadable();
            if (events[i].events & EPOLLOUT) peer->OnWritable();
            break;
        }
        }
        // A callback has stopped the launcher, and the remaining events concern sockets that are
        // already closed.
        if (stopped_ && !nested) break;
    }
    if (processBus || control_->Due()) control_->Process();
    // Remembered for the next turn, which then processes the bus for whatever these tasks gave it
    // to send.
    tasksRan_ = RunTasks();
    if (nested || stopped_) return;
    DeliverLocal();
    Clock::time_point now = Clock::now();
    if (inbound_->Deadline() <= now) inbound_->OnDeadline(now);
    inbound_->ReleaseClosed();
    // The lock only when there is something to forget: senders take it for
    // every message. Only this thread changes the directory, so it may look
    // at the next expiry without it.
    if (haveDeadPeers_.load(std::memory_order_relaxed) || directory_.NextExpiry() <= now) {
        std::vector<std::shared_ptr<Peer>> dead;
        std::lock_guard<std::mutex> lock(routeMutex_);
        directory_.Expire(now);
        dead.swap(deadPeers_);
        haveDeadPeers_ = false;
    }
}

bool Launcher::RunTasks() {
    bool ran = false;
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            // Taken out whole and run without tasksMutex_, so a task may itself call Post. The
            // loop repeats until the queue is empty, and such work is done in the same turn.
            batch.swap(tasks_);
        }
        if (batch.empty()) return ran;
        ran = true;
        for (auto& task : batch) task();
    }
}

void Launcher::DeliverLocal() {
    std::deque<protocol::OwnedEvent> batch;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        batch.swap(local_);
    }
    for (const auto& event : batch) {
        // A callback may stop the launcher in the middle of the batch; the rest is then dropped.
        if (stopped_) return;
        Deliver(event.View(), event.data.c_str(), nullptr);
    }
}

void Launcher::Shutdown(bool nested) {
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        // Senders check this under the same lock, so from here on nobody adds frames or pending
        // events and the loops below wait on work that no longer grows from outside.
        stopping_ = true;
    }
    // Nothing more is received; what arrived meanwhile is not delivered.
    inbound_->Close();

    // Events still waiting for their receivers, and requests not yet sent,
    // need the service first: its answers end within the bus's time-outs.
    auto waiting = [this] {
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            // This lock ends before routeMutex_ is taken. Senders call Post while holding
            // routeMutex_, so holding the two the other way round could deadlock.
            if (!tasks_.empty()) return true;
        }
        std::lock_guard<std::mutex> lock(routeMutex_);
        for (const auto& entry : names_)
            if (!entry.second.pending.empty()) return true;
        return !control_->Settled();
    };
    while (waiting()) Turn(SHUTDOWN_SERVICE_POLL_MS, true);

    // Everything accepted goes to every receiver that is still reading.
    for (;;) {
        std::vector<std::shared_ptr<Peer>> all;
        {
            std::lock_guard<std::mutex> lock(routeMutex_);
            for (const auto& entry : peers_) all.push_back(entry.second);
        }
        bool drained = true;
        for (const auto& peer : all) {
            peer->Flush(false);
            if (peer->Drained()) continue;
            // A receiver reported as stuck is given up, so it cannot hold back the end; the others
            // keep the loop going until they are drained.
            if (peer->Stuck())
                peer->Abandon();
            else
                drained = false;
        }
        if (drained) break;
        Turn(SHUTDOWN_DRAIN_POLL_MS, true);
    }
    control_->Close();
    // Delivers the error events gathered while draining. It must come before stopped_ is set,
    // which makes DeliverLocal return at once, and it is skipped inside a callback so that no
    // second one starts within it.
    if (!nested) DeliverLocal();
    stopped_ = true;
    std::lock_guard<std::mutex> lock(routeMutex_);
    for (auto& entry : peers_) {
        entry.second->Forget();
        // Not freed here, since an outer turn may still hold their addresses; Run lets them go
        // after its loop.
        deadPeers_.push_back(entry.second);
    }
    haveDeadPeers_ = true;
    peers_.clear();
}

// ---- what the service and the inbound connections report ----

void Launcher::OnRegistered(const std::string& name, const std::string& endpointId,
                            std::vector<DirEntry> entries) {
    std::vector<std::shared_ptr<Peer>> touched;
    std::vector<Undelivered> lost;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        directory_.Install(name, std::move(entries), Clock::now());
        NameState& state = names_[name];
        state.ownId = endpointId;
        state.haveDirectory = true;
        state.failed = false;
        // Sent in the order they came, now that ownId and the directory are in place. Holding is
        // off, as these events have waited long enough.
        while (!state.pending.empty()) {
            PendingSend send = std::move(state.pending.front());
            state.pending.pop_front();
            state.pendingBytes -= send.frame->bytes.size();
            RouteLocked(name, state, send, false, touched, lost);
        }
        DropUnusedPeersLocked();
    }
    for (const auto& peer : touched) peer->Flush(false);
    ReportUndelivered(std::move(lost));
    // Called without routeMutex_: a connection that becomes bound can deliver events at once, and
    // a callback that sends would take this lock again and block itself.
    inbound_->OnDirectoryChanged();
}

void Launcher::OnRegistrationFailed(const std::string& name, const Result& why) {
    std::deque<PendingSend> failed;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        NameState& state = names_[name];
        state.failed = true;
        state.failure = why;
        state.failedAt = Clock::now();
        // Taken out under the lock together with the byte count, so a later retry starts with an
        // empty queue.
        failed.swap(state.pending);
        state.pendingBytes = 0;
    }
    for (const auto& send : failed)
        QueueLocal(ErrorEvent(name, FailureData(ErrorCodeFor(why.code), send.frame->type, why.text)));
}

void Launcher::OnEndpointAdded(const std::string& name, DirEntry entry) {
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        directory_.Add(name, std::move(entry));
    }
    inbound_->OnDirectoryChanged();
}

void Launcher::OnEndpointRemoved(const std::string& name, const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        directory_.Remove(name, id, Clock::now());
        DropUnusedPeersLocked();
    }
    inbound_->OnDirectoryChanged();
}

// Queued instead of delivered, so callbacks run from DeliverLocal and not inside the ControlLink
// that reports the event.
void Launcher::OnServiceEvent(protocol::OwnedEvent event) { QueueLocal(std::move(event)); }

void Launcher::OnRequestFailed(const std::string& eventName, const std::string& type, const Result& why) {
    QueueLocal(ErrorEvent(eventName, FailureData(ErrorCodeFor(why.code), type, why.text)));
}

void Launcher::OnBusLost(const Result& why) {
    std::lock_guard<std::mutex> lock(routeMutex_);
    // Directories already received are kept, so names that have one go on sending. The next call
    // that needs the bus returns this reason and starts a new attempt through NeedBus.
    busConnected_ = false;
    busFailure_ = why;
}

void Launcher::DeliverEvent(const protocol::EventView& event, const char* data,
                            std::unique_ptr<protocol::MappedData> mapped) {
    Deliver(event, data, std::move(mapped));
}

}  // namespace launcher
}  // namespace tarvik
