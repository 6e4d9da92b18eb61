#include "Launcher.h"

#include "BusProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace tarvik {
namespace launcher {

namespace {

using protocol::BROADCAST_PATH;
using protocol::ReadBytes;
using protocol::SERVICE_INTERFACE;
using protocol::SERVICE_NAME;
using protocol::SERVICE_PATH;

const char* const HOST_PREFIX = "tarvik.HostMessage.";
const char* const TERMINATED = "the launcher was terminated";
const char* const BUS_CLOSED = "the session bus connection is closed";

const char* const DBUS_NAME = "org.freedesktop.DBus";
const char* const DBUS_PATH = "/org/freedesktop/DBus";

// Users of senders seen; unique names are never reused, so forgetting them
// all now and then only costs a query.
constexpr size_t MAX_KNOWN_USERS = 65536;
// How long Terminate2 waits for the bus to take the last broadcasts.
constexpr uint64_t FINAL_PING_TIMEOUT_USEC = 10u * 1000 * 1000;

thread_local bool t_onDeliveryThread = false;
thread_local DeliveredRecord* t_current = nullptr;

// Delivery threads left to finish by themselves, of every launcher of this
// process.
std::mutex& DeliveryThreadsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& DeliveryThreadsCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
int g_detachedThreads = 0;

std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

int32_t CodeForErrno(int r) {
    switch (r < 0 ? -r : r) {
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE:
    case ESHUTDOWN:
    case ECHILD:
        return STATUS_NO_BUS;
    case E2BIG:
    case EMSGSIZE:
        return STATUS_TOO_LARGE;
    default:
        return STATUS_FAILED;
    }
}

// The outcome of a method call to the service manager.
Result FromReply(sd_bus_message* reply) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e == nullptr) return {};
    std::string name = e->name ? e->name : "";
    std::string message = e->message ? e->message : "";
    static const char* const unavailable[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer"};
    bool isUnavailable = name.compare(0, 33, "org.freedesktop.DBus.Error.Spawn.") == 0;
    for (const char* n : unavailable) isUnavailable = isUnavailable || name == n;
    if (isUnavailable) return {STATUS_NO_SERVICE, "service not available: " + message};
    return {STATUS_REFUSED, "refused by the service manager: " + name + ": " + message};
}

int AppendBytes(sd_bus_message* m, const char* bytes, size_t size) {
    return sd_bus_message_append_array(m, 'y', bytes ? bytes : "", size);
}

// The body of an event, for the service's methods and the broadcasts alike.
int AppendEvent(sd_bus_message* m, const Outgoing& event) {
    int r = AppendBytes(m, event.eventName, event.eventNameSize);
    if (r >= 0) r = AppendBytes(m, event.type, event.typeSize);
    if (r >= 0) r = sd_bus_message_append(m, "i", event.scope);
    if (r >= 0) r = AppendBytes(m, event.appId, event.appIdSize);
    if (r >= 0) r = AppendBytes(m, event.auxText, event.auxTextSize);
    if (r >= 0)
        r = event.fd >= 0 ? sd_bus_message_append(m, "h", event.fd)
                          : AppendBytes(m, event.data, event.dataSize);
    return r;
}

bool IsHostType(const char* type, size_t size) {
    size_t prefix = std::strlen(HOST_PREFIX);
    return size >= prefix && std::memcmp(type, HOST_PREFIX, prefix) == 0;
}

// A match for the signals of the service's interface on path.
std::string SignalMatch(const char* path) {
    return std::string("type='signal',path='") + path + "',interface='" + SERVICE_INTERFACE + "'";
}

// Handing work between threads costs two wake-ups per event when every
// thread sleeps at once. After activity each thread keeps looking for the
// next piece of work this long before it blocks, which keeps bursts and
// request-reply exchanges close to the cost of the bus itself; an idle
// launcher sleeps.
constexpr auto SPIN = std::chrono::microseconds(100);

// `ready` is looked at on every turn, `costly` (a system call) only every
// few turns: polling the bus on every turn costs far more than it gains.
template <class Ready, class Costly>
bool SpinUntil(Ready ready, Costly costly) {
    auto until = std::chrono::steady_clock::now() + SPIN;
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready() || (i % 16 == 15 && costly())) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return ready() || costly();
}

