// SPDX-License-Identifier: MIT
// The request worker's own connection to the bus the service serves, for the
// calls a launch makes: D-Bus activation of an application and a transient
// systemd scope for a started program. Opened on first need and used by one
// thread; every call gives up at a time limit or when the cancel descriptor
// becomes readable, so that no call can hold the service's shutdown.
#ifndef TARVIK_SERVICE_SESSION_BUS_H
#define TARVIK_SERVICE_SESSION_BUS_H

#include <sys/types.h>

#include <chrono>
#include <string>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace tarvik {
namespace service {
namespace apps {

class SessionBus {
public:
    // address: "" for the user's session bus. cancelFd: -1 for none.
    SessionBus(std::string address, int cancelFd, std::chrono::milliseconds timeout);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // org.freedesktop.Application.Activate of the application that owns (or
    // is activatable as) busName, at its object path. Empty on success,
    // else why not.
    std::string Activate(const std::string& busName);

    // Moves the process into a new transient scope unit of the user's
    // systemd manager (StartTransientUnit on org.freedesktop.systemd1,
    // which is never started for it). Empty on success, else why not.
    std::string StartScope(const std::string& unitName, const std::string& description, pid_t pid);

private:
    // Sends m (consumed) and waits for its reply; empty or why not.
    std::string Call(sd_bus_message* m, sd_bus_message** reply);
    sd_bus* Bus(std::string& error);

    std::string address_;
    int cancelFd_;
    std::chrono::milliseconds timeout_;
    sd_bus* bus_ = nullptr;
};

// Whether text is a valid D-Bus well-known bus name.
bool IsBusName(const std::string& text);
// The object path of a D-Bus activatable application: its bus name with
// '.' as '/' and '-' as '_', after a '/'.
std::string ApplicationPath(const std::string& busName);
// A systemd scope name for a program of the application appId (its
// desktop-file id without ".desktop"), after the XDG convention:
// app-tarvik-<escaped id>-<pid>.scope.
std::string ScopeName(const std::string& appId, pid_t pid);

}  // namespace apps
}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_SESSION_BUS_H
