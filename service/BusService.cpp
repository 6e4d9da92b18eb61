// SPDX-License-Identifier: MIT
#include "BusService.h"

#include "BusEvent.h"
#include "BusProtocol.h"
#include "GetEndPointsMessage.h"
#include "Memfd.h"
#include "RuntimeDir.h"
#include "State.h"
#include "TarvikMessageLib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace tarvik {
namespace service {

namespace {

using namespace protocol;
namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;

// Calls one sender may have waiting while the bus tells who it is.
constexpr size_t MAX_HELD_PER_SENDER = 256;

// Names and ids reach the applications as NUL-terminated texts; a NUL would
// cut them there, so they are cut here, where the directory is kept.
void CutAtNul(std::string& text) {
    // The search runs over the std::string's own length, so it finds a NUL in the middle: "ab\0cd"
    // shrinks to "ab", and a text that starts with NUL becomes empty.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
}

// Bytes of a text that a log line shows: enough to tell a type or a name,
// and a hostile megabyte does not flood the log.
constexpr size_t LOGGED_TEXT = 80;

// Printable form of a text for the log.
std::string Printable(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned, since a negative char would be widened to an int and print
    // as more than two hex digits. Cutting to 80 bytes first bounds the result: at four characters
    // for each escaped byte plus the dots, it is at most 323 characters.
    for (unsigned char c : text.substr(0, LOGGED_TEXT)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Four characters and the NUL: a line feed becomes \x0a, so a text from a caller
            // cannot start a log line of its own.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > LOGGED_TEXT) out += "...";
    return out;
}

// Writes one element of the array in Register's answer. Each step runs only if the ones before it
// succeeded, so the first negative code is what the caller gets, and the half-built message must
// then be dropped.
int AppendEntry(sd_bus_message* m, const Endpoint& e) {
    int r = sd_bus_message_open_container(m, 'r', "ayayayu");
    if (r >= 0) r = AppendBytes(m, e.id);
    if (r >= 0) r = AppendBytes(m, e.appId);
    if (r >= 0) r = AppendBytes(m, e.socketName);
    if (r >= 0) r = sd_bus_message_append(m, "u", static_cast<uint32_t>(e.pid));
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

const sd_bus_vtable* Vtable();

}  // namespace

// The effective user id is taken once here, and Serve compares each caller with it. The router
// gets a new random prefix in each run, which keeps new endpoint ids apart from those restored
// from an earlier one.
BusService::BusService(bool verbose) : verbose_(verbose), uid_(geteuid()), router_(RandomPrefix()) {}

BusService::~BusService() {
    // The order matters: the engine's queued jobs hold callbacks that point to this object and
    // send on bus_, so they go first. Held messages, the credential cache and the slots also
    // depend on the connection and are released before it.
    engine_.reset();
    // OnMethod took a reference for each held call. Those still waiting here are dropped without
    // an answer.
    for (auto& entry : held_)
        for (sd_bus_message* m : entry.second) sd_bus_message_unref(m);
    credentials_.reset();
    sd_bus_slot_unref(matchSlot_);
    sd_bus_slot_unref(objectSlot_);
    if (bus_) {
        // The bus has gone, and the session with it: its directory is of no
        // use to anyone. A service that is only stopped keeps it for the next.
        if (sd_bus_is_open(bus_) <= 0 && !statePath_.empty()) unlink(statePath_.c_str());
        sd_bus_detach_event(bus_);
        sd_bus_flush_close_unref(bus_);
    }
}

void BusService::Log(const char* format, ...) const {
    if (!verbose_) return;
    va_list args;
    va_start(args, format);
    std::fputs("tarvik-service-manager: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The steps build on each other: connect, restore the directory, publish the object, watch for
// closing connections, and only then claim the name by which launchers find the service. Nothing
// is undone on failure; the destructor releases what was set up so far.
int BusService::Start(const std::string& address, sd_event* loop, std::string& error) {
    loop_ = loop;
    int r;
    std::string target = address;
    // Started by bus activation: serve the bus that started us.
    if (target.empty() && getenv("DBUS_STARTER_ADDRESS")) target = getenv("DBUS_STARTER_ADDRESS");
    if (!target.empty()) {
        r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, target.c_str());
        // Makes sd-bus greet the bus daemon as a client, which is what gives this connection its
        // unique name. It has to be set before sd_bus_start.
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_set_description(bus_, "tarvik-service-manager");
        if (r >= 0) r = sd_bus_start(bus_);
    } else {
        r = sd_bus_open_user_with_description(&bus_, "tarvik-service-manager");
    }
    if (r < 0) {
        error = std::string("cannot connect to the session bus: ") + std::strerror(-r);
        return r;
    }
    credentials_ = std::make_unique<CredentialCache>(bus_);

    // The directory of an earlier run on this bus, for the endpoints whose
    // launchers are still connected: it is complete before anyone is
    // answered, and the applications keep their ids.
    sd_id128_t busId;
    // Unique names such as :1.42 mean something only on the bus that gave them out, so the path of
    // the saved directory is derived from the id of this bus.
    char busIdText[SD_ID128_STRING_MAX] = "";
    if (sd_bus_get_bus_id(bus_, &busId) >= 0) sd_id128_to_string(busId, busIdText);
    std::string why;
    statePath_ = StatePath(busIdText, why);
    if (statePath_.empty()) Log("the directory will not outlive this run: %s", why.c_str());
    std::vector<Endpoint> saved = statePath_.empty() ? std::vector<Endpoint>() : LoadState(statePath_);
    if (!saved.empty()) {
        // The names now on the bus decide which saved endpoints survive. If ListNames fails, the
        // list stays empty and Restore keeps none of them.
        std::vector<std::string> live;
        sd_bus_message* reply = nullptr;
        char** names = nullptr;
        if (sd_bus_call_method(bus_, DBUS_NAME, DBUS_PATH, DBUS_NAME, "ListNames", nullptr, &reply, "") >= 0 &&
            sd_bus_message_read_strv(reply, &names) >= 0 && names) {
            // sd_bus_message_read_strv hands over both the array and its strings, so each string
            // is freed after it is copied, and then the array itself.
            for (char** n = names; *n; ++n) {
                live.emplace_back(*n);
                free(*n);
            }
            free(names);
        }
        sd_bus_message_unref(reply);
        router_.Restore(std::move(saved), live);
        Log("took up %zu endpoints of an earlier run", router_.EndpointCount());
    }
    // Runs even when nothing was restored, so the file at once matches the router and no longer
    // lists endpoints whose connections have gone.
    SaveDirectory();

    // The last argument comes back as userdata in Guarded, which casts it to BusService, so it
    // must be this object and not a member or a base of another type.
    r = sd_bus_add_object_vtable(bus_, &objectSlot_, SERVICE_PATH, SERVICE_INTERFACE, Vtable(), this);
    if (r < 0) {
        error = std::string("cannot publish the service object: ") + std::strerror(-r);
        return r;
    }
    // In place before the name is claimed, so that a launcher that registers and soon closes is
    // noticed and its endpoints are dropped.
    r = sd_bus_add_match(bus_, &matchSlot_,
                         "type='signal',sender='org.freedesktop.DBus',"
                         "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged'",
                         &Guarded<&BusService::OnNameOwnerChanged>, this);
    if (r < 0) {
        error = std::string("cannot watch bus names: ") + std::strerror(-r);
        return r;
    }
    // With no flags the request neither queues behind a present owner nor replaces it. A second
    // service manager therefore gets -EEXIST at once and ends with an error.
    r = sd_bus_request_name(bus_, SERVICE_NAME, 0);
    if (r < 0) {
        error = r == -EEXIST ? std::string("another service manager owns ") + SERVICE_NAME
                             : std::string("cannot own ") + SERVICE_NAME + ": " + std::strerror(-r);
        return r;
    }
    r = sd_bus_attach_event(bus_, loop, SD_EVENT_PRIORITY_NORMAL);
    // When the bus goes away the event loop exits instead of running on without a connection. The
    // destructor then finds the bus closed and removes the state file.
    if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus_, 1);
    if (r < 0) {
        error = std::string("cannot run the event loop: ") + std::strerror(-r);
        return r;
    }
    // Calls reach the handlers only when the loop runs, after Start has returned, so Request can
    // use engine_ without checking for null.
    engine_ = std::make_unique<AppRequestEngine>(loop, target);
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    Log("serving %s as %s", SERVICE_NAME, unique ? unique : "?");
    return 0;
}

template <int (BusService::*Handler)(sd_bus_message*, sd_bus_error*)>
int BusService::Guarded(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Exceptions must not cross sd-bus's C frames; a call that cannot be
    // served gets an error answer with the failure's own text.
    try {
        return (static_cast<BusService*>(userdata)->*Handler)(m, error);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception& e) {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
    }
}

// Entry point of all methods in the vtable. A call whose sender is already known is served at
// once; otherwise it is held, and the callback given to the credential cache serves it later.
// Returning 1 tells sd-bus that the call is dealt with, even if its answer comes later.
int BusService::OnMethod(sd_bus_message* m, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(m);
    // Senders are keyed by unique name, which begins with a colon and belongs to one connection.
    // Without one there is nobody to identify, and sd-bus turns the negative code into an error
    // answer.
    if (!sender || sender[0] != ':') return -EINVAL;
    // The bus is asked who the sender is without waiting for it; the call
    // waits, in order with the sender's later calls.
    auto& queue = held_[sender];
    // The cache is asked only when nothing is waiting. With calls still held, serving this one
    // directly would let it overtake them.
    if (queue.empty()) {
        if (const PeerCredentials* known = credentials_->Find(sender)) {
            // The lookup in held_ has just created an empty queue for this sender, and it must not
            // stay behind. The reference queue is dead after this line.
            held_.erase(sender);
            Serve(m, *known);
            return 1;
        }
    }
    // With 256 calls waiting, the 257th is refused at once and not kept, so the memory one
    // connection can tie up here stays bounded.
    if (queue.size() >= MAX_HELD_PER_SENDER) {
        ReplyError(m, ERROR_BUSY, "too many calls wait for the bus to identify their sender");
        return 1;
    }
    // sd-bus drops its own reference when the handler returns; this one keeps the message alive
    // until the callback or OnNameOwnerChanged releases it.
    queue.push_back(sd_bus_message_ref(m));
    // Only the first held call asks for the credentials; later ones join the queue and are served
    // by the same callback. The name is copied because sender points into the message.
    if (queue.size() == 1) {
        std::string name = sender;
        credentials_->Get(name, [this, name](const PeerCredentials& c) {
            auto it = held_.find(name);
            // OnNameOwnerChanged removes the queue when the sender disconnects, and then there is
            // nobody left to answer.
            if (it == held_.end()) return;
            // The queue is taken out of the map before any call is served, so nothing that changes
            // held_ in the meantime can disturb the loop.
            std::deque<sd_bus_message*> calls = std::move(it->second);
            held_.erase(it);
            for (sd_bus_message* call : calls) {
                // This runs from the cache's callback and not under OnMethod, so exceptions are
                // caught here for each call: one that fails gets its error answer, and the rest
                // are still served and released.
                try {
                    Serve(call, c);
                } catch (const std::exception& e) {
                    ReplyError(call, SD_BUS_ERROR_FAILED, e.what());
                }
                sd_bus_message_unref(call);
            }
        });
    }
    return 1;
}

// The one gate before the handlers: a sender whose credentials could not be read is refused just
// like one of another user. The vtable admits only four methods, so whatever is neither Register
// nor SetAppId is one of the two request forms.
void BusService::Serve(sd_bus_message* m, const PeerCredentials& c) {
    if (!c.ok || c.uid != uid_) {
        if (verbose_)
            Log("refusing %s: %s", sd_bus_message_get_sender(m),
                c.ok ? ("of user " + std::to_string(c.uid)).c_str() : c.error.c_str());
        ReplyError(m, ERROR_ACCESS_DENIED, "not a connection of this user");
        return;
    }
    const char* member = sd_bus_message_get_member(m);
    if (std::strcmp(member, METHOD_REGISTER) == 0)
        Register(m, c);
    else if (std::strcmp(member, METHOD_SET_APP_ID) == 0)
        SetAppId(m);
    else
        Request(m, std::strcmp(member, METHOD_REQUEST_FD) == 0);
}

void BusService::ReplyError(sd_bus_message* m, const char* name, const std::string& text) {
    // A caller that set the no-reply flag gets nothing, as D-Bus asks; the refusal is then silent.
    if (sd_bus_message_get_expect_reply(m)) sd_bus_reply_method_errorf(m, name, "%s", text.c_str());
}

// Adds or refreshes the caller's endpoint, saves the directory, tells the other launchers and then
// answers with the endpoint's id and the list for that event name. The pid comes from the bus's
// credentials, not from the caller's arguments.
void BusService::Register(sd_bus_message* m, const PeerCredentials& c) {
    std::string name, appId, socket;
    if (!sd_bus_message_has_signature(m, REGISTER_IN) || ReadBytes(m, name) < 0 ||
        ReadBytes(m, appId) < 0 || ReadBytes(m, socket) < 0) {
        ReplyError(m, ERROR_INVALID_ARGS, "Register takes an event name, an application id and a socket name");
        return;
    }
    // Cut before the lengths are checked, so the limit applies to the text that is kept and not to
    // bytes after a NUL.
    CutAtNul(name);
    CutAtNul(appId);
    if (name.size() > MAX_NAME_TEXT || appId.size() > MAX_NAME_TEXT) {
        ReplyError(m, ERROR_INVALID_ARGS,
                   "event names and application ids hold at most " + std::to_string(MAX_NAME_TEXT) + " bytes");
        return;
    }
    const std::string sender = sd_bus_message_get_sender(m);
    Endpoint endpoint;
    switch (router_.Register(sender, c.pid, name, appId, socket, endpoint)) {
    case RegisterResult::TOO_MANY:
        ReplyError(m, ERROR_LIMITS_EXCEEDED,
                   "a connection may hold at most " + std::to_string(MAX_ENDPOINTS_PER_CONNECTION) +
                       " endpoints");
        return;
    case RegisterResult::BAD_SOCKET:
        ReplyError(m, ERROR_INVALID_ARGS, "not a launcher's socket name: " + Printable(socket));
        return;
    case RegisterResult::NEW:
    // A repeated registration is saved and announced like a new one, because its socket name, pid
    // or application id may have changed.
    case RegisterResult::SAME:
        break;
    }
    SaveDirectory();
    if (verbose_)
        Log("register %s (pid %d): %s for %s", sender.c_str(), static_cast<int>(c.pid), endpoint.id.c_str(),
            Printable(name).c_str());
    // Everyone else hears of the endpoint before its owner does, so that
    // whoever it first sends to knows it already.
    Announce(endpoint, sender);

    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = AppendBytes(reply, endpoint.id);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ayayayu)");
    // The router already holds the caller's endpoint, so the list contains it too; the caller can
    // tell it by the id that comes first.
    for (const auto& e : router_.Endpoints(name))
        if (r >= 0) r = AppendEntry(reply, e);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends on the connection the message belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) Log("cannot answer %s: %s", sender.c_str(), std::strerror(-r));
}

void BusService::SetAppId(sd_bus_message* m) {
    std::string name, appId;
    if (!sd_bus_message_has_signature(m, SET_APP_ID_IN) || ReadBytes(m, name) < 0 || ReadBytes(m, appId) < 0)
        return ReplyError(m, ERROR_INVALID_ARGS, "SetAppId takes an event name and an application id");
    CutAtNul(name);
    CutAtNul(appId);
    if (appId.size() > MAX_NAME_TEXT)
        return ReplyError(m, ERROR_INVALID_ARGS,
                          "application ids hold at most " + std::to_string(MAX_NAME_TEXT) + " bytes");
    const std::string sender = sd_bus_message_get_sender(m);
    Endpoint endpoint;
    // Only a real change is saved and announced. An event name the sender has not registered
    // changes nothing, yet the call still succeeds below.
    if (router_.SetAppId(sender, name, appId, endpoint)) {
        SaveDirectory();
        if (verbose_) Log("%s is application %s", endpoint.id.c_str(), Printable(appId).c_str());
        Announce(endpoint, sender);
    }
    if (sd_bus_message_get_expect_reply(m)) sd_bus_reply_method_return(m, "");
}

// Handles an event addressed to the service itself. The method call gets an empty answer at once,
// and the result follows as one or more event signals to the sender: directly for an endpoint
// list, through the engine for application requests.
void BusService::Request(sd_bus_message* m, bool withFd) {
    OwnedEvent event;
    int r = ReadEvent(m, withFd, MAX_REQUEST_DATA, event);
    if (r == -EMSGSIZE)
        return ReplyError(m, ERROR_INVALID_ARGS,
                          "request data larger than the " + std::to_string(MAX_REQUEST_DATA) +
                              " bytes any request needs");
    if (r < 0) return ReplyError(m, ERROR_INVALID_ARGS, std::string("malformed request: ") + std::strerror(-r));
    CutAtNul(event.eventName);
    CutAtNul(event.type);
    CutAtNul(event.appId);
    CutAtNul(event.data);
    const std::string sender = sd_bus_message_get_sender(m);
    // An endpoint's application id is the one its latest event carried.
    Endpoint endpoint;
    // Runs before the type is looked at, so even a request that is refused below updates the
    // application id. For a sender without an endpoint of this name it does nothing.
    if (router_.SetAppId(sender, event.eventName, event.appId, endpoint)) {
        SaveDirectory();
        Announce(endpoint, sender);
    }
    if (verbose_)
        Log("%s from %s (%zu bytes)", Printable(event.type).c_str(), sender.c_str(), event.data.size());

    const std::string& type = event.type;
    // Holds copies of the sender and the event name, since the engine calls it in a later turn of
    // the loop, when the message and this function's locals are gone.
    auto answer = [this, sender, name = event.eventName](std::vector<OutgoingEvent> answers) {
        for (const auto& a : answers) SendEvent(sender, name, a.type, a.data);
    };
    if (type == impl::GetEndPointsMessage::TYPE) {
        sd_bus_reply_method_return(m, "");
        SendEvent(sender, event.eventName, type, router_.AnswerEndPoints(sender, event.eventName, event.data));
    } else if (type == api::IsAppRunningMessage::TYPE) {
        sd_bus_reply_method_return(m, "");
        // The application ids are collected now, so the answer reflects the endpoints at the time
        // of the request and not those at the time the job runs.
        engine_->SubmitIsAppRunning(event.data, router_.LiveAppIds(event.eventName), answer);
    } else if (IsAppRequest(type)) {
        sd_bus_reply_method_return(m, "");
        engine_->Submit(type, event.data, answer);
    } else {
        ReplyError(m, ERROR_INVALID_ARGS,
                   "events of type " + Printable(type) + " travel between the applications directly");
    }
}

void BusService::SendEvent(const std::string& connection, const std::string& eventName,
                           const std::string& type, const std::string& data) {
    int fd = -1;
    // Data of exactly MEMFD_THRESHOLD bytes still travels inside the message; one byte more goes
    // through a sealed memfd and the signal variant that carries a descriptor.
    if (data.size() > MEMFD_THRESHOLD) {
        fd = SealedMemfd(data.data(), data.size());
        if (fd < 0) {
            Log("cannot make a memfd for %s: %s", connection.c_str(), std::strerror(errno));
            return;
        }
    }
    // The view only points into the arguments, so they must stay alive until AppendEvent has
    // copied them into the message.
    EventView view;
    view.eventName = {eventName.data(), eventName.size()};
    view.type = {type.data(), type.size()};
    view.scope = api::SUITE;
    view.data = {data.data(), data.size()};
    view.dataSize = data.size();
    view.fd = fd;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, SERVICE_PATH, SERVICE_INTERFACE,
                                      fd >= 0 ? SIGNAL_EVENT_FD : SIGNAL_EVENT);
    // Unicast: the event is for this connection only.
    if (r >= 0) r = sd_bus_message_set_destination(m, connection.c_str());
    if (r >= 0) r = AppendEvent(m, view);
    if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
    if (r < 0 && verbose_)
        Log("cannot send %s to %s: %s", Printable(type).c_str(), connection.c_str(), std::strerror(-r));
    sd_bus_message_unref(m);
    // sd-bus duplicates a descriptor when it is appended, so this one is still ours to close,
    // whether or not sending worked.
    if (fd >= 0) close(fd);
}

