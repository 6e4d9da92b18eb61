#include "BusService.h"

#include "BusProtocol.h"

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

using protocol::BROADCAST_PATH;
using protocol::EVENT_FD_SIGNATURE;
using protocol::EVENT_SIGNATURE;
using protocol::ReadBytes;
using protocol::SERVICE_INTERFACE;
using protocol::SERVICE_NAME;
using protocol::SERVICE_PATH;

const char* const ERROR_ACCESS_DENIED = "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied";
const char* const ERROR_INVALID_ARGS = "com.brenlo.Tarvik.ServiceManager4.Error.InvalidArgs";
const char* const ERROR_NOT_REGISTERED = "com.brenlo.Tarvik.ServiceManager4.Error.NotRegistered";

// Names and ids reach the applications as NUL-terminated texts; a NUL would
// cut them there, so they are cut here, where the routing decides.
int ReadName(sd_bus_message* m, std::string& out) {
    int r = ReadBytes(m, out);
    if (r >= 0) {
        size_t nul = out.find('\0');
        if (nul != std::string::npos) out.resize(nul);
    }
    return r;
}

int AppendBytes(sd_bus_message* m, const std::string& bytes) {
    return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

// Printable form of a text for the log.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 80)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > 80) out += "...";
    return out;
}

const sd_bus_vtable* Vtable();

}  // namespace

BusService::BusService(bool verbose) : verbose_(verbose), uid_(geteuid()), router_(RandomPrefix()) {}

