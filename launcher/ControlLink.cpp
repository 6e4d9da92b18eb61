// SPDX-License-Identifier: MIT
#include "ControlLink.h"

#include "BusProtocol.h"
#include "Memfd.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace tarvik {
namespace launcher {

namespace {

using namespace protocol;

// The largest answer taken from the service: an endpoint list of many
// thousands of endpoints stays far below it.
constexpr size_t MAX_ANSWER_DATA = 64u * 1024 * 1024;

// Takes either sign, since sd-bus returns -errno while errno itself is positive: -ENOENT and
// ENOENT give the same text.
std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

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
        "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownMethod"};
    // Every failure of bus activation to start the service.
    const std::string spawnErrors = "org.freedesktop.DBus.Error.Spawn.";
    bool isUnavailable = name.compare(0, spawnErrors.size(), spawnErrors) == 0;
    for (const char* n : unavailable) isUnavailable = isUnavailable || name == n;
    if (isUnavailable) return {STATUS_NO_SERVICE, "service not available: " + name + ": " + message};
    return {STATUS_REFUSED, "refused by the service manager: " + name + ": " + message};
}

// Appends the array's entries to out and returns a negative errno on failure. Entries read before
// a failure stay in out, so the caller must discard them, as SendRegister does. An empty array is
// a success that adds nothing.
int ReadEntries(sd_bus_message* m, std::vector<DirEntry>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(ayayayu)");
    // Entering a struct gives a positive value, 0 at the array's end and a negative one on a
    // mismatch; r carries all three to the code after the loop.
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'r', "ayayayu")) > 0) {
        DirEntry e;
        uint32_t pid = 0;
        r = ReadBytes(m, e.id);
        if (r >= 0) r = ReadBytes(m, e.appId);
        if (r >= 0) r = ReadBytes(m, e.socketName);
        if (r >= 0) r = sd_bus_message_read(m, "u", &pid);
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
        e.pid = static_cast<pid_t>(pid);
        out.push_back(std::move(e));
        // The loop goes on only while r is positive, so whatever success value the struct's end
        // returned must not be left to decide it.
        r = 1;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace

// One method call whose reply is still awaited. calls_ owns it under its own address, and the same
// address is sd-bus's userdata; moving the unique_ptr leaves that address unchanged.
struct ControlLink::Call {
    ControlLink* self = nullptr;
    sd_bus_slot* slot = nullptr;
    uint64_t generation = 0;
    std::function<void(sd_bus_message*)> onReply;
};

// Keeps only a reference, so the host must outlive the link. Nothing is opened before Connect;
// from then on the handlers run from Process, and Kick decides what is sent.
ControlLink::ControlLink(Host& host) : host_(host) {}

ControlLink::~ControlLink() { Close(); }

// Does nothing when already connected. A failure is also kept in failure_, because Register and
// Request answer with it for as long as there is no bus.
Result ControlLink::Connect() {
    if (bus_) return {};
    sd_bus* bus = nullptr;
    // A connection of our own: the application's default bus object, if it
    // has one, is never shared with our thread.
    int r = sd_bus_open_user_with_description(&bus, "tarvik-launcher");
    // Both matches are in place before the owner is asked for below, so a change of owner in
    // between still arrives as a signal.
    if (r >= 0) r = sd_bus_add_match(bus, nullptr, ServiceOwnerMatch().c_str(), &OnOwnerChanged, this);
    if (r >= 0) r = sd_bus_add_match(bus, nullptr, ServiceSignalMatch().c_str(), &OnSignal, this);
    if (r < 0) {
        // If opening failed, bus is still null, which this call accepts.
        sd_bus_flush_close_unref(bus);
        failure_ = {STATUS_NO_BUS, "cannot connect to the session bus: " + ErrnoText(r)};
        return failure_;
    }
    bus_ = bus;
    failure_ = {};
    credentials_ = std::make_unique<CredentialCache>(bus_);
    // The current owner, if any; later changes come as NameOwnerChanged.
    auto call = std::make_unique<Call>();
    // owner_ is tested because a NameOwnerChanged may have been handled before this answer; the
    // signal is then the newer word and the answer is dropped. An error reply means nobody owns
    // the name, and starting the service is left to Kick.
    call->onReply = [this](sd_bus_message* reply) {
        const char* owner = nullptr;
        if (!sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_read(reply, "s", &owner) > 0 && owner && owner_.empty())
            SetOwner(owner);
    };
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(bus_, &m, DBUS_NAME, DBUS_PATH, DBUS_NAME, "GetNameOwner");
    if (r >= 0) r = sd_bus_message_append(m, "s", SERVICE_NAME);
    if (r >= 0) CallAsync(m, std::move(call));
    sd_bus_message_unref(m);
    return {};
}

int ControlLink::Fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

uint32_t ControlLink::PollEvents() const {
    if (!bus_) return 0;
    int events = sd_bus_get_events(bus_);
    return events < 0 ? 0 : static_cast<uint32_t>(events);
}

// An absolute time in microseconds on CLOCK_MONOTONIC, as sd-bus gives it, not a duration.
// UINT64_MAX stands for no deadline, and also for no bus or a failed query.
uint64_t ControlLink::Deadline() const {
    uint64_t usec = UINT64_MAX;
    if (bus_ && sd_bus_get_timeout(bus_, &usec) < 0) usec = UINT64_MAX;
    return usec;
}

bool ControlLink::Due() const {
    uint64_t usec = Deadline();
    if (usec == UINT64_MAX) return false;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both sides are microseconds: 12 s and 345678900 ns make 12345678, so a deadline of 12345000
    // is due and one of 12346000 is not. A deadline of 0 is due at once.
    return usec <= static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void ControlLink::Process() {
    // One sd_bus_process call handles at most one message, so it is repeated until it returns 0,
    // nothing left to do. bus_ is tested on every round because LostBus and Close set it to null.
    while (bus_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            LostBus(r);
            return;
        }
        if (r == 0) return;
    }
}

// Returns the link to its unconnected state. names_ keeps its entries with their socket names and
// application ids, so after another Connect they are registered again once a service owner has
// been verified.
void ControlLink::LostBus(int r) {
    failure_ = {STATUS_NO_BUS, "the session bus connection is closed: " + ErrnoText(r)};
    // Pending calls end with sd-bus's own answers once it closes; what has
    // not gone out yet fails here.
    FailRequests(failure_);
    // Runs before the loop below clears the marks, so it reports only names that are neither
    // registered nor in flight. For the others OnBusLost is the notice.
    FailRegistrations(failure_);
    for (auto& entry : calls_) sd_bus_slot_unref(entry.second->slot);
    calls_.clear();
    // The cache was built on bus_, so it goes before the connection does.
    credentials_.reset();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    owner_.clear();
    ownerState_ = Owner::NONE;
    starting_ = false;
    for (auto& entry : names_) {
        entry.second.registeredWith.clear();
        entry.second.inFlight = false;
    }
    // Told last, when bus_ is null and every name is marked unregistered, so a host that calls
    // back in finds a consistent link.
    host_.OnBusLost(failure_);
}

// Takes over the call but not the message, which the caller still unreferences. When sending
// fails, onReply can run before this returns, so callers set marks such as starting_ and inFlight
// first; set afterwards, they would overwrite what the handler cleared.
void ControlLink::CallAsync(sd_bus_message* m, std::unique_ptr<Call> call) {
    call->self = this;
    call->generation = generation_;
    // The last argument, 0, selects sd-bus's default timeout, after which the handler gets an
    // error reply; a silent service thus still ends the call.
    int r = sd_bus_call_async(bus_, &call->slot, m, &ControlLink::OnReply, call.get(), 0);
    if (r < 0) {
        // Answered at once, as the bus would answer a failed call.
        sd_bus_message* error = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_error_set_errno(&e, r);
        if (sd_bus_message_new_method_errorf(m, &error, e.name, "cannot send to the service manager: %s",
                                             ErrnoText(r).c_str()) >= 0)
            call->onReply(error);
        sd_bus_message_unref(error);
        sd_bus_error_free(&e);
        return;
    }
    Call* key = call.get();
    calls_.emplace(key, std::move(call));
}

int ControlLink::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* key = static_cast<Call*>(userdata);
    ControlLink* self = key->self;
    auto it = self->calls_.find(key);
    if (it == self->calls_.end()) return 0;
    // Taken out of calls_ before the handler runs, because handlers send further calls and so
    // change the map. The local pointer keeps the running closure alive until the end.
    std::unique_ptr<Call> call = std::move(it->second);
    self->calls_.erase(it);
    call->onReply(m);
    // sd-bus holds its own reference while this handler runs.
    sd_bus_slot_unref(call->slot);
    return 0;
}

