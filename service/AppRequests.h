// SPDX-License-Identifier: MIT
// Answers to the application requests, from the applications installed on
// this machine, made on a worker thread so that no request holds the
// service's event loop on the file system or on another process.
//
// Error convention of the application requests (service/apps): a request
// is always answered. What cannot be read or started makes a negative
// answer, never an exception: a desktop entry that does not read as one of
// ours is skipped (quietly, as most entries of a desktop are not ours; a
// file too large to read says so once), and a launch that fails answers
// false with a log line that gives its own cause (the errno's text, the
// bus's error name and text). An exception while answering (std::bad_alloc,
// a system error) is logged with its own text and answers the request as
// refused, with that text in its "ServiceBusy" notification; none crosses
// sd-event's frames or leaves the worker thread.
#ifndef TARVIK_SERVICE_APP_REQUESTS_H
#define TARVIK_SERVICE_APP_REQUESTS_H

#include "apps/DesktopEntries.h"

#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvik {
namespace service {

struct OutgoingEvent {
    std::string type;
    std::string data;  // the <data> element
};

// True for "tarvik.IsAppInstalled", "tarvik.GetAppPath", "tarvik.LaunchApp"
// and "tarvik.GetTargetSpecifiers".
bool IsAppRequest(const std::string& type);

struct AppRequestSettings {
    // Requests waiting for the worker; one more is answered "ServiceBusy".
    size_t queueLimit = 64;
    apps::ScanSettings scan;
    // How long a launch waits for its program's exec.
    std::chrono::milliseconds launchLimit{10000};
    // D-Bus activation of an application, and systemd's StartTransientUnit.
    std::chrono::milliseconds busTimeout{25000};
    // How long the destructor waits for a request in progress.
    std::chrono::milliseconds stopWait{250};
    // Lines for the user (an entry skipped, a launch that failed), called on
    // the worker thread; standard error when empty.
    apps::Log log;
};

class AppRequestEngine {
public:
    using Done = std::function<void(std::vector<OutgoingEvent>)>;

    // loop: the service's sd_event; busAddress: the bus the service serves
    // ("" = session bus), for the calls a launch needs
    // (org.freedesktop.Application.Activate, systemd's StartTransientUnit).
    AppRequestEngine(sd_event* loop, std::string busAddress,
                     AppRequestSettings settings = AppRequestSettings());
    // Prompt: waits at most settings.stopWait for a request in progress and
    // leaves a worker that is stuck beyond that to end on its own. Answers
    // not delivered yet are dropped.
    ~AppRequestEngine();
    AppRequestEngine(const AppRequestEngine&) = delete;
    AppRequestEngine& operator=(const AppRequestEngine&) = delete;

    // Queues one request; done(answers) runs later on the loop's thread,
    // answers in order (the answer, then any error notification), never
    // from inside Submit. Requests are answered in the order submitted.
    void Submit(std::string type, std::string data, Done done);

    // tarvik.IsAppRunning: data is the request's data element; liveAppIds
    // the application ids of the live endpoints of the requester's event
    // name. Maps each through the library's fixed table and the installed
    // entries' X-Tarvik-AppCode / X-Tarvik-TargetSpecifier.
    void SubmitIsAppRunning(std::string data, std::vector<std::string> liveAppIds, Done done);

    // What the worker's last scan of the desktop entries did; call only when
    // no request is waiting or in progress.
    apps::ScanStats LastScan() const;

private:
    struct Shared;
    struct Job;
    static void Work(std::shared_ptr<Shared> shared);
    void Queue(Job job, Done done);
    static int OnAnswers(sd_event_source* source, int fd, uint32_t events, void* self);
    void DeliverAnswers();

    std::shared_ptr<Shared> shared_;
    std::thread worker_;
    sd_event_source* source_ = nullptr;
    uint64_t next_ = 0;
    std::map<uint64_t, Done> waiting_;  // loop thread only
};

}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_APP_REQUESTS_H