BusService::~BusService() {
    // First, so that no answer comes for a service that is going.
    apps_.reset();
    for (auto& watch : broadcastWatches_) sd_bus_slot_unref(watch.second);
    ReleaseRetiredSlots();
    sd_event_source_unref(releaseRetired_);
    sd_bus_slot_unref(matchSlot_);
    sd_bus_slot_unref(objectSlot_);
    if (bus_) {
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

int BusService::Start(const std::string& address, sd_event* loop, std::string& error) {
    int r;
    std::string target = address;
    // Started by bus activation: serve the bus that started us.
    if (target.empty() && getenv("DBUS_STARTER_ADDRESS")) target = getenv("DBUS_STARTER_ADDRESS");
    if (!target.empty()) {
        r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, target.c_str());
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

    r = sd_bus_add_object_vtable(bus_, &objectSlot_, SERVICE_PATH, SERVICE_INTERFACE, Vtable(),
                                 this);
    if (r < 0) {
        error = std::string("cannot publish the service object: ") + std::strerror(-r);
        return r;
    }
    r = sd_bus_add_match(bus_, &matchSlot_,
                         "type='signal',sender='org.freedesktop.DBus',"
                         "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged'",
                         &Guarded<&BusService::OnNameOwnerChanged>, this);
    if (r < 0) {
        error = std::string("cannot watch bus names: ") + std::strerror(-r);
        return r;
    }
    r = sd_bus_request_name(bus_, SERVICE_NAME, 0);
    if (r < 0) {
        error = r == -EEXIST ? std::string("another service manager owns ") + SERVICE_NAME
                             : std::string("cannot own ") + SERVICE_NAME + ": " + std::strerror(-r);
        return r;
    }
    r = sd_bus_attach_event(bus_, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_set_exit_on_disconnect(bus_, 1);
    if (r >= 0) r = sd_event_add_defer(loop, &releaseRetired_, &BusService::OnReleaseRetired, this);
    if (r >= 0) r = sd_event_source_set_enabled(releaseRetired_, SD_EVENT_OFF);
    if (r < 0) {
        error = std::string("cannot run the event loop: ") + std::strerror(-r);
        return r;
    }
    try {
        apps_ = std::make_unique<AppRequestEngine>(loop, target);
    } catch (const std::exception& e) {
        error = std::string("cannot answer application requests: ") + e.what();
        return -EIO;
    }
    router_.SetAppRequests(apps_.get(), [this](const Delivery& delivery) { Send(delivery); });
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    Log("serving %s as %s", SERVICE_NAME, unique ? unique : "?");
    return 0;
}

bool BusService::SenderAllowed(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || sender[0] != ':') return false;
    auto it = senderUids_.find(sender);
    if (it != senderUids_.end()) return it->second == uid_;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t uid = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixUser", &error, &reply,
                               "s", sender);
    if (r >= 0) r = sd_bus_message_read(reply, "u", &uid);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // A name that is already gone cannot be checked, and is not served.
    if (r < 0) return false;
    senderUids_[sender] = static_cast<uid_t>(uid);
    if (uid != uid_) Log("refusing %s of user %u", sender, uid);
    return uid == uid_;
}

template <int (BusService::*Handler)(sd_bus_message*, sd_bus_error*)>
int BusService::Guarded(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Exceptions must not cross sd-bus's C frames; a request that cannot be
    // served gets an error reply instead.
    try {
        return (static_cast<BusService*>(userdata)->*Handler)(m, error);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception& e) {
        return sd_bus_error_set(error, ERROR_INVALID_ARGS, e.what());
    }
}

int BusService::OnRegister(sd_bus_message* m, sd_bus_error* error) {
    if (!SenderAllowed(m))
        return sd_bus_error_set(error, ERROR_ACCESS_DENIED, "not a connection of this user");
    std::string eventName;
    int r = ReadName(m, eventName);
    if (r < 0) return r;
    const std::string sender = sd_bus_message_get_sender(m);
    std::string id = router_.Register(sender, eventName);
    if (verbose_)
        Log("register %s: %s for %s", sender.c_str(), id.c_str(), Printable(eventName).c_str());
    WatchBroadcasts(sender);

    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = AppendBytes(reply, id);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int BusService::OnUnregister(sd_bus_message* m, sd_bus_error* error) {
    if (!SenderAllowed(m))
        return sd_bus_error_set(error, ERROR_ACCESS_DENIED, "not a connection of this user");
    std::string eventName;
    int r = ReadName(m, eventName);
    if (r < 0) return r;
    if (!router_.Unregister(sd_bus_message_get_sender(m), eventName))
        return sd_bus_error_set(error, ERROR_NOT_REGISTERED, "no endpoint for this event name");
    if (verbose_)
        Log("unregister %s for %s", sd_bus_message_get_sender(m), Printable(eventName).c_str());
    return sd_bus_reply_method_return(m, "");
}

int BusService::OnDispatch(sd_bus_message* m, sd_bus_error* error) {
    if (!SenderAllowed(m))
        return sd_bus_error_set(error, ERROR_ACCESS_DENIED, "not a connection of this user");
    return Dispatch(m, std::strcmp(sd_bus_message_get_member(m), "DispatchFd") == 0, error);
}

int BusService::Dispatch(sd_bus_message* m, bool withFd, sd_bus_error* error) {
    auto shared = std::make_shared<Event>();
    Event& event = *shared;
    int r = ReadName(m, event.eventName);
    if (r >= 0) r = ReadName(m, event.type);
    if (r >= 0) r = sd_bus_message_read(m, "i", &event.scope);
    if (r >= 0) r = ReadName(m, event.appId);
    if (r >= 0) r = ReadName(m, event.auxText);
    if (r < 0) return r;

    if (withFd) {
        int fd = -1;
        r = sd_bus_message_read(m, "h", &fd);
        if (r < 0) return r;
        size_t size = 0;
        if (!protocol::SealedFileSize(fd, size))
            return sd_bus_error_set(error, ERROR_INVALID_ARGS, "data is not a sealed memfd");
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) return -errno;
        event.data = std::make_shared<Blob>(own, size);
    } else {
        std::string data;
        r = ReadBytes(m, data);
        if (r < 0) return r;
        event.data = std::make_shared<Blob>(std::move(data));
    }

    const std::string sender = sd_bus_message_get_sender(m);
    // Its application id now comes with its events.
    StopWatchingBroadcasts(sender);
    std::vector<Delivery> deliveries;
    if (router_.Route(sender, shared, deliveries) != RouteResult::OK) {
        if (verbose_)
            Log("refused %s from %s: source is not its own endpoint",
                Printable(event.type).c_str(), sender.c_str());
        return sd_bus_error_set(error, ERROR_ACCESS_DENIED, "source is not the sender's endpoint");
    }
    if (verbose_)
        Log("%s from %s (%zu bytes%s) to %zu", Printable(event.type).c_str(), sender.c_str(),
            event.data->Size(), withFd ? ", memfd" : "", deliveries.size());

    r = sd_bus_reply_method_return(m, "");
    for (const auto& delivery : deliveries) Send(delivery);
    return r;
}

void BusService::Send(const Delivery& delivery) {
    const Event& event = *delivery.event;
    const Blob& blob = *event.data;
    int fd = blob.Fd();
    if (fd < 0 && blob.Size() > protocol::LARGE_DATA_THRESHOLD) {
        fd = blob.SealedFd();
        if (fd < 0) {
            Log("cannot make a memfd for %s: %s", delivery.connection.c_str(), std::strerror(errno));
            return;
        }
    }

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, SERVICE_PATH, SERVICE_INTERFACE,
                                      fd >= 0 ? "EventFd" : "Event");
    // Unicast: the event is for this connection only.
    if (r >= 0) r = sd_bus_message_set_destination(m, delivery.connection.c_str());
    if (r >= 0) r = AppendBytes(m, event.eventName);
    if (r >= 0) r = AppendBytes(m, event.type);
    if (r >= 0) r = sd_bus_message_append(m, "i", event.scope);
    if (r >= 0) r = AppendBytes(m, event.appId);
    if (r >= 0) r = AppendBytes(m, event.auxText);
    if (r >= 0) r = fd >= 0 ? sd_bus_message_append(m, "h", fd) : AppendBytes(m, blob.Bytes());
    if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
    if (r < 0 && verbose_)
        Log("cannot send %s to %s: %s", Printable(event.type).c_str(), delivery.connection.c_str(),
            std::strerror(-r));
    sd_bus_message_unref(m);
}

