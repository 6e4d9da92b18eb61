// SPDX-License-Identifier: MIT
#include "SessionBus.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tarvik {
namespace service {
namespace apps {

namespace {

// Makes D-Bus method calls that look synchronous to the caller but run on sd-bus's asynchronous
// interface, so the wait can also watch a cancel descriptor. Activate and StartScope each get a
// connection from Bus, build a message and hand it to Call, which drives the connection until
// OnReply marks a Pending record done or the wait fails. Bus must succeed before Call, which uses
// bus_ directly. Errors travel back as text, and an empty string means success. The name helpers
// at the end are pure string functions that need no connection.
struct Pending {
    bool done = false;
    sd_bus_message* reply = nullptr;
    std::string error;
};

// Runs inside sd_bus_process, on the thread waiting in Call. A call that exceeds its time limit
// also ends here, because sd-bus delivers the timeout as an error reply.
int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(m);
        pending->error = std::string(error && error->name ? error->name : "error") + ": " +
                         (error && error->message ? error->message : "");
    } else {
        // The message is only lent to the callback, so a reference of our own keeps it alive until
        // Call hands it on or drops it.
        pending->reply = sd_bus_message_ref(m);
    }
    return 0;
}

// Must read the same clock as sd_bus_get_timeout, whose deadlines are absolute CLOCK_MONOTONIC
// microseconds.
uint64_t MonotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// Expects a negative errno, as sd-bus returns it; code holding a plain errno has to negate it
// first.
std::string Failed(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

}  // namespace

SessionBus::SessionBus(std::string address, int cancelFd, std::chrono::milliseconds timeout)
    : address_(std::move(address)), cancelFd_(cancelFd), timeout_(timeout) {}

SessionBus::~SessionBus() {
    // No flush: what is unsent when the service stops does not matter.
    if (bus_) sd_bus_close_unref(bus_);
}

sd_bus* SessionBus::Bus(std::string& error) {
    if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
    // sd_bus_close_unref returns null, so a dead connection leaves bus_ empty even if the new
    // attempt fails, and the next call tries again.
    if (bus_) bus_ = sd_bus_close_unref(bus_);
    sd_bus* bus = nullptr;
    int r;
    if (address_.empty()) {
        r = sd_bus_open_user_with_description(&bus, "tarvik-service-manager-apps");
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
        // Makes sd-bus say Hello to the bus on connecting, without which a message bus would not
        // accept calls.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_set_description(bus, "tarvik-service-manager-apps");
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        // Also right when sd_bus_new itself failed, since unreferencing null does nothing.
        sd_bus_unref(bus);
        error = Failed("cannot connect to the session bus", r);
        return nullptr;
    }
    bus_ = bus;
    return bus_;
}

std::string SessionBus::Call(sd_bus_message* m, sd_bus_message** reply) {
    Pending pending;
    sd_bus_slot* slot = nullptr;
    // sd-bus takes microseconds: a limit of 5000 ms is passed as 5000000.
    const uint64_t timeout = static_cast<uint64_t>(timeout_.count()) * 1000;
    int r = sd_bus_call_async(bus_, &slot, m, &OnReply, &pending, timeout);
    // The queued call holds its own reference, so m is released here on success and failure alike.
    sd_bus_message_unref(m);
    if (r < 0) return Failed("cannot send the call", r);
    std::string error;
    while (!pending.done && error.empty()) {
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            error = Failed("the bus connection failed", r);
            break;
        }
        // More messages may already be read into sd-bus's queue, where poll cannot see them, so
        // processing goes on until nothing is left.
        if (r > 0) continue;
        int wait = -1;
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
            uint64_t now = MonotonicMicroseconds();
            // Rounded up so that poll does not wake just before the deadline and spin: 1500
            // microseconds left give (1500 + 999) / 1000 = 2 ms. A deadline already past gives 0,
            // and the next sd_bus_process handles it.
            wait = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
        }
        // Asked for again in each round, because sd-bus wants POLLOUT only while it has something
        // to write.
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {cancelFd_, POLLIN, 0}};
        r = poll(fds, cancelFd_ >= 0 ? 2 : 1, wait);
        if (r < 0 && errno != EINTR) error = Failed("cannot wait for the bus", -errno);
        // Any event counts, a hangup or error as well as readable data. After an interrupted poll
        // revents is still 0, and the loop simply goes round.
        if (cancelFd_ >= 0 && fds[1].revents) error = "the service is stopping";
    }
    // Unreferencing a slot whose reply has not come forgets the call.
    sd_bus_slot_unref(slot);
    if (error.empty()) error = pending.error;
    // A caller that passes reply owns the message and must unreference it.
    if (error.empty() && reply)
        *reply = pending.reply;
    else
        sd_bus_message_unref(pending.reply);
    return error;
}