template <class Ready>
bool SpinUntil(Ready ready) {
    return SpinUntil(ready, [] { return false; });
}

uint64_t NowUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

Incoming::~Incoming() {
    if (fd >= 0) close(fd);
    if (mapped) munmap(const_cast<char*>(mapped), mappedSize);
}

bool Incoming::Map() {
    // Mapping saves copying large data once more. The seals guarantee that
    // the file can neither shrink nor change under the mapping. An anonymous
    // reservation one byte longer than the data gives the terminating NUL
    // even when the data fills its last page.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (fdSize > SIZE_MAX - page) return false;
    size_t total = (fdSize + 1 + page - 1) / page * page;
    void* area = mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return false;
    if (fdSize > 0 &&
        mmap(area, fdSize, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(area, total);
        return false;
    }
    mapped = static_cast<const char*>(area);
    mappedSize = total;
    return true;
}

bool ReleaseDeliveredRecord(void* record) {
    DeliveredRecord* current = t_current;
    if (current == nullptr || record != &current->record) return false;
    current->storage.reset();
    EventData_& r = current->record;
    r.type = r.appId = r.auxText = r.data = r.auxText2 = nullptr;
    return true;
}

struct Launcher::Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> ready{false};
    Result result;

    void Finish(Result r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) return;
        done = true;
        result = std::move(r);
        ready.store(true, std::memory_order_release);
        cv.notify_all();
    }
    Result Wait() {
        SpinUntil([this] { return ready.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return done; });
        return std::move(result);
    }
};

struct Launcher::Call {
    Launcher* self = nullptr;
    sd_bus_slot* slot = nullptr;
    std::function<void(sd_bus_message*)> onReply;
    std::shared_ptr<Completion> done;  // failed when the launcher stops first
};

std::shared_ptr<Launcher> Launcher::Start(Result& error) {
    std::shared_ptr<Launcher> self(new Launcher);
    if (self->Connect(error) < 0) return nullptr;

    // Our threads take no signal meant for the application.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        self->ioThread_ = std::thread([raw = self.get()] { raw->IoLoop(); });
        pthread_setname_np(self->ioThread_.native_handle(), "tarvik-bus-io");
        self->deliveryThread_ = std::thread([keep = self]() mutable {
            t_onDeliveryThread = true;
            keep->DeliveryLoop();
            // Only this thread detaches itself (Terminate2 from a callback).
            bool detached = keep->detached_;
            keep.reset();
            if (detached) {
                std::lock_guard<std::mutex> lock(DeliveryThreadsMutex());
                --g_detachedThreads;
                DeliveryThreadsCv().notify_all();
            }
        });
        pthread_setname_np(self->deliveryThread_.native_handle(), "tarvik-delivery");
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        self->Stop();
        error = {STATUS_FAILED, std::string("cannot start the launcher's threads: ") + e.what()};
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return self;
}