void BusService::WatchBroadcasts(const std::string& connection) {
    if (broadcastWatches_.count(connection)) return;
    // Host messages travel between applications without the service; the
    // first one tells which application a registration belongs to.
    std::string match = "type='signal',sender='" + connection + "',path='" + BROADCAST_PATH +
                        "',interface='" + SERVICE_INTERFACE + "'";
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_match(bus_, &slot, match.c_str(),
                             &Guarded<&BusService::OnBroadcast>, this);
    if (r < 0) {
        Log("cannot watch the broadcasts of %s: %s", connection.c_str(), std::strerror(-r));
        return;
    }
    broadcastWatches_[connection] = slot;
}

void BusService::RetireSlot(sd_bus_slot* slot) {
    retiredSlots_.push_back(slot);
    if (releaseRetired_) sd_event_source_set_enabled(releaseRetired_, SD_EVENT_ONESHOT);
}

void BusService::ReleaseRetiredSlots() {
    for (sd_bus_slot* slot : retiredSlots_) sd_bus_slot_unref(slot);
    retiredSlots_.clear();
}

int BusService::OnReleaseRetired(sd_event_source*, void* self) {
    static_cast<BusService*>(self)->ReleaseRetiredSlots();
    return 0;
}

void BusService::StopWatchingBroadcasts(const std::string& connection) {
    auto it = broadcastWatches_.find(connection);
    if (it == broadcastWatches_.end()) return;
    sd_bus_slot_unref(it->second);
    broadcastWatches_.erase(it);
}

int BusService::OnBroadcast(sd_bus_message* m, sd_bus_error*) {
    const char* member = sd_bus_message_get_member(m);
    const char* sender = sd_bus_message_get_sender(m);
    if (!member || !sender ||
        (std::strcmp(member, "Broadcast") != 0 && std::strcmp(member, "BroadcastFd") != 0))
        return 0;
    std::string eventName;
    std::string type;
    int32_t scope = 0;
    std::string appId;
    if (ReadName(m, eventName) < 0 || ReadName(m, type) < 0 ||
        sd_bus_message_read(m, "i", &scope) < 0 || ReadName(m, appId) < 0)
        return 0;
    router_.NoteAppId(sender, eventName, appId);
    if (verbose_) Log("%s is application %s", sender, Printable(appId).c_str());
    // Known now: the service need not see this sender's broadcasts again.
    auto it = broadcastWatches_.find(sender);
    if (it != broadcastWatches_.end()) {
        RetireSlot(it->second);
        broadcastWatches_.erase(it);
    }
    return 0;
}

int BusService::OnNameOwnerChanged(sd_bus_message* m, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (name[0] == ':' && newOwner[0] == '\0') {
        size_t before = router_.EndpointCount();
        router_.DropConnection(name);
        senderUids_.erase(name);
        StopWatchingBroadcasts(name);
        if (router_.EndpointCount() != before)
            Log("%s closed: %zu endpoints left", name, router_.EndpointCount());
    }
    return 0;
}

namespace {

const sd_bus_vtable* Vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Register", "ay", "ay", &BusService::Guarded<&BusService::OnRegister>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Unregister", "ay", "", &BusService::Guarded<&BusService::OnUnregister>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Dispatch", EVENT_SIGNATURE, "",
                      &BusService::Guarded<&BusService::OnDispatch>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("DispatchFd", EVENT_FD_SIGNATURE, "",
                      &BusService::Guarded<&BusService::OnDispatch>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("Event", EVENT_SIGNATURE, 0),
        SD_BUS_SIGNAL("EventFd", EVENT_FD_SIGNATURE, 0),
        SD_BUS_VTABLE_END};
    return vtable;
}

}  // namespace

}  // namespace service
}  // namespace tarvik
