// A stand-in for the service manager that exercises the launcher's side of
// the protocol: it gives endpoints, greets each registration with a
// "tarvik.Registered" event carrying the endpoint id, echoes every dispatched
// event back to its sender, refuses "tarvik.Refuse" and ends after
// "tarvik.Quit". It ends too when the bus goes away.
// With --spoof EVENTNAME it instead sends one "tarvik.Spoofed" Event signal
// to everyone without owning the service's name, and ends.
#include <systemd/sd-bus.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Calls arrive through the loop in main, which hands them to OnRegister or OnDispatch by way of
// the vtable. Both answer the call first and then use SendEvent to send a signal to the caller
// alone. The handlers run inside sd_bus_process on the one thread, so the shared flag and counter
// need no lock.
const char* const NAME = "com.brenlo.Tarvik.ServiceManager4";
const char* const PATH = "/com/brenlo/Tarvik/ServiceManager4";
const char* const INTERFACE = "com.brenlo.Tarvik.ServiceManager4";

bool quit = false;
unsigned counter = 0;

// Copies the bytes, since sd-bus returns a pointer into the message. On failure out keeps its old
// value.
int ReadBytes(sd_bus_message* m, std::string& out) {
    const void* p = nullptr;
    size_t n = 0;
    int r = sd_bus_message_read_array(m, 'y', &p, &n);
    if (r >= 0) out.assign(static_cast<const char*>(p), n);
    return r;
}

int Append(sd_bus_message* m, const std::string& s) {
    return sd_bus_message_append_array(m, 'y', s.data(), s.size());
}

// A non-negative fd selects the EventFd form and data is ignored; otherwise data must not be null.
// The first failing step skips the rest, and its negative result is returned.
int SendEvent(sd_bus_message* request, const std::string& eventName, const std::string& type,
              int32_t scope, const std::string& appId, const std::string& auxText,
              const std::string* data, int fd) {
    sd_bus* bus = sd_bus_message_get_bus(request);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, PATH, INTERFACE, fd >= 0 ? "EventFd" : "Event");
    if (r >= 0) r = sd_bus_message_set_destination(m, sd_bus_message_get_sender(request));
    if (r >= 0) r = Append(m, eventName);
    if (r >= 0) r = Append(m, type);
    if (r >= 0) r = sd_bus_message_append(m, "i", scope);
    if (r >= 0) r = Append(m, appId);
    if (r >= 0) r = Append(m, auxText);
    // Appending "h" duplicates the descriptor, so the caller's fd stays with its owner.
    if (r >= 0) r = fd >= 0 ? sd_bus_message_append(m, "h", fd) : Append(m, *data);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    return r;
}

int OnRegister(sd_bus_message* m, void*, sd_bus_error*) {
    std::string eventName;
    int r = ReadBytes(m, eventName);
    if (r < 0) return r;
    // The first registration in process 812 gets "fake-812-1", the next "fake-812-2".
    std::string id = "fake-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = Append(reply, id);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) return r;
    // Sent after the reply on the same connection, so the caller is sent its id before the event
    // that carries it.
    SendEvent(m, eventName, "tarvik.Registered", 0, "", "", &id, -1);
    // A positive result tells sd-bus that the call is handled.
    return 1;
}

int OnDispatch(sd_bus_message* m, void*, sd_bus_error* error) {
    bool withFd = std::strcmp(sd_bus_message_get_member(m), "DispatchFd") == 0;
    std::string eventName, type, appId, auxText, data;
    int32_t scope = 0;
    // The request message owns the descriptor read into this, so it is not closed here.
    int fd = -1;
    int r = ReadBytes(m, eventName);
    if (r >= 0) r = ReadBytes(m, type);
    if (r >= 0) r = sd_bus_message_read(m, "i", &scope);
    if (r >= 0) r = ReadBytes(m, appId);
    if (r >= 0) r = ReadBytes(m, auxText);
    if (r >= 0) r = withFd ? sd_bus_message_read(m, "h", &fd) : ReadBytes(m, data);
    if (r < 0) return r;
    // The negative result makes sd-bus send the error as the reply, and nothing is echoed.
    if (type == "tarvik.Refuse")
        return sd_bus_error_set(error, "com.brenlo.Tarvik.ServiceManager4.Error.AccessDenied",
                                "refused on request");
    r = sd_bus_reply_method_return(m, "");
    if (type == "tarvik.Quit") {
        // The reply is already queued; main leaves its loop after this call and flushes it.
        quit = true;
        return r;
    }
    SendEvent(m, eventName, type, scope, appId, auxText, &data, fd);
    return r;
}

// Each signature must match the order in which its handler reads: two byte arrays, the int scope,
// two more arrays, then data or a descriptor.
const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Register", "ay", "ay", OnRegister, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Dispatch", "ayayiayayay", "", OnDispatch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DispatchFd", "ayayiayayh", "", OnDispatch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
    bool spoof = argc > 2 && std::strcmp(argv[1], "--spoof") == 0;
    sd_bus* bus = nullptr;
    // The bus sets this variable for services it activates; without it the user bus is used.
    const char* starter = getenv("DBUS_STARTER_ADDRESS");
    int r;
    if (starter) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, starter);
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_user(&bus);
    }
    if (r >= 0 && spoof) {
        // With no destination set, the signal is a broadcast. The data field repeats the type.
        sd_bus_message* m = nullptr;
        std::string eventName = argv[2], type = "tarvik.Spoofed", empty;
        r = sd_bus_message_new_signal(bus, &m, PATH, INTERFACE, "Event");
        if (r >= 0) r = Append(m, eventName);
        if (r >= 0) r = Append(m, type);
        if (r >= 0) r = sd_bus_message_append(m, "i", 0);
        if (r >= 0) r = Append(m, empty);
        if (r >= 0) r = Append(m, empty);
        if (r >= 0) r = Append(m, type);
        if (r >= 0) r = sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        // Flushing matters here, because sd_bus_send may only have queued the signal.
        sd_bus_flush_close_unref(bus);
        return r < 0 ? 1 : 0;
    }
    // The object is in place before the name is requested, so calls to that name find their
    // methods.
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, PATH, INTERFACE, vtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, NAME, 0);
    if (r < 0) {
        std::fprintf(stderr, "fake_service: %s\n", std::strerror(-r));
        return 1;
    }
    while (!quit) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // More messages may be waiting, so it sleeps only once sd_bus_process returns 0.
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
