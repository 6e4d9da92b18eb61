// The service manager on the session bus: the only code of the service that
// touches sd-bus.
#ifndef TARVIK_SERVICE_BUS_SERVICE_H
#define TARVIK_SERVICE_BUS_SERVICE_H

#include "Router.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sys/types.h>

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

    // Connects (to address when not empty), claims the well-known name and
    // attaches to the event loop. Returns a negative errno-style code and a
    // text on failure.
    int Start(const std::string& address, sd_event* loop, std::string& error);

    // sd-bus callback around a handler; userdata is the BusService.
    template <int (BusService::*Handler)(sd_bus_message*, sd_bus_error*)>
    static int Guarded(sd_bus_message* m, void* userdata, sd_bus_error* error);

    // Handlers of the methods and of the watched signals.
    int OnRegister(sd_bus_message* m, sd_bus_error* error);
    int OnUnregister(sd_bus_message* m, sd_bus_error* error);
    int OnDispatch(sd_bus_message* m, sd_bus_error* error);
    int OnBroadcast(sd_bus_message* m, sd_bus_error* error);
    int OnNameOwnerChanged(sd_bus_message* m, sd_bus_error* error);

private:
    // True when the sender runs as this service's user.
    bool SenderAllowed(sd_bus_message* m);
    int Dispatch(sd_bus_message* m, bool withFd, sd_bus_error* error);
    void Send(const Delivery& delivery);
    void WatchBroadcasts(const std::string& connection);
    void StopWatchingBroadcasts(const std::string& connection);
    // Match slots cannot go inside their own callback: they are released
    // from a deferred event, as soon as the running callback has returned.
    void RetireSlot(sd_bus_slot* slot);
    void ReleaseRetiredSlots();
    static int OnReleaseRetired(sd_event_source* source, void* self);
    // Writes only when verbose; callers whose arguments cost something to
    // build (Printable) check verbose_ first.
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    bool verbose_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* matchSlot_ = nullptr;
    uid_t uid_;
    // Users of the unique names seen, until the name goes away.
    std::map<std::string, uid_t> senderUids_;
    // Connections whose application id is not known yet.
    std::map<std::string, sd_bus_slot*> broadcastWatches_;
    std::vector<sd_bus_slot*> retiredSlots_;
    sd_event_source* releaseRetired_ = nullptr;
    Router router_;
    std::unique_ptr<AppRequestEngine> apps_;
};

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_BUS_SERVICE_H
