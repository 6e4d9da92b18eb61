// SPDX-License-Identifier: MIT
// The service manager on the session bus: the only code of the service that
// touches sd-bus. It keeps the directory of endpoints, tells every launcher
// when endpoints come and go, and answers requests; the applications' own
// events never pass through it.
//
// Error convention: handlers answer a refused call with one of the
// service's error names and a text that says why; a failure of sd-bus
// itself passes on as its errno, and any other exception as
// org.freedesktop.DBus.Error.Failed with its own text.
#ifndef TARVIK_SERVICE_BUS_SERVICE_H
#define TARVIK_SERVICE_BUS_SERVICE_H

#include "AppRequests.h"
#include "Router.h"

#include "Credentials.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace service {

class BusService {
public:
    explicit BusService(bool verbose);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Connects (to address when not empty), takes up the saved directory,
    // claims the well-known name and attaches to the event loop. Returns a
    // negative errno-style code and a text on failure.
    int Start(const std::string& address, sd_event* loop, std::string& error);

    // sd-bus callback around a handler; userdata is the BusService.
    template <int (BusService::*Handler)(sd_bus_message*, sd_bus_error*)>
    static int Guarded(sd_bus_message* m, void* userdata, sd_bus_error* error);

    int OnMethod(sd_bus_message* m, sd_bus_error* error);
    int OnNameOwnerChanged(sd_bus_message* m, sd_bus_error* error);

private:
    // Runs a held call once its sender is known to be of our user.
    void Serve(sd_bus_message* m, const protocol::PeerCredentials& credentials);
    void Register(sd_bus_message* m, const protocol::PeerCredentials& credentials);
    void SetAppId(sd_bus_message* m);
    void Request(sd_bus_message* m, bool withFd);
    void Reply(sd_bus_message* m, int r, const sd_bus_error* error);
    void ReplyError(sd_bus_message* m, const char* name, const std::string& text);

    // Unicast signals to one launcher.
    void SendEvent(const std::string& connection, const std::string& eventName,
                   const std::string& type, const std::string& data);
    void Announce(const Endpoint& endpoint, const std::string& except);
    void AnnounceRemoved(const Endpoint& endpoint);
    void SaveDirectory();
    // Writes only when verbose; callers whose arguments cost something to
    // build check verbose_ first.
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    bool verbose_;
    sd_bus* bus_ = nullptr;
    sd_event* loop_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* matchSlot_ = nullptr;
    uid_t uid_;
    std::string statePath_;
    Router router_;
    std::unique_ptr<protocol::CredentialCache> credentials_;
    // Calls of senders whose credentials the bus has not told yet, in order.
    std::map<std::string, std::deque<sd_bus_message*>> held_;
    std::unique_ptr<AppRequestEngine> engine_;
};

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_BUS_SERVICE_H