Launcher::~Launcher() {
    if (ioThread_.joinable() || deliveryThread_.joinable()) Stop();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

int Launcher::Connect(Result& error) {
    // A connection of our own: the application's default bus object, if it
    // has one, is never shared with our threads.
    int r = sd_bus_open_user_with_description(&bus_, "tarvik-launcher");
    if (r < 0) {
        bus_ = nullptr;
        error = {STATUS_NO_BUS, "cannot connect to the session bus: " + ErrnoText(r)};
        return r;
    }
    uid_ = geteuid();
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus_, &unique);
    if (r < 0) {
        error = {STATUS_NO_BUS, "cannot connect to the session bus: " + ErrnoText(r)};
        return r;
    }
    uniqueName_ = unique;

    r = sd_bus_add_match(bus_, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                         &Launcher::OnNameOwnerChanged, this);
    if (r >= 0)
        r = sd_bus_add_match(bus_, nullptr, SignalMatch(SERVICE_PATH).c_str(),
                             &Launcher::OnServiceSignal, this);
    if (r >= 0)
        r = sd_bus_add_match(bus_, nullptr, SignalMatch(BROADCAST_PATH).c_str(),
                             &Launcher::OnBroadcast, this);
    if (r < 0) {
        error = {CodeForErrno(r), "cannot subscribe to the session bus: " + ErrnoText(r)};
        return r;
    }

    // The service's current owner, if any; changes arrive as NameOwnerChanged.
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, DBUS_NAME, DBUS_PATH, DBUS_NAME, "GetNameOwner", nullptr, &reply,
                           "s", SERVICE_NAME) >= 0) {
        const char* owner = nullptr;
        if (sd_bus_message_read(reply, "s", &owner) > 0 && owner) serviceOwner_ = owner;
    }
    sd_bus_message_unref(reply);

    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        r = -errno;
        error = {STATUS_FAILED, "cannot make an eventfd: " + ErrnoText(r)};
        return r;
    }
    return 0;
}

bool Launcher::Push(WorkItem item, size_t bytes) {
    bool wasEmpty;
    {
        std::unique_lock<std::mutex> lock(workMutex_);
        // A sender faster than the bus waits for room rather than dropping
        // events or letting the queue grow without bound.
        if (bytes > 0)
            workSpaceCv_.wait(lock, [&] {
                return workClosed_ || queuedBytes_ == 0 || queuedBytes_ + bytes <= MAX_QUEUED_BYTES;
            });
        if (workClosed_) return false;
        wasEmpty = work_.empty();
        queuedBytes_ += bytes;
        work_.push_back(std::move(item));
        workQueued_.store(true);
    }
    // Only the first item of a batch wakes the I/O thread: it takes the whole
    // queue at once, and a spinning I/O thread sees the queue by itself. Both
    // sides use sequentially consistent flags, so one of them sees the other's.
    if (wasEmpty && ioSleeping_.load()) Wake();
    return true;
}

Result Launcher::RunOnIo(std::function<void(const std::shared_ptr<Completion>&)> run) {
    auto done = std::make_shared<Completion>();
    if (!Push({std::move(run), done, nullptr}, 0)) return {STATUS_FAILED, TERMINATED};
    return done->Wait();
}

Result Launcher::Enqueue(const Outgoing& event, size_t total) {
    if (!connected_.load()) return {STATUS_NO_BUS, BUS_CLOSED};
    auto queued = std::make_unique<QueuedEvent>();
    const std::pair<const char*, size_t> texts[5] = {{event.eventName, event.eventNameSize},
                                                     {event.type, event.typeSize},
                                                     {event.appId, event.appIdSize},
                                                     {event.auxText, event.auxTextSize},
                                                     {event.data, event.dataSize}};
    queued->bytes.reserve(total);
    for (size_t i = 0; i < 5; ++i) {
        if (texts[i].second > 0) queued->bytes.append(texts[i].first, texts[i].second);
        queued->sizes[i] = texts[i].second;
    }
    queued->scope = event.scope;
    // Counted at least one byte, so that even empty events are bounded.
    if (!Push({nullptr, nullptr, std::move(queued)}, total + 1)) return {STATUS_FAILED, TERMINATED};
    return {};
}