int ControlLink::OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ControlLink*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) <= 0) return 0;
    // The bus sends an empty string as the new owner when the name was given up, which SetOwner
    // treats as the service being gone.
    if (std::strcmp(name, SERVICE_NAME) == 0) self->SetOwner(newOwner);
    return 0;
}

// Moves the link to another owner of the service's name. A registration lives in one service
// process, so every name loses its marks here and is registered anew with the next owner.
void ControlLink::SetOwner(const std::string& owner) {
    // Hearing of the same owner twice must not repeat its check or the registrations.
    if (owner == owner_ && ownerState_ != Owner::NONE) return;
    if (!owner_.empty() && credentials_) credentials_->Forget(owner_);
    owner_ = owner;
    // Makes answers about earlier owners stale. If the check of :1.5 was asked at generation 7 and
    // :1.9 then takes the name at 8, the late answer carries 7 and is ignored.
    ++generation_;
    for (auto& entry : names_) {
        entry.second.registeredWith.clear();
        entry.second.inFlight = false;
    }
    if (owner.empty()) {
        ownerState_ = Owner::NONE;
        // A service that went away is started again only when something
        // needs it: every registration does, so a restart follows at once.
        Kick();
        return;
    }
    // Set before asking, so that it cannot overwrite a verdict the callback has already given.
    ownerState_ = Owner::CHECKING;
    uint64_t generation = generation_;
    credentials_->Get(owner, [this, generation](const PeerCredentials& c) {
        if (generation != generation_) return;
        // Credentials that could not be read count as FOREIGN, like those of another user:
        // registrations and requests go only to an owner known to run under our effective uid.
        ownerState_ = c.ok && c.uid == geteuid() ? Owner::TRUSTED : Owner::FOREIGN;
        Kick();
    });
}

