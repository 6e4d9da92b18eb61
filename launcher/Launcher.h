// SPDX-License-Identifier: MIT
// The launcher of one process: events between applications travel over
// unix-domain sockets straight from launcher to launcher; the service
// manager, over the session bus, keeps the directory of endpoints and
// answers requests.
//
// One I/O thread owns the bus connection, the listening socket and the
// inbound connections, and calls the registered callbacks. Application
// threads write their events to the receivers' sockets themselves (handing
// the rest to the I/O thread when a socket is full), so that a delivery
// costs no thread hand-off on either side.
#ifndef TARVIK_LAUNCHER_LAUNCHER_H
#define TARVIK_LAUNCHER_LAUNCHER_H

#include "Common.h"
#include "ControlLink.h"
#include "Delivery.h"
#include "Directory.h"
#include "Inbound.h"
#include "Peer.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace launcher {

class Launcher final : public std::enable_shared_from_this<Launcher>,
                 private ControlLink::Host,
                 private Inbound::Host {
public:
    // Starts the I/O thread. Without a session bus the launcher still runs:
    // every call then reports the bus's absence, as a status and as an
    // error event. Null (error set) only when it cannot run at all.
    static std::shared_ptr<Launcher> Start(Result& error);

    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    Result Register(const std::string& eventName, EventCallbackControl_ control);
    Result Dispatch(const std::string& eventName, const EventData_& event);

    // Hands everything accepted to every live receiver, then ends. From a
    // callback it does the same on the spot and leaves the I/O thread to end
    // once the callback returns.
    void Stop();

    static bool OnIoThread();
    // Waits until every I/O thread left to end by itself has ended (not to
    // be called on an I/O thread).
    static void WaitForDetachedThreads();

private:
    struct PendingSend {
        OutFramePtr frame;
        bool suite = false;
        protocol::SuiteRoute route;
    };
    struct NameState {
        std::string ownId;           // our endpoint of this name, once registered
        bool haveDirectory = false;  // its receivers are known
        bool registering = false;
        std::string appId;           // the application id last announced
        std::deque<PendingSend> pending;  // sent before the receivers were known
        size_t pendingBytes = 0;
        bool failed = false;         // the last registration failed
        Result failure;
        Clock::time_point failedAt;
    };

    Launcher() = default;
    Result Open();

    // Application threads.
    Result Request(const std::string& eventName, const EventData_& event);
    Result Fail(const std::string& eventName, const std::string& type, Result why);
    void Post(std::function<void()> task);
    void Wake();
    void NeedBus();

    // Under routeMutex_: where the event goes; queues it to each receiver.
    // With mayHold, a burst's events may be held back to be written together.
    Result RouteLocked(const std::string& name, NameState& state, const PendingSend& send, bool mayHold,
                       std::vector<std::shared_ptr<Peer>>& touched, std::vector<Undelivered>& lost);
    void ArmHoldTimer();  // under heldMutex_
    // Under routeMutex_: asks the I/O thread once to register the name.
    void RegisterOnceLocked(const std::string& name, NameState& state);
    std::shared_ptr<Peer> PeerLocked(const Target& target);
    void DropUnusedPeersLocked();
    std::vector<std::string> OwnIdsLocked() const;
    void ReportUndelivered(std::vector<Undelivered> lost);
    void QueueLocal(protocol::OwnedEvent event);

    // I/O thread.
    void Run();
    // One turn of the loop; nested: inside a callback (Terminate2 from a
    // callback), when nothing may be received or delivered.
    void Turn(int timeoutMs, bool nested);
    bool RunTasks();  // true when it ran any
    void DeliverLocal();
    // What senders held back; without mayWait, not what a sender is still
    // at work on (the timer looks again).
    void WriteHeld(bool mayWait);
    // Runs the callbacks of one event.
    void Deliver(const protocol::EventView& event, const char* data,
                 std::unique_ptr<protocol::MappedData> mapped);
    void Shutdown(bool nested);
    void WatchPeer(Peer* peer, int fd, Peer::Watch what);
    void UpdateBusWatch();
    int TimeoutMs() const;

    // ControlLink::Host
    void OnRegistered(const std::string& name, const std::string& endpointId,
                      std::vector<DirEntry> entries) override;
    void OnRegistrationFailed(const std::string& name, const Result& why) override;
    void OnEndpointAdded(const std::string& name, DirEntry entry) override;
    void OnEndpointRemoved(const std::string& name, const std::string& id) override;
    void OnServiceEvent(protocol::OwnedEvent event) override;
    void OnRequestFailed(const std::string& eventName, const std::string& type,
                         const Result& why) override;
    void OnBusLost(const Result& why) override;
    // Inbound::Host
    const Directory& CurrentDirectory() const override { return directory_; }
    void DeliverEvent(const protocol::EventView& event, const char* data,
                      std::unique_ptr<protocol::MappedData> mapped) override;
    bool Delivering() const override { return !stopped_; }
    void Watch(int fd, int events, void* key) override;

    // Set before the thread starts, then read-only.
    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;  // when what senders hold back is due
    std::string runtimeDir_;
    std::string socketName_;

    // I/O thread only.
    std::unique_ptr<ControlLink> control_;
    std::unique_ptr<Inbound> inbound_;
    int busFd_ = -1;
    uint32_t busEvents_ = 0;
    Clock::time_point lastConnectAttempt_;
    bool tasksRan_ = false;  // the last turn's tasks may have left the bus work

    Registrations registrations_;

    // The directory, the endpoints and the receivers' queues. The I/O thread
    // alone changes the directory, so it reads it without the lock.
    mutable std::mutex routeMutex_;
    Directory directory_;
    std::map<std::string, NameState> names_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    // Peers dropped from peers_, freed at the end of the I/O thread's turn:
    // an event of that turn may still name them.
    std::vector<std::shared_ptr<Peer>> deadPeers_;
    std::atomic<bool> haveDeadPeers_{false};  // set with deadPeers_, read without the lock
    // Receivers whose senders hold back a burst, to be written by the I/O
    // thread's timer (HOLD_TIMER), or before its next callback.
    // Under heldMutex_ (taken after routeMutex_, never before): the timer
    // takes it alone, so that it does not wait for senders at work.
    std::mutex heldMutex_;
    std::vector<std::shared_ptr<Peer>> heldPeers_;
    std::atomic<bool> heldPending_{false};
    bool stopping_ = false;
    bool busConnected_ = false;
    Result busFailure_;

    // Work and events for the I/O thread.
    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;
    std::deque<protocol::OwnedEvent> local_;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> inCallback_{false};  // the I/O thread runs a callback

    std::atomic<bool> stopped_{false};  // no callback runs once set
    std::thread thread_;
    std::mutex stopMutex_;
    bool stopDone_ = false;
    bool detached_ = false;  // the I/O thread ends by itself
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_LAUNCHER_H