void Launcher::Wake() {
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wakeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

Result Launcher::Register(const std::string& eventName, EventCallbackControl_ control) {
    {
        std::lock_guard<std::mutex> lock(registrationMutex_);
        registrations_.push_back({eventName, control});
    }
    Result r = RunOnIo([this, eventName](const std::shared_ptr<Completion>& done) {
        NameState& state = names_[eventName];
        // One endpoint per event name and connection: a second local
        // registration shares it.
        if (!state.registeredAt.empty() && state.registeredAt == serviceOwner_) {
            done->Finish({});
            return;
        }
        state.waiters.push_back(done);
        if (!state.pending) SendRegister(eventName);
    });
    if (r.code == STATUS_NO_SERVICE)
        r.text += "; events of this name are delivered once it starts";
    return r;
}

Result Launcher::Dispatch(const Outgoing& event) {
    // A host broadcast is accepted once it is queued on the connection (no
    // answer comes back for it), so queueing a copy for the I/O thread makes
    // the same promise without the sender waiting for that thread.
    size_t total = event.eventNameSize + event.typeSize + event.appIdSize + event.auxTextSize +
                   event.dataSize;
    if (event.fd < 0 && total <= QUEUED_EVENT_MAX && IsHostType(event.type, event.typeSize))
        return Enqueue(event, total);
    return RunOnIo(
        [this, &event](const std::shared_ptr<Completion>& done) { SendEvent(event, done); });
}

void Launcher::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(registrationMutex_);
        registrations_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        stopDelivery_ = true;
    }
    deliveryCv_.notify_all();
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        workClosed_ = true;
    }
    workSpaceCv_.notify_all();
    stopIo_ = true;
    if (wakeFd_ >= 0) Wake();
    if (ioThread_.joinable()) ioThread_.join();
    if (deliveryThread_.joinable()) {
        // From inside a callback: the delivery thread ends by itself once the
        // callback returns, and the library's code stays mapped (nodelete).
        if (deliveryThread_.get_id() == std::this_thread::get_id()) {
            std::lock_guard<std::mutex> lock(DeliveryThreadsMutex());
            ++g_detachedThreads;
            detached_ = true;
            deliveryThread_.detach();
        } else
            deliveryThread_.join();
    }
}

void Launcher::WaitForDeliveryThreads() {
    std::unique_lock<std::mutex> lock(DeliveryThreadsMutex());
    DeliveryThreadsCv().wait(lock, [] { return g_detachedThreads == 0; });
}

bool Launcher::OnDeliveryThread() { return t_onDeliveryThread; }

void Launcher::ForkPrepare() { DeliveryThreadsMutex().lock(); }
void Launcher::ForkParent() { DeliveryThreadsMutex().unlock(); }
void Launcher::ForkChild() {
    // The parent's threads do not exist here.
    g_detachedThreads = 0;
    DeliveryThreadsMutex().unlock();
}

// ---- I/O thread ----

void Launcher::IoLoop() {
    while (true) {
        bool backedUp = RunWork();
        if (stopIo_) break;
        if (alive_) {
            int r;
            while ((r = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (r < 0) {
                // The bus went away: fail what waits, and stay quiet.
                alive_ = false;
                connected_.store(false);
                FailPending({STATUS_NO_BUS, BUS_CLOSED});
            }
        }
        struct pollfd fds[2] = {};
        fds[0] = {wakeFd_, POLLIN, 0};
        nfds_t count = 1;
        int timeout = -1;
        if (alive_) {
            int events = sd_bus_get_events(bus_);
            // The output went out meanwhile: send what waits behind it.
            if (backedUp && (events < 0 || !(events & POLLOUT))) continue;
            fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0};
            count = 2;
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                uint64_t now = NowUsec();
                timeout = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
            }
        }
        // Look for the next work or bus input a little while before sleeping.
        // While the output is backed up, the queued work waits for the bus.
        backedUp = backedUp && alive_;
        bool busy = timeout == 0 ||
                    SpinUntil([&] { return !backedUp && workQueued_.load(); },
                              [&] { return count == 2 && poll(&fds[1], 1, 0) > 0; });
        if (!busy) {
            ioSleeping_.store(true);
            if ((backedUp || !workQueued_.load()) && poll(fds, count, timeout) < 0 &&
                errno != EINTR) {
                ioSleeping_.store(false);
                break;
            }
            ioSleeping_.store(false);
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            while (read(wakeFd_, &value, sizeof value) > 0) {
            }
        }
    }
    Shutdown();
}