// The name is checked first because both the destination and the object path are built from it.
std::string SessionBus::Activate(const std::string& busName) {
    if (!IsBusName(busName)) return "'" + busName + "' is no D-Bus name";
    std::string error;
    if (!Bus(error)) return error;
    sd_bus_message* m = nullptr;
    std::string path = ApplicationPath(busName);
    int r = sd_bus_message_new_method_call(bus_, &m, busName.c_str(), path.c_str(),
                                           "org.freedesktop.Application", "Activate");
    // No startup notification or activation token to pass on.
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return Failed("cannot make the call", r);
    }
    return Call(m, nullptr);
}

// Success means the manager accepted the job; the job path in its reply is dropped.
std::string SessionBus::StartScope(const std::string& unitName, const std::string& description,
                                   pid_t pid) {
    std::string error;
    if (!Bus(error)) return error;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.systemd1",
                                           "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "StartTransientUnit");
    // Where no user manager runs, nothing is to be started for this.
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    // Mode "fail" makes systemd refuse the request rather than replace a conflicting queued job.
    if (r >= 0) r = sd_bus_message_append(m, "ss", unitName.c_str(), "fail");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", description.c_str());
    // The 1 is the array's element count. The cast matters because 'u' reads a 32-bit unsigned
    // value from the variable arguments.
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(pid));
    // Gone once the application ends, even when it failed.
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
    if (r >= 0) r = sd_bus_message_close_container(m);
    // The method's signature requires this list of auxiliary units, even when empty.
    if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return Failed("cannot make the call", r);
    }
    return Call(m, nullptr);
}

// Bus names (D-Bus) and unit names (systemd) alike hold at most this many
// bytes.
constexpr size_t MAX_NAME_LENGTH = 255;

// Accepts "org.example.App" but refuses "org" (one element), "org..App" and "org." (empty
// elements), "org.7zip" (leading digit) and unique names such as ":1.5".
bool IsBusName(const std::string& text) {
    if (text.empty() || text.size() > MAX_NAME_LENGTH || text[0] == '.') return false;
    size_t elements = 1;
    bool elementStart = true;
    for (char c : text) {
        if (c == '.') {
            if (elementStart) return false;
            ++elements;
            elementStart = true;
            continue;
        }
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!letter && !(digit && !elementStart)) return false;
        elementStart = false;
    }
    return !elementStart && elements >= 2;
}

// Expects a name that passed IsBusName: with no empty elements, the path gets neither a double nor
// a trailing slash. "org.example.My-App" becomes "/org/example/My_App".
std::string ApplicationPath(const std::string& busName) {
    std::string path = "/" + busName;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

std::string ScopeName(const std::string& appId, pid_t pid) {
    // Built first so that its length can be reserved; a long id is cut, but the pid and suffix
    // stay whole. For pid 42 the tail takes 9 bytes and the prefix 11, leaving 235 for the escaped
    // id.
    const std::string tail = "-" + std::to_string(pid) + ".scope";
    std::string name = "app-tarvik-";
    // Unit names hold ASCII letters, digits and ":_.\"; the hyphen separates
    // the parts, so one inside the id is escaped too.
    for (unsigned char c : appId) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ':' || c == '_' || c == '.';
        // Room for the longest piece, backslash, x, two hex digits and the NUL: '-' becomes
        // "\x2d". The unsigned c keeps bytes above 127 at two digits.
        char piece[5] = {static_cast<char>(c), 0, 0, 0, 0};
        if (!plain) std::snprintf(piece, sizeof piece, "\\x%02x", c);
        // Stops before a piece that does not fit, so an escape is never cut in half.
        if (name.size() + std::strlen(piece) + tail.size() > MAX_NAME_LENGTH) break;
        name += piece;
    }
    return name + tail;
}

}  // namespace apps
}  // namespace service
}  // namespace tarvik
