// SPDX-License-Identifier: MIT
// The launcher's connection to the service manager over the session bus:
// registrations, requests and their answers, and the directory updates.
// Everything here runs on the launcher's I/O thread.
//
// The service is used only while its name is owned by a process of our own
// user, checked at every change of owner; calls go to that owner's unique
// name, never to whoever owns the well-known name by then.
#ifndef TARVIK_LAUNCHER_CONTROL_LINK_H
#define TARVIK_LAUNCHER_CONTROL_LINK_H

#include "Common.h"
#include "Directory.h"

#include "BusEvent.h"
#include "Credentials.h"

#include <systemd/sd-bus.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace launcher {

class ControlLink {
public:
    class Host {
    public:
        virtual void OnRegistered(const std::string& name, const std::string& endpointId,
                                  std::vector<DirEntry> entries) = 0;
        virtual void OnRegistrationFailed(const std::string& name, const Result& why) = 0;
        virtual void OnEndpointAdded(const std::string& name, DirEntry entry) = 0;
        virtual void OnEndpointRemoved(const std::string& name, const std::string& id) = 0;
        // An answer of the service, for the registrations of its name.
        virtual void OnServiceEvent(protocol::OwnedEvent event) = 0;
        virtual void OnRequestFailed(const std::string& eventName, const std::string& type,
                                     const Result& why) = 0;
        // The bus connection has gone; Connect may be tried again.
        virtual void OnBusLost(const Result& why) = 0;

    protected:
        ~Host() = default;
    };

    explicit ControlLink(Host& host);
    ~ControlLink();
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    // Connects to the session bus; may be tried again while not connected.
    Result Connect();
    bool Connected() const { return bus_ != nullptr; }
    const Result& Failure() const { return failure_; }

    // For the I/O thread's poll: the bus's descriptor and what to wait for,
    // and when sd-bus wants to run next (CLOCK_MONOTONIC microseconds, or
    // UINT64_MAX).
    int Fd() const;
    uint32_t PollEvents() const;
    uint64_t Deadline() const;
    // True when that time has come (or sd-bus holds a message to handle).
    bool Due() const;
    // Runs sd-bus until it has nothing left to do.
    void Process();

    // Keeps an endpoint of this name registered with every service that
    // owns the name, announcing where our launcher listens.
    void Register(const std::string& name, const std::string& socketName);
    // The application id our endpoint of this name sends under.
    void SetAppId(const std::string& name, const std::string& appId);
    // Hands a request to the service; failures come back as OnRequestFailed.
    void Request(protocol::OwnedEvent event);

    // True when no registration or request waits for the service.
    bool Settled() const;
    // Writes everything queued to the bus, then closes it.
    void Close();

private:
    enum class Owner { NONE, CHECKING, TRUSTED, FOREIGN };
    struct Name {
        std::string socketName;
        std::string appId;
        std::string endpointId;      // the last one a service gave us
        std::string registeredWith;  // the owner that has our endpoint
        bool inFlight = false;
    };
    struct Call;

    void SetOwner(const std::string& owner);
    // Sends what waits for the service, or starts it.
    void Kick();
    void FailRequests(const Result& why);
    void FailRegistrations(const Result& why);
    void SendRegister(const std::string& name);
    void SendRequest(const protocol::OwnedEvent& event);
    void CallAsync(sd_bus_message* m, std::unique_ptr<Call> call);
    void LostBus(int r);

    static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void TakeSignal(sd_bus_message* m);

    Host& host_;
    sd_bus* bus_ = nullptr;
    Result failure_;
    std::unique_ptr<protocol::CredentialCache> credentials_;
    std::string owner_;
    Owner ownerState_ = Owner::NONE;
    bool starting_ = false;  // StartServiceByName under way
    uint64_t generation_ = 0;  // counts owners, so that late answers of an old one are ignored
    std::map<std::string, Name> names_;
    std::deque<protocol::OwnedEvent> requests_;
    std::map<Call*, std::unique_ptr<Call>> calls_;
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_CONTROL_LINK_H