// Sends each launcher with an endpoint of the same event name its own message. The result code
// starts afresh in each round, so a failed send to one does not keep the others from hearing.
void BusService::Announce(const Endpoint& e, const std::string& except) {
    for (const auto& connection : router_.OtherConnections(e.eventName, except)) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_, &m, SERVICE_PATH, SERVICE_INTERFACE, SIGNAL_ENDPOINT_ADDED);
        if (r >= 0) r = sd_bus_message_set_destination(m, connection.c_str());
        if (r >= 0) r = AppendBytes(m, e.eventName);
        if (r >= 0) r = AppendBytes(m, e.id);
        if (r >= 0) r = AppendBytes(m, e.appId);
        if (r >= 0) r = AppendBytes(m, e.socketName);
        if (r >= 0) r = sd_bus_message_append(m, "u", static_cast<uint32_t>(e.pid));
        if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
    }
}

// Receivers get just the event name and the id, which is enough to find the entry they were given
// by Announce or by Register's answer.
void BusService::AnnounceRemoved(const Endpoint& e) {
    for (const auto& connection : router_.OtherConnections(e.eventName, e.connection)) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus_, &m, SERVICE_PATH, SERVICE_INTERFACE, SIGNAL_ENDPOINT_REMOVED);
        if (r >= 0) r = sd_bus_message_set_destination(m, connection.c_str());
        if (r >= 0) r = AppendBytes(m, e.eventName);
        if (r >= 0) r = AppendBytes(m, e.id);
        if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
    }
}