bool Launcher::RunWork() {
    std::deque<WorkItem> items;
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        items.swap(work_);
        workQueued_.store(false);
        if (queuedBytes_ > 0) {
            queuedBytes_ = 0;
            workSpaceCv_.notify_all();
        }
    }
    while (!items.empty()) {
        WorkItem& item = items.front();
        if (item.event) {
            // Accepted broadcasts are sent even while stopping, so that the
            // last ones before Terminate2 are not lost. Otherwise one at a
            // time: keeping them here, not in the connection's own queue,
            // bounds what a fast sender can pile up.
            if (alive_ && !stopIo_) {
                int events = sd_bus_get_events(bus_);
                if (events > 0 && (events & POLLOUT)) {
                    std::lock_guard<std::mutex> lock(workMutex_);
                    for (const auto& left : items)
                        if (left.event) queuedBytes_ += left.event->bytes.size() + 1;
                    work_.insert(work_.begin(), std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
                    workQueued_.store(true);
                    return true;
                }
            }
            if (alive_) SendQueued(*item.event);
        } else if (!alive_ || stopIo_) {
            item.done->Finish(alive_ ? Result{STATUS_FAILED, TERMINATED}
                                     : Result{STATUS_NO_BUS, BUS_CLOSED});
        } else {
            item.run(item.done);
        }
        items.pop_front();
    }
    return false;
}

void Launcher::SendQueued(const QueuedEvent& event) {
    // The copied texts lie one after the other.
    const char* at[5] = {event.bytes.data()};
    for (size_t i = 1; i < 5; ++i) at[i] = at[i - 1] + event.sizes[i - 1];
    const Outgoing out{at[0], event.sizes[0], at[1], event.sizes[1], event.scope, at[2],
                       event.sizes[2], at[3], event.sizes[3], at[4], event.sizes[4], -1};
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, BROADCAST_PATH, SERVICE_INTERFACE, "Broadcast");
    if (r >= 0) r = AppendEvent(m, out);
    // Already reported as accepted: like a broadcast that the connection
    // loses once queued, a failure here has no one left to tell.
    if (r >= 0) sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
}