// Sends whatever can be sent in the present owner state. It is called after each change that may
// unblock something: a new name, a new request, a change of owner or a finished check. Calling it
// once too often is harmless, since the marks it tests keep it from sending a registration or a
// start twice.
void ControlLink::Kick() {
    if (!bus_) return;
    bool demand = !requests_.empty();
    for (const auto& entry : names_)
        if (entry.second.registeredWith != owner_ || owner_.empty()) demand = true;
    switch (ownerState_) {
    case Owner::TRUSTED:
        // Registrations go out before queued requests, and the bus keeps the order of messages
        // from one sender to one receiver, so the service sees a name registered before that
        // name's requests.
        for (auto& entry : names_)
            if (entry.second.registeredWith != owner_ && !entry.second.inFlight) SendRegister(entry.first);
        while (!requests_.empty()) {
            // Removed only after sending, because SendRequest works on a reference into the queue.
            SendRequest(requests_.front());
            requests_.pop_front();
        }
        return;
    case Owner::CHECKING:
        // Nothing is lost by returning: the credentials callback in SetOwner calls Kick again.
        return;
    case Owner::FOREIGN: {
        Result why{STATUS_NO_SERVICE,
                   "service not available: its name is owned by a process of another user"};
        FailRequests(why);
        FailRegistrations(why);
        return;
    }
    case Owner::NONE:
        break;
    }
    // starting_ allows one start attempt at a time; names and requests that arrive meanwhile wait
    // for its outcome.
    if (!demand || starting_) return;
    starting_ = true;
    auto call = std::make_unique<Call>();
    call->onReply = [this](sd_bus_message* reply) {
        starting_ = false;
        Result result = FromReply(reply);
        if (result.code != STATUS_OK) {
            // The queue is kept in this case, and the owner's own check decides what becomes of
            // it.
            if (ownerState_ != Owner::NONE) return;  // it appeared meanwhile
            FailRequests(result);
            FailRegistrations(result);
            return;
        }
        // The owner's signal may have come before this reply, and then there is nothing to ask.
        if (!owner_.empty()) return;
        // Started (or already running): find out who owns the name.
        auto ask = std::make_unique<Call>();
        ask->onReply = [this](sd_bus_message* r) {
            const char* owner = nullptr;
            if (!sd_bus_message_is_method_error(r, nullptr) && sd_bus_message_read(r, "s", &owner) > 0 &&
                owner && owner_.empty())
                SetOwner(owner);
        };
        sd_bus_message* m = nullptr;
        int e = sd_bus_message_new_method_call(bus_, &m, DBUS_NAME, DBUS_PATH, DBUS_NAME, "GetNameOwner");
        if (e >= 0) e = sd_bus_message_append(m, "s", SERVICE_NAME);
        if (e >= 0) CallAsync(m, std::move(ask));
        sd_bus_message_unref(m);
    };
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, DBUS_NAME, DBUS_PATH, DBUS_NAME,
                                           "StartServiceByName");
    if (r >= 0) r = sd_bus_message_append(m, "su", SERVICE_NAME, 0u);
    if (r >= 0) CallAsync(m, std::move(call));
    sd_bus_message_unref(m);
    if (r < 0) {
        // Without this reset, no later Kick would try to start the service again.
        starting_ = false;
        Result why{STATUS_NO_SERVICE, "service not available: " + ErrnoText(r)};
        FailRequests(why);
        FailRegistrations(why);
    }
}

