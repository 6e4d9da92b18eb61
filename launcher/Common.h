// SPDX-License-Identifier: MIT
// What the parts of the launcher share: status codes, results, clocks and
// the records of one event on its way out.
//
// Error convention: functions that can fail return a Result (code and a
// text that names the cause in words); system calls report -errno, which is
// turned into a Result where it is first understood. Nothing throws across
// the exported functions.
#ifndef TARVIK_LAUNCHER_COMMON_H
#define TARVIK_LAUNCHER_COMMON_H

#include "BoundaryTypes.h"
#include "Frame.h"
#include "Keywords.h"
#include "SuiteRoute.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvik {
namespace launcher {

// The words that travel (error codes, the invalid endpoint's id), spelled
// as the library spells them.
namespace keywords = brenlo::tarvik::impl::keywords;

// Codes of the status records; 0 is success.
enum StatusCode : int32_t {
    STATUS_OK = 0,
    STATUS_NO_BUS = 1,            // no session bus, or the connection is gone
    STATUS_NO_SERVICE = 2,        // the service manager is not available
    STATUS_TOO_LARGE = 3,         // the event cannot travel
    STATUS_REFUSED = 4,           // the service manager or the launcher refused the event
    STATUS_INVALID_ARGUMENT = 5,  // a missing record or callback
    STATUS_FORKED = 6,            // called in a forked child of the process that used the launcher
    STATUS_FAILED = 7,            // any other failure, or the launcher was terminated meanwhile
};

struct Result {
    int32_t code = STATUS_OK;
    std::string text;
};

// The error code an application's error listeners see for a status code.
const char* ErrorCodeFor(int32_t status);

using Clock = std::chrono::steady_clock;

// Per-receiver queue bound: a receiver that has this much waiting at its
// sender makes the sender wait for room (while it reads), or refuse it
// messages (once it has stopped reading).
constexpr size_t PEER_QUEUE_BOUND = 8u * 1024 * 1024;
// A thread that sends again within BURST_GAP of its last send is sending a
// burst: what follows its first message is held back and written together,
// by the sender once HOLD_FRAMES or HOLD_BYTES have gathered or the oldest
// has waited HOLD_LIMIT, so that a burst costs the sender and its receivers
// a few system calls and wake-ups rather than one per message. What a
// burst's end leaves is written by the I/O thread's timer, which looks
// every HOLD_TIMER while anything is held and leaves what a sender is still
// at work on: measured, a timer as short as HOLD_LIMIT woke the I/O thread
// once per batch of a steady stream and cost up to half of one-way
// throughput. A lone message, and a callback's, goes out at once.
constexpr auto BURST_GAP = std::chrono::microseconds(20);
constexpr auto HOLD_LIMIT = std::chrono::microseconds(50);
constexpr auto HOLD_TIMER = std::chrono::microseconds(200);
constexpr size_t HOLD_BYTES = 64u * 1024;
constexpr size_t HOLD_FRAMES = 64;
// A receiver whose queue is full and that takes nothing for this long has
// stopped reading (hung, or stopped by a signal, which is noticed at once).
constexpr auto STALL_LIMIT = std::chrono::seconds(2);
// How long a connecting launcher may stay unknown to the directory before
// its connection is refused: the service announces every endpoint before it
// confirms the registration, so this only ends forged or broken connections.
constexpr auto BIND_LIMIT = std::chrono::seconds(30);
// Endpoints that went away are remembered this long, so that what they sent
// just before still binds to them when it is read late.
constexpr auto TOMBSTONE_LIFETIME = std::chrono::minutes(2);
// Events that wait for a registration to complete (their first receivers
// are not known yet) may hold this many bytes.
constexpr size_t PENDING_BOUND = 64u * 1024 * 1024;
// A registration that failed is tried again no sooner than this.
constexpr auto REGISTRATION_RETRY = std::chrono::seconds(1);

// One event on its way to the other applications: the frame, encoded once
// and shared by every receiver's queue, and its data's memfd.
struct OutFrame {
    std::string bytes;
    int fd = -1;
    std::string eventName;
    std::string type;

    OutFrame() = default;
    OutFrame(const OutFrame&) = delete;
    OutFrame& operator=(const OutFrame&) = delete;
    ~OutFrame() {
        if (fd >= 0) close(fd);
    }
};
using OutFramePtr = std::shared_ptr<const OutFrame>;

// An event that could not reach one receiver.
struct Undelivered {
    std::string eventName;
    std::string type;
    protocol::RouteEndPoint receiver;
};

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_COMMON_H