void Launcher::Shutdown() {
    std::deque<WorkItem> left;
    {
        std::lock_guard<std::mutex> lock(workMutex_);
        workClosed_ = true;
        left.swap(work_);
    }
    const Result terminated{STATUS_FAILED, TERMINATED};
    for (auto& item : left) {
        if (!item.event)
            item.done->Finish(terminated);
        else if (alive_ && bus_)
            SendQueued(*item.event);
    }
    FailPending(terminated);
    names_.clear();
    // Signals already accepted go out before the connection closes; closing
    // it ends our endpoints at the service.
    if (bus_) {
        if (alive_) {
            sd_bus_flush(bus_);
            // dbus-daemon stops reading a sender whose messages wait for a slow
            // receiver, and drops what it has not read when that sender hangs
            // up. It answers in order, so an answer means it has read them all.
            sd_bus_message* ping = nullptr;
            if (sd_bus_message_new_method_call(bus_, &ping, DBUS_NAME, DBUS_PATH,
                                               "org.freedesktop.DBus.Peer", "Ping") >= 0)
                sd_bus_call(bus_, ping, FINAL_PING_TIMEOUT_USEC, nullptr, nullptr);
            sd_bus_message_unref(ping);
        }
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

void Launcher::FailPending(const Result& result) {
    for (auto& entry : calls_) {
        sd_bus_slot_unref(entry.second->slot);
        if (entry.second->done) entry.second->done->Finish(result);
    }
    calls_.clear();
    for (auto& entry : names_) {
        for (auto& waiter : entry.second.waiters) waiter->Finish(result);
        entry.second.waiters.clear();
        entry.second.pending = false;
    }
}

int Launcher::CallAsync(sd_bus_message* m, std::function<void(sd_bus_message*)> onReply,
                        std::shared_ptr<Completion> done) {
    auto call = std::make_unique<Call>();
    call->self = this;
    call->onReply = std::move(onReply);
    call->done = std::move(done);
    int r = sd_bus_call_async(bus_, &call->slot, m, &Launcher::OnReply, call.get(), 0);
    if (r < 0) return r;
    Call* key = call.get();
    calls_.emplace(key, std::move(call));
    return r;
}

int Launcher::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* key = static_cast<Call*>(userdata);
    Launcher* self = key->self;
    auto it = self->calls_.find(key);
    if (it == self->calls_.end()) return 0;
    std::unique_ptr<Call> call = std::move(it->second);
    self->calls_.erase(it);
    call->onReply(m);
    // sd-bus holds its own reference while this handler runs.
    sd_bus_slot_unref(call->slot);
    return 0;
}

void Launcher::SendRegister(const std::string& eventName) {
    NameState& state = names_[eventName];
    state.pending = true;
    state.recheck = false;
    sd_bus_message* m = nullptr;
    // Auto-start (the default of a method call) lets the bus activate the
    // service for the first registration.
    int r = sd_bus_message_new_method_call(bus_, &m, SERVICE_NAME, SERVICE_PATH,
                                           SERVICE_INTERFACE, "Register");
    if (r >= 0) r = AppendBytes(m, eventName.data(), eventName.size());
    if (r >= 0)
        r = CallAsync(m, [this, eventName](sd_bus_message* reply) {
            auto it = names_.find(eventName);
            if (it == names_.end()) return;
            NameState& st = it->second;
            st.pending = false;
            Result result = FromReply(reply);
            if (result.code == STATUS_OK) {
                const char* sender = sd_bus_message_get_sender(reply);
                st.registeredAt = sender ? sender : "";
                if (serviceOwner_.empty()) serviceOwner_ = st.registeredAt;
                if (ReadBytes(reply, st.endpointId) < 0) st.endpointId.clear();
            }
            for (auto& waiter : st.waiters) waiter->Finish(result);
            st.waiters.clear();
            if (st.recheck) {
                st.recheck = false;
                if (!serviceOwner_.empty() && st.registeredAt != serviceOwner_)
                    SendRegister(eventName);
            }
        });
    sd_bus_message_unref(m);
    if (r < 0) {
        state.pending = false;
        for (auto& waiter : state.waiters)
            waiter->Finish({CodeForErrno(r), "cannot register: " + ErrnoText(r)});
        state.waiters.clear();
    }
}

void Launcher::SendEvent(const Outgoing& event, const std::shared_ptr<Completion>& done) {
    bool withFd = event.fd >= 0;
    if (withFd && sd_bus_can_send(bus_, SD_BUS_TYPE_UNIX_FD) <= 0) {
        done->Finish({STATUS_TOO_LARGE,
                      "event too large: the bus passes no file descriptors, and data above 64 KiB "
                      "travels in one"});
        return;
    }
    // Host messages go straight to the other applications (one bus hop);
    // everything else is routed by the service manager.
    bool broadcast = IsHostType(event.type, event.typeSize);
    sd_bus_message* m = nullptr;
    int r = broadcast ? sd_bus_message_new_signal(bus_, &m, BROADCAST_PATH, SERVICE_INTERFACE,
                                                  withFd ? "BroadcastFd" : "Broadcast")
                      : sd_bus_message_new_method_call(bus_, &m, SERVICE_NAME, SERVICE_PATH,
                                                       SERVICE_INTERFACE,
                                                       withFd ? "DispatchFd" : "Dispatch");
    if (r >= 0) r = AppendEvent(m, event);
    if (r < 0) {
        sd_bus_message_unref(m);
        done->Finish({r == -EINVAL ? STATUS_TOO_LARGE : CodeForErrno(r),
                      "cannot build the event: " + ErrnoText(r)});
        return;
    }
    if (broadcast) {
        // Queued on the connection is accepted: the bus takes it from there.
        r = sd_bus_send(bus_, m, nullptr);
        if (r >= 0)
            done->Finish({});
        else
            done->Finish({CodeForErrno(r), "cannot send the event: " + ErrnoText(r)});
    } else {
        r = CallAsync(
            m,
            [this, done](sd_bus_message* reply) {
                Result result = FromReply(reply);
                // sd-bus answers pending calls itself when the connection drops.
                if (result.code != STATUS_OK && sd_bus_is_open(bus_) <= 0)
                    result = {STATUS_NO_BUS, BUS_CLOSED};
                done->Finish(std::move(result));
            },
            done);
        if (r < 0) done->Finish({CodeForErrno(r), "cannot send the event: " + ErrnoText(r)});
    }
    sd_bus_message_unref(m);
}

bool Launcher::SameUser(const char* sender) {
    auto it = uids_.find(sender);
    if (it != uids_.end()) return it->second == uid_;
    sd_bus_message* reply = nullptr;
    uint32_t uid = 0;
    int r = sd_bus_call_method(bus_, DBUS_NAME, DBUS_PATH, DBUS_NAME, "GetConnectionUnixUser",
                               nullptr, &reply, "s", sender);
    if (r >= 0) r = sd_bus_message_read(reply, "u", &uid);
    sd_bus_message_unref(reply);
    // A sender that cannot be checked any more is not trusted.
    if (r <= 0) return false;
    if (uids_.size() >= MAX_KNOWN_USERS) uids_.clear();
    uids_[sender] = static_cast<uid_t>(uid);
    return uid == uid_;
}

int Launcher::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Launcher*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0) return 0;
    if (std::strcmp(name, SERVICE_NAME) == 0) {
        self->serviceOwner_ = newOwner;
        // A (new) service knows nothing of us: register again.
        for (auto& entry : self->names_) {
            NameState& state = entry.second;
            if (newOwner[0] == '\0') {
                state.registeredAt.clear();
            } else if (state.pending) {
                state.recheck = true;
            } else if (state.registeredAt != newOwner) {
                self->SendRegister(entry.first);
            }
        }
    } else if (name[0] == ':') {
        if (newOwner[0] == '\0') {
            self->uids_.erase(name);
        } else if (oldOwner[0] == '\0' && self->uniqueName_ != name) {
            // Learn a new connection's user before it sends, so that a sender
            // that exits right after its broadcast is still recognised.
            sd_bus_message* call = nullptr;
            int r = sd_bus_message_new_method_call(self->bus_, &call, DBUS_NAME, DBUS_PATH, DBUS_NAME,
                                                   "GetConnectionUnixUser");
            if (r >= 0) r = sd_bus_message_append(call, "s", name);
            if (r >= 0)
                self->CallAsync(call, [self, who = std::string(name)](sd_bus_message* reply) {
                    uint32_t uid = 0;
                    if (sd_bus_message_get_error(reply) == nullptr &&
                        sd_bus_message_read(reply, "u", &uid) > 0) {
                        if (self->uids_.size() >= MAX_KNOWN_USERS) self->uids_.clear();
                        self->uids_[who] = static_cast<uid_t>(uid);
                    }
                });
            sd_bus_message_unref(call);
        }
    }
    return 0;
}