// The queue is emptied before the host hears of any failure, so a request the host makes from its
// callback joins a fresh queue and is neither failed with the old reason nor able to disturb the
// loop.
void ControlLink::FailRequests(const Result& why) {
    std::deque<OwnedEvent> failed;
    failed.swap(requests_);
    for (const auto& e : failed) host_.OnRequestFailed(e.eventName, e.type, why);
}

// Tells the host about names that have no registration and none under way. They stay in names_, so
// the next Kick tries them again.
void ControlLink::FailRegistrations(const Result& why) {
    for (auto& entry : names_)
        if (entry.second.registeredWith.empty() && !entry.second.inFlight)
            host_.OnRegistrationFailed(entry.first, why);
}

void ControlLink::Register(const std::string& name, const std::string& socketName) {
    Name& n = names_[name];
    // Stored before the bus is looked at, so that a name given while there is no connection is
    // registered after a later Connect.
    n.socketName = socketName;
    if (!bus_) {
        host_.OnRegistrationFailed(name, failure_);
        return;
    }
    Kick();
}

// Names that were not given to Register are ignored, and so is an unchanged id. For a name not yet
// sent, storing the id is enough, because SendRegister puts it into the call.
void ControlLink::SetAppId(const std::string& name, const std::string& appId) {
    auto it = names_.find(name);
    if (it == names_.end() || it->second.appId == appId) return;
    it->second.appId = appId;
    if (!bus_ || ownerState_ != Owner::TRUSTED || it->second.registeredWith != owner_) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), SERVICE_PATH, SERVICE_INTERFACE,
                                           METHOD_SET_APP_ID);
    if (r >= 0) r = AppendBytes(m, name);
    if (r >= 0) r = AppendBytes(m, appId);
    // No reply is wanted, so the host is not told how this call ends.
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
}

