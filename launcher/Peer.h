// SPDX-License-Identifier: MIT
// The connection to one other launcher, as its sender: a queue of frames
// bounded in bytes, written by whichever thread gets there first, and the
// rules for a receiver that is slow, stopped or gone.
//
// A receiver that reads makes its senders wait for room (flow control). A
// receiver whose queue is full and that takes nothing for STALL_LIMIT, or
// that the kernel reports stopped, is stalled: what is queued stays queued
// for it, and every further message is refused with an error until it reads
// again. A receiver that closes after welcoming us has ended: what it did
// not take is simply gone. One that refuses us (or closes before welcoming
// us) never read anything: every message it was given is reported.
#ifndef TARVIK_LAUNCHER_PEER_H
#define TARVIK_LAUNCHER_PEER_H

#include "Common.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {
namespace launcher {

class Peer {
public:
    // Reports messages that did not reach this receiver (called without
    // this peer's lock held, from whichever thread found out).
    using ReportFn = std::function<void(std::vector<Undelivered>)>;
    // Adds the socket to the I/O thread's watch (fd >= 0), changes whether
    // it waits to write, or removes it (fd < 0, given the old fd).
    enum class Watch { ADD, WRITE, NO_WRITE, REMOVE };
    using WatchFn = std::function<void(Peer*, int fd, Watch what)>;

    Peer(std::string path, std::string socketName, pid_t pid, std::vector<std::string> ownIds,
         ReportFn report, WatchFn watch);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& SocketName() const { return socketName_; }
    pid_t Pid() const { return pid_; }

    enum class PushResult { QUEUED, HELD, REFUSED, GONE };
    // Queues one frame for the receiver endpoint `to`; never waits. REFUSED:
    // the receiver cannot take it now (report it); GONE: the receiver has
    // ended (drop it). With mayHold, a frame of a burst may be held back to
    // be written with what follows: HELD, the first time since the last
    // WriteHeld, asks the caller to have WriteHeld called soon.
    PushResult Push(const OutFramePtr& frame, const protocol::RouteEndPoint& to, bool mayHold);
    // Writes what was held back. Without mayWait, when a sender is at work
    // on this receiver (writing now, or held back an event less than
    // BURST_GAP ago: it writes what is due itself), false and nothing.
    bool WriteHeld(bool mayWait);

    // Writes what the socket takes. With mayWait, then waits while the
    // queue is over its bound, as long as the receiver keeps reading.
    void Flush(bool mayWait);
    // Waits while the queue is over its bound, as Flush(true), and returns
    // at once otherwise.
    void WaitForRoom();
    // True when nothing waits to be written.
    bool Drained();
    // True when something waits and the receiver has taken nothing for
    // STALL_LIMIT, or is stopped.
    bool Stuck();
    // Gives up on what is still queued: reported as undelivered.
    void Abandon();
    // The receiver has ended: what is queued is dropped without a report.
    void Forget();

    // I/O thread: the socket is readable (welcome, refusal, end) or writable.
    void OnReadable();
    void OnWritable();
    int Fd();
    bool Finished();  // gone or refused for good: may be dropped

private:
    struct Entry {
        OutFramePtr frame;
        protocol::RouteEndPoint to;
    };
    enum class State { UNCONNECTED, CONNECTED, REFUSED, GONE };

    void ConnectLocked(std::vector<Undelivered>& lost);
    // Writes as much as the socket takes; records progress.
    void WriteLocked(std::vector<Undelivered>& lost);
    void FailLocked(bool report, std::vector<Undelivered>& lost);
    void CloseLocked();
    void UpdateWatchLocked();
    bool ReceiverStoppedOrStuck(Clock::time_point now) const;
    void Report(std::vector<Undelivered> lost);

    const std::string path_;
    const std::string socketName_;
    const pid_t pid_;
    const std::vector<std::string> ownIds_;
    ReportFn report_;
    WatchFn watch_;

    std::mutex mutex_;
    State state_ = State::UNCONNECTED;
    bool welcomed_ = false;  // the receiver has bound the connection and reads it
    bool stalled_ = false;   // it stopped reading: new messages are refused
    int fd_ = -1;
    bool watchingWrite_ = false;
    bool held_ = false;           // the queue is held back (since heldAt_), not blocked
    bool listed_ = false;         // WriteHeld is due
    Clock::time_point heldAt_;
    Clock::time_point lastHeld_;  // the latest event held back
    std::deque<Entry> queue_;     // not yet written whole
    size_t queuedBytes_ = 0;
    size_t headWritten_ = 0;      // bytes of queue_.front() already written
    std::deque<Entry> unwelcomed_;  // written before the receiver welcomed us
    Clock::time_point lastProgress_;
    Clock::time_point retryAt_;
    // What the receiver says (a welcome, or a refusal with its reason), read
    // in small steps: it says little, once.
    static constexpr size_t REPLY_READ = 256;
    protocol::FrameReader reply_{REPLY_READ};
};

// True when the kernel reports the process stopped (by a signal or a
// debugger): it cannot read until it is continued.
bool ProcessStopped(pid_t pid);

}  // namespace launcher
}  // namespace tarvik

#endif  // TARVIK_LAUNCHER_PEER_H