int Launcher::OnServiceSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Launcher*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    // Only the service manager itself sends these.
    if (!sender || self->serviceOwner_.empty() || self->serviceOwner_ != sender) return 0;
    const char* member = sd_bus_message_get_member(m);
    if (member && std::strcmp(member, "Event") == 0)
        self->TakeEvent(m, false);
    else if (member && std::strcmp(member, "EventFd") == 0)
        self->TakeEvent(m, true);
    return 0;
}

int Launcher::OnBroadcast(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Launcher*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    bool withFd;
    if (member && std::strcmp(member, "Broadcast") == 0)
        withFd = false;
    else if (member && std::strcmp(member, "BroadcastFd") == 0)
        withFd = true;
    else
        return 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || self->uniqueName_ == sender || !self->SameUser(sender)) return 0;
    self->TakeEvent(m, withFd);
    return 0;
}

void Launcher::TakeEvent(sd_bus_message* m, bool withFd) {
    if (!sd_bus_message_has_signature(
            m, withFd ? protocol::EVENT_FD_SIGNATURE : protocol::EVENT_SIGNATURE))
        return;
    auto event = std::make_unique<Incoming>();
    if (ReadBytes(m, event->eventName) < 0) return;
    if (names_.count(event->eventName) == 0) return;
    int r = ReadBytes(m, event->type);
    if (r >= 0) r = sd_bus_message_read(m, "i", &event->scope);
    if (r >= 0) r = ReadBytes(m, event->appId);
    if (r >= 0) r = ReadBytes(m, event->auxText);
    if (r < 0) return;
    if (withFd) {
        int fd = -1;
        if (sd_bus_message_read(m, "h", &fd) <= 0) return;
        size_t size = 0;
        if (!protocol::SealedFileSize(fd, size)) {
            event->broken = true;
        } else {
            // The delivery thread reads it, keeping bus I/O going meanwhile.
            event->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            event->fdSize = size;
            if (event->fd < 0) event->broken = true;
        }
    } else {
        if (ReadBytes(m, event->data) < 0) return;
    }
    Queue(std::move(event));
}