void BusService::SaveDirectory() {
    if (statePath_.empty()) return;
    std::string error;
    // A failed save is only logged: the router in memory stays the authority, and the loss shows
    // only after a restart.
    if (!SaveState(statePath_, router_.All(), error)) Log("%s", error.c_str());
}

int BusService::OnNameOwnerChanged(sd_bus_message* m, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // Only the end of a connection matters: a unique name whose new owner is empty. Well-known
    // names changing hands and new connections are passed over.
    if (name[0] != ':' || newOwner[0] != '\0') return 0;
    credentials_->Forget(name);
    auto held = held_.find(name);
    if (held != held_.end()) {
        for (sd_bus_message* call : held->second) sd_bus_message_unref(call);
        held_.erase(held);
    }
    // The endpoints leave the router before anyone is told, so the saved file, the announcements
    // and the socket check below all see the directory without them.
    std::vector<Endpoint> gone = router_.DropConnection(name);
    if (gone.empty()) return 0;
    SaveDirectory();
    std::string folder, why;
    for (const auto& e : gone) {
        AnnounceRemoved(e);
        // A launcher that was killed leaves its socket behind.
        bool inUse = false;
        // Nothing keeps two endpoints from naming the same socket: one launcher can register under
        // several event names. The file goes only when no remaining endpoint uses it.
        for (const auto& other : router_.All()) inUse = inUse || other.socketName == e.socketName;
        if (!inUse && IsSocketName(e.socketName)) {
            if (folder.empty()) folder = RuntimeDir(why);
            if (!folder.empty()) unlink((folder + "/" + e.socketName).c_str());
        }
    }
    Log("%s closed: %zu endpoints left", name, router_.EndpointCount());
    return 0;
}

