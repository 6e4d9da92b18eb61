// The launcher's connection to the session bus: one I/O thread owns the
// sd-bus connection, application threads hand it work through a queue and an
// eventfd, and a delivery thread calls the registered callbacks.
#ifndef TARVIK_LAUNCHER_LAUNCHER_H
#define TARVIK_LAUNCHER_LAUNCHER_H

#include "BoundaryTypes.h"

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarvik {
namespace launcher {

// Codes of the status records; 0 is success.
enum StatusCode : int32_t {
    STATUS_OK = 0,
    STATUS_NO_BUS = 1,            // no session bus, or the connection is gone
    STATUS_NO_SERVICE = 2,        // the service manager is not available
    STATUS_TOO_LARGE = 3,         // the event cannot travel
    STATUS_REFUSED = 4,           // the service manager refused the event
    STATUS_INVALID_ARGUMENT = 5,  // a missing record or callback
    STATUS_FORKED = 6,            // called in a forked child of the process that used the launcher
    STATUS_FAILED = 7,            // any other failure, or the launcher was terminated meanwhile
};

struct Result {
    int32_t code = STATUS_OK;
    std::string text;
};

// Data above this size is sent in a sealed memfd: past it, passing a
// descriptor costs less than the bus relaying the bytes (a 100 KB round trip
// on dbus-daemon takes about a third of the time).
constexpr size_t MEMFD_THRESHOLD = 64u * 1024;

// A host broadcast of at most this many bytes is copied and queued for the
// I/O thread, and its sender goes on without waiting for it; larger ones and
// every other event wait for the I/O thread's result.
constexpr size_t QUEUED_EVENT_MAX = 1024u * 1024;

// Queued broadcasts hold at most this many bytes; a sender faster than the
// bus waits for room.
constexpr size_t MAX_QUEUED_BYTES = 8u * 1024 * 1024;

// One received event, owning its texts.
struct Incoming {
    std::string eventName;
    std::string type;
    int32_t scope = 0;
    std::string appId;
    std::string auxText;
    std::string data;
    // Data of a memfd, mapped read-only and followed by a NUL.
    const char* mapped = nullptr;
    size_t mappedSize = 0;
    int fd = -1;
    size_t fdSize = 0;
    bool broken = false;

    Incoming() = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming();
    const char* Data() const { return mapped ? mapped : data.c_str(); }
    // Maps the memfd's data; false when it cannot.
    bool Map();
};

// An event to send; the texts belong to the caller, who waits for the result.
struct Outgoing {
    const char* eventName;
    size_t eventNameSize;
    const char* type;
    size_t typeSize;
    int32_t scope;
    const char* appId;
    size_t appIdSize;
    const char* auxText;
    size_t auxTextSize;
    const char* data;
    size_t dataSize;
    int fd;  // the data in a sealed memfd, or -1
};

// A delivered record and what keeps its texts alive; the record comes first,
// so its address is the wrapper's.
struct DeliveredRecord {
    EventData_ record;
    std::shared_ptr<Incoming> storage;
};

// Releases the texts of a record that the current thread is delivering;
// false for any other address.
bool ReleaseDeliveredRecord(void* record);

class Launcher : public std::enable_shared_from_this<Launcher> {
public:
    // Connects to the session bus and starts both threads.
    static std::shared_ptr<Launcher> Start(Result& error);

    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    Result Register(const std::string& eventName, EventCallbackControl_ control);
    Result Dispatch(const Outgoing& event);

    // Ends the registrations and stops the threads; from the delivery thread
    // it leaves that thread to finish by itself after the callback returns.
    void Stop();

    // Waits until every delivery thread left to finish by itself has ended
    // (not to be called on a delivery thread).
    static void WaitForDeliveryThreads();
    static bool OnDeliveryThread();

    // pthread_atfork handlers for the launcher's process-wide state.
    static void ForkPrepare();
    static void ForkParent();
    static void ForkChild();

private:
    struct Completion;
    struct Call;
    struct NameState {
        bool pending = false;       // a Register call is under way
        bool recheck = false;       // the service changed while it was under way
        std::string registeredAt;   // the owner that gave the endpoint
        std::string endpointId;
        std::vector<std::shared_ptr<Completion>> waiters;
    };
    struct Registration {
        std::string eventName;
        EventCallbackControl_ control;
    };
    // A copied host broadcast: the texts one after the other.
    struct QueuedEvent {
        std::string bytes;
        size_t sizes[5];  // event name, type, application id, aux text, data
        int32_t scope;
    };
    struct WorkItem {
        std::function<void(const std::shared_ptr<Completion>&)> run;
        std::shared_ptr<Completion> done;
        std::unique_ptr<QueuedEvent> event;  // instead of run: already accepted
    };

    Launcher() = default;
    int Connect(Result& error);

    // Queues work for the I/O thread and waits for its result.
    Result RunOnIo(std::function<void(const std::shared_ptr<Completion>&)> run);
    // Copies a host broadcast of total bytes into the queue; accepted once
    // it is queued.
    Result Enqueue(const Outgoing& event, size_t total);
    // Queues an item and wakes the I/O thread if it may be asleep; false
    // once the launcher is terminated.
    bool Push(WorkItem item, size_t bytes);
    void Wake();

    // I/O thread.
    void IoLoop();
    // Runs the queued work; true when it stopped early because the
    // connection's output is backed up, leaving the rest queued.
    bool RunWork();
    void SendQueued(const QueuedEvent& event);
    void Shutdown();
    // Ends the pending calls and registrations with result.
    void FailPending(const Result& result);
    void SendRegister(const std::string& eventName);
    void SendEvent(const Outgoing& event, const std::shared_ptr<Completion>& done);
    int CallAsync(sd_bus_message* m, std::function<void(sd_bus_message*)> onReply,
                  std::shared_ptr<Completion> done = nullptr);
    bool SameUser(const char* sender);
    void Queue(std::unique_ptr<Incoming> event);
    static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnServiceSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnBroadcast(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void TakeEvent(sd_bus_message* m, bool withFd);

    // Delivery thread.
    void DeliveryLoop();
    void Deliver(std::shared_ptr<Incoming> event);

    // Set before the threads start, then read-only.
    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    uid_t uid_ = 0;
    std::string uniqueName_;

    // Work for the I/O thread.
    std::mutex workMutex_;
    std::deque<WorkItem> work_;
    size_t queuedBytes_ = 0;
    std::condition_variable workSpaceCv_;
    bool workClosed_ = false;
    std::atomic<bool> connected_{true};
    std::atomic<bool> workQueued_{false};
    std::atomic<bool> ioSleeping_{true};
    std::atomic<bool> stopIo_{false};

    // I/O thread only.
    bool alive_ = true;
    std::string serviceOwner_;
    std::map<std::string, NameState> names_;
    std::unordered_map<Call*, std::unique_ptr<Call>> calls_;
    std::unordered_map<std::string, uid_t> uids_;

    // Registrations, read by the delivery thread.
    std::mutex registrationMutex_;
    std::vector<Registration> registrations_;

    // Events for the delivery thread, in arrival order.
    std::mutex deliveryMutex_;
    std::condition_variable deliveryCv_;
    std::deque<std::unique_ptr<Incoming>> incoming_;
    std::atomic<size_t> incomingCount_{0};
    bool deliveryWaiting_ = false;
    std::atomic<bool> stopDelivery_{false};

    std::thread ioThread_;
    std::thread deliveryThread_;
    std::mutex stopMutex_;
    bool stopped_ = false;
    bool detached_ = false;  // delivery thread only
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_LAUNCHER_H