void Launcher::Queue(std::unique_ptr<Incoming> event) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        incoming_.push_back(std::move(event));
        incomingCount_.fetch_add(1, std::memory_order_release);
        wake = deliveryWaiting_;
    }
    // A delivery thread that is not blocked takes the event without a wake-up.
    if (wake) deliveryCv_.notify_one();
}

// ---- delivery thread ----

void Launcher::DeliveryLoop() {
    std::deque<std::unique_ptr<Incoming>> batch;
    while (true) {
        SpinUntil([this] { return incomingCount_.load(std::memory_order_acquire) > 0 || stopDelivery_; });
        {
            std::unique_lock<std::mutex> lock(deliveryMutex_);
            if (!stopDelivery_ && incoming_.empty()) {
                deliveryWaiting_ = true;
                deliveryCv_.wait(lock, [this] { return stopDelivery_ || !incoming_.empty(); });
                deliveryWaiting_ = false;
            }
            if (stopDelivery_) break;
            // Everything queued at once: one lock for a burst.
            batch.swap(incoming_);
            incomingCount_.store(0, std::memory_order_relaxed);
        }
        while (!batch.empty() && !stopDelivery_) {
            std::unique_ptr<Incoming> event = std::move(batch.front());
            batch.pop_front();
            Deliver(std::shared_ptr<Incoming>(std::move(event)));
        }
        batch.clear();
    }
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    incoming_.clear();
}

void Launcher::Deliver(std::shared_ptr<Incoming> event) {
    Incoming& ev = *event;
    if (ev.fd >= 0) {
        if (!ev.Map()) ev.broken = true;
        close(ev.fd);
        ev.fd = -1;
    }
    std::vector<EventCallbackControl_> targets;
    {
        std::lock_guard<std::mutex> lock(registrationMutex_);
        for (const auto& registration : registrations_)
            if (registration.eventName == ev.eventName) targets.push_back(registration.control);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        // Terminate2, possibly called by the previous callback, ends delivery.
        if (stopDelivery_) return;
        DeliveredRecord delivered;
        EventData_& record = delivered.record;
        record.type = ev.type.c_str();
        record.scope = ev.scope;
        record.appId = ev.appId.c_str();
        record.auxText = ev.auxText.c_str();
        record.data = ev.broken ? "" : ev.Data();
        record.auxCode = 0;
        record.auxText2 = nullptr;
        record.failure = ev.broken ? 1 : 0;
        // The last callback's record holds the only reference, so that
        // FreeEventData releases the texts, large data included, at once.
        if (i + 1 == targets.size())
            delivered.storage = std::move(event);
        else
            delivered.storage = event;
        t_current = &delivered;
        try {
            targets[i].callback(targets[i].context, record);
        } catch (...) {
            // A failing listener must not end the application or delivery.
        }
        t_current = nullptr;
    }
}

}  // namespace launcher
}  // namespace tarvik