namespace {

const sd_bus_vtable* Vtable() {
    // Static because sd-bus keeps a pointer to the table and does not copy it. All methods share
    // one handler and are told apart by name in Serve, so a new method needs a branch there as
    // well. The unprivileged flag turns off sd-bus's own privilege check and leaves the decision
    // to the user id check.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD(METHOD_REGISTER, REGISTER_IN, REGISTER_OUT,
                      &BusService::Guarded<&BusService::OnMethod>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD(METHOD_SET_APP_ID, SET_APP_ID_IN, "", &BusService::Guarded<&BusService::OnMethod>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD(METHOD_REQUEST, EVENT_SIGNATURE, "", &BusService::Guarded<&BusService::OnMethod>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD(METHOD_REQUEST_FD, EVENT_FD_SIGNATURE, "",
                      &BusService::Guarded<&BusService::OnMethod>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL(SIGNAL_EVENT, EVENT_SIGNATURE, 0),
        SD_BUS_SIGNAL(SIGNAL_EVENT_FD, EVENT_FD_SIGNATURE, 0),
        SD_BUS_SIGNAL(SIGNAL_ENDPOINT_ADDED, ENDPOINT_ADDED_SIGNATURE, 0),
        SD_BUS_SIGNAL(SIGNAL_ENDPOINT_REMOVED, ENDPOINT_REMOVED_SIGNATURE, 0),
        SD_BUS_VTABLE_END};
    return vtable;
}

}  // namespace

}  // namespace service
}  // namespace tarvik