// Needs a verified owner, which Kick ensures. The mark n.inFlight keeps Kick from sending the same
// name again until the answer, or a change of owner, clears it.
void ControlLink::SendRegister(const std::string& name) {
    Name& n = names_[name];
    n.inFlight = true;
    auto call = std::make_unique<Call>();
    std::string owner = owner_;
    call->onReply = [this, name, owner](sd_bus_message* reply) {
        auto it = names_.find(name);
        if (it == names_.end()) return;
        Name& st = it->second;
        // An answer of a service that has gone since: the next one is asked.
        if (owner != owner_) return;
        // Cleared only after the owner test: SetOwner has already reset the old mark, and a set
        // one may by now belong to the registration sent to the next owner.
        st.inFlight = false;
        Result result = FromReply(reply);
        std::string id;
        std::vector<DirEntry> entries;
        // The answer is the endpoint's own id followed by the directory entries. The whole
        // signature is tested first, so a reply of another shape is refused before any part of it
        // is used.
        if (result.code == STATUS_OK &&
            (!sd_bus_message_has_signature(reply, "aya(ayayayu)") || ReadBytes(reply, id) < 0 ||
             ReadEntries(reply, entries) < 0))
            result = {STATUS_FAILED, "the service manager's answer to a registration is malformed"};
        if (result.code != STATUS_OK) {
            host_.OnRegistrationFailed(name, result);
            return;
        }
        // Marked before the host is told, so a Kick caused by its callback does not register the
        // name a second time.
        st.registeredWith = owner;
        st.endpointId = id;
        host_.OnRegistered(name, id, std::move(entries));
    };
    sd_bus_message* m = nullptr;
    // Addressed to the owner's unique name rather than to SERVICE_NAME, so the call cannot reach
    // another process that takes over the name after the check.
    int r = sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), SERVICE_PATH, SERVICE_INTERFACE,
                                           METHOD_REGISTER);
    if (r >= 0) r = AppendBytes(m, name);
    if (r >= 0) r = AppendBytes(m, n.appId);
    if (r >= 0) r = AppendBytes(m, n.socketName);
    if (r >= 0) CallAsync(m, std::move(call));
    sd_bus_message_unref(m);
    if (r < 0) {
        n.inFlight = false;
        host_.OnRegistrationFailed(name, {STATUS_FAILED, "cannot register: " + ErrnoText(r)});
    }
}

// Without a bus the request fails at once and is not queued for a later connection.
void ControlLink::Request(OwnedEvent event) {
    if (!bus_) {
        host_.OnRequestFailed(event.eventName, event.type, failure_);
        return;
    }
    // The service answers an application's own requests with its own
    // endpoint: the registration goes first.
    requests_.push_back(std::move(event));
    Kick();
}

void ControlLink::SendRequest(const OwnedEvent& event) {
    EventView view = event.View();
    int fd = -1;
    // Data above the threshold travels in a sealed memfd and through another method; data of
    // exactly MEMFD_THRESHOLD bytes still goes inside the message.
    if (event.data.size() > MEMFD_THRESHOLD) {
        fd = SealedMemfd(event.data.data(), event.data.size());
        if (fd < 0) {
            host_.OnRequestFailed(event.eventName, event.type,
                                  {STATUS_TOO_LARGE, "cannot hold the request in a memfd: " + ErrnoText(errno)});
            return;
        }
        view.fd = fd;
    }
    auto call = std::make_unique<Call>();
    // The name and type are copied, because Kick removes the event from the queue long before the
    // reply comes. Only failures are passed on from here.
    call->onReply = [this, name = event.eventName, type = event.type](sd_bus_message* reply) {
        Result result = FromReply(reply);
        if (result.code != STATUS_OK) host_.OnRequestFailed(name, type, result);
    };
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, owner_.c_str(), SERVICE_PATH, SERVICE_INTERFACE,
                                           fd >= 0 ? METHOD_REQUEST_FD : METHOD_REQUEST);
    if (r >= 0) r = AppendEvent(m, view);
    if (r >= 0) CallAsync(m, std::move(call));
    sd_bus_message_unref(m);
    // sd-bus puts a duplicate of a descriptor into its message, so ours is closed whether or not
    // the call was sent.
    if (fd >= 0) close(fd);
    if (r < 0)
        host_.OnRequestFailed(event.eventName, event.type,
                              {STATUS_FAILED, "cannot build the request: " + ErrnoText(r)});
}

int ControlLink::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<ControlLink*>(userdata)->TakeSignal(m);
    return 0;
}

void ControlLink::TakeSignal(sd_bus_message* m) {
    // The bus daemon fills in the sender as a unique name, the same form owner_ has, so the two
    // can be compared directly.
    const char* sender = sd_bus_message_get_sender(m);
    // Only the verified owner of the service's name speaks for the service.
    if (!sender || ownerState_ != Owner::TRUSTED || owner_ != sender) return;
    const char* member = sd_bus_message_get_member(m);
    if (!member) return;
    if (std::strcmp(member, SIGNAL_EVENT) == 0 || std::strcmp(member, SIGNAL_EVENT_FD) == 0) {
        OwnedEvent event;
        if (ReadEvent(m, std::strcmp(member, SIGNAL_EVENT_FD) == 0, MAX_ANSWER_DATA, event) < 0) return;
        // Events for names this link was not asked to register are dropped. Being in names_ is
        // enough; the registration need not be complete.
        if (names_.count(event.eventName)) host_.OnServiceEvent(std::move(event));
    } else if (std::strcmp(member, SIGNAL_ENDPOINT_ADDED) == 0) {
        if (!sd_bus_message_has_signature(m, ENDPOINT_ADDED_SIGNATURE)) return;
        std::string name;
        DirEntry e;
        uint32_t pid = 0;
        // Read in the order of the signature tested above; a failed read drops the whole signal,
        // so the host gets no half-filled entry.
        if (ReadBytes(m, name) < 0 || ReadBytes(m, e.id) < 0 || ReadBytes(m, e.appId) < 0 ||
            ReadBytes(m, e.socketName) < 0 || sd_bus_message_read(m, "u", &pid) < 0)
            return;
        e.pid = static_cast<pid_t>(pid);
        host_.OnEndpointAdded(name, std::move(e));
    } else if (std::strcmp(member, SIGNAL_ENDPOINT_REMOVED) == 0) {
        if (!sd_bus_message_has_signature(m, ENDPOINT_REMOVED_SIGNATURE)) return;
        std::string name, id;
        if (ReadBytes(m, name) < 0 || ReadBytes(m, id) < 0) return;
        host_.OnEndpointRemoved(name, id);
    }
}

// Tells whether the link is still waiting to send a request or to hear about a registration.
// Requests already handed to sd-bus do not count, nor do names that wait for a service to appear.
bool ControlLink::Settled() const {
    if (!bus_) return true;
    if (!requests_.empty() && ownerState_ != Owner::FOREIGN) return false;
    for (const auto& entry : names_)
        if (entry.second.inFlight) return false;
    return true;
}

// Also run by the destructor, and harmless when repeated. Unlike LostBus it tells the host
// nothing.
void ControlLink::Close() {
    // Dropping the slots cancels their reply handlers, which hold this object's address and must
    // not run once it is gone.
    for (auto& entry : calls_) sd_bus_slot_unref(entry.second->slot);
    calls_.clear();
    credentials_.reset();
    if (bus_) {
        // Requests already accepted go out before the connection closes;
        // closing it ends our endpoints at the service.
        sd_bus_flush(bus_);
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

}  // namespace launcher
}  // namespace tarvik
