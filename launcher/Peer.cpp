// SPDX-License-Identifier: MIT
#include "Peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik {
namespace launcher {

namespace {

// Queued frames written with one sendmsg: enough to batch small events,
// far below the kernel's IOV_MAX.
constexpr int MAX_IOV = 64;
// While waiting for room, the socket and the receiver's state are looked
// at again this often.
constexpr int WAIT_STEP_MS = 20;

}  // namespace

// Reads the state letter from /proc/<pid>/stat: T is stopped by a signal, t by a tracer. A process
// whose entry cannot be read, such as one that has ended, counts as not stopped.
bool ProcessStopped(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return false;
    // read adds no terminator; the byte kept free above leaves room for it even when 511 bytes
    // arrive.
    buffer[n] = '\0';
    // The state follows the command name, which may itself hold ')'.
    const char* paren = std::strrchr(buffer, ')');
    // For "42 (a) b) T 1" the last ')' is the one before " T". Testing paren[1] first also keeps
    // paren[2] inside the string, at worst on its terminator.
    if (!paren || paren[1] != ' ') return false;
    return paren[2] == 'T' || paren[2] == 't';
}

// Opens nothing yet: the first Push connects. Methods ending in Locked run with mutex_ held and
// collect undelivered events in a list, which the public method passes to report_ after unlocking.
// watch_, in contrast, is called under mutex_, so it must not call back into this peer.
Peer::Peer(std::string path, std::string socketName, pid_t pid, std::vector<std::string> ownIds,
           ReportFn report, WatchFn watch)
    : path_(std::move(path)),
      socketName_(std::move(socketName)),
      pid_(pid),
      ownIds_(std::move(ownIds)),
      report_(std::move(report)),
      watch_(std::move(watch)) {}

// Neither watch_ nor report_ is called here; frames still queued go unreported.
Peer::~Peer() {
    if (fd_ >= 0) close(fd_);
}

int Peer::Fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_;
}

// GONE is final: the socket is closed by then, and Push reopens only a REFUSED peer.
bool Peer::Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::GONE;
}

// Call this with mutex_ released, so that report_ is free to use the peer again.
void Peer::Report(std::vector<Undelivered> lost) {
    if (!lost.empty() && report_) report_(std::move(lost));
}

// QUEUED and HELD mean accepted, not delivered: if the write below fails before the receiver's
// welcome, the event comes back through report_ while the result stays as it was.
Peer::PushResult Peer::Push(const OutFramePtr& frame, const protocol::RouteEndPoint& to, bool mayHold) {
    std::vector<Undelivered> lost;
    PushResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::REFUSED && Clock::now() >= retryAt_) state_ = State::UNCONNECTED;
        if (state_ == State::UNCONNECTED) ConnectLocked(lost);
        // A stalled peer refuses new events but keeps its socket and queue. The next successful
        // write clears stalled_ and it accepts again.
        switch (state_ == State::CONNECTED && stalled_ ? State::REFUSED : state_) {
        case State::GONE:
            result = PushResult::GONE;
            break;
        case State::REFUSED:
            result = PushResult::REFUSED;
            break;
        default:
            queue_.push_back({frame, to});
            queuedBytes_ += frame->bytes.size();
            result = PushResult::QUEUED;
            // Written at once when nothing is ahead of it (or only what was
            // held back): the common case costs one system call and no
            // thread hand-off. What waits for the socket's room is written
            // by the I/O thread.
            if (queue_.size() == 1 || held_) {
                Clock::time_point now = mayHold ? Clock::now() : Clock::time_point();
                // The new frame is already counted here, so the one that brings the queue to
                // HOLD_FRAMES writes out the whole burst. heldAt_ is the time of the burst's first
                // frame, so a steady stream cannot put the write off beyond HOLD_LIMIT.
                bool hold = mayHold && queue_.size() < HOLD_FRAMES && queuedBytes_ < HOLD_BYTES &&
                            frame->fd < 0 && (!held_ || now - heldAt_ < HOLD_LIMIT);
                if (!hold) {
                    WriteLocked(lost);
                } else {
                    if (!held_) heldAt_ = now;
                    lastHeld_ = now;
                    held_ = true;
                    // HELD is answered once, until WriteHeld clears listed_, so the caller lists
                    // this peer a single time even if a full burst is written in between.
                    if (!listed_) result = PushResult::HELD;
                    listed_ = true;
                }
            }
            UpdateWatchLocked();
        }
    }
    Report(std::move(lost));
    return result;
}

// Leaves the peer CONNECTED with the hello sent, or REFUSED until retryAt_. The socket does not
// block, so a listener with a full backlog also counts as a failure.
void Peer::ConnectLocked(std::vector<Undelivered>& lost) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string file = path_ + "/" + socketName_;
    // Strictly less, because the copy below includes the terminating zero.
    bool ok = fd_ >= 0 && file.size() < sizeof address.sun_path;
    if (ok) {
        std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
        ok = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        // The listener must be the process the directory names, of our
        // user: a socket put in its place by anyone else is not used.
        ucred cred{};
        socklen_t length = sizeof cred;
        ok = getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == geteuid() &&
             cred.pid == pid_;
    }
    if (ok) {
        // The hello has to precede every event frame. Nothing would keep an unsent remainder, so a
        // short send is a failure.
        std::string hello;
        protocol::AppendHelloFrame(ownIds_, hello);
        // A fresh socket takes a few hundred bytes at once.
        ok = send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
             static_cast<ssize_t>(hello.size());
    }
    if (!ok) {
        FailLocked(true, lost);
        return;
    }
    state_ = State::CONNECTED;
    welcomed_ = false;
    stalled_ = false;
    // The stall limit counts from here until the first write or the welcome moves it on.
    lastProgress_ = Clock::now();
    if (watch_) watch_(this, fd_, Watch::ADD);
}

void Peer::CloseLocked() {
    if (fd_ >= 0) {
        // Unwatched before closing, since the descriptor's number may be reused as soon as it is
        // closed.
        if (watch_) watch_(this, fd_, Watch::REMOVE);
        close(fd_);
        fd_ = -1;
    }
    watchingWrite_ = false;
}

// With report, everything not known to be taken is listed and the peer may be tried again after
// REGISTRATION_RETRY. Without it, the peer is GONE and its frames are dropped silently.
void Peer::FailLocked(bool report, std::vector<Undelivered>& lost) {
    if (report) {
        // Frames already written come first, which keeps the lost events in sending order.
        for (auto* list : {&unwelcomed_, &queue_})
            for (const auto& e : *list) lost.push_back({e.frame->eventName, e.frame->type, e.to});
        state_ = State::REFUSED;
        retryAt_ = Clock::now() + REGISTRATION_RETRY;
    } else {
        state_ = State::GONE;
    }
    unwelcomed_.clear();
    queue_.clear();
    queuedBytes_ = 0;
    // Otherwise the next connection would start in the middle of a frame.
    headWritten_ = 0;
    held_ = false;
    CloseLocked();
}

// Writes until the queue is empty, the socket is full or the connection fails. On a full socket
// the rest stays queued, and the caller's UpdateWatchLocked asks for OnWritable.
void Peer::WriteLocked(std::vector<Undelivered>& lost) {
    held_ = false;
    while (!queue_.empty() && fd_ >= 0) {
        iovec iov[MAX_IOV];
        int count = 0;
        msghdr msg{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        const Entry& head = queue_.front();
        // Once a first part is written the descriptor has gone with it; the remainder takes the
        // other branch as plain bytes, so it is not sent twice.
        if (head.frame->fd >= 0 && headWritten_ == 0) {
            // A descriptor goes with the first byte of its frame, alone.
            iov[count++] = {const_cast<char*>(head.frame->bytes.data()), head.frame->bytes.size()};
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &head.frame->fd, sizeof(int));
        } else {
            size_t skip = headWritten_;
            for (const auto& e : queue_) {
                // A later frame with a descriptor ends the batch and gets its own sendmsg on the
                // next round. count > 0 lets through a head whose descriptor has already gone.
                if (count == MAX_IOV || (count > 0 && e.frame->fd >= 0)) break;
                iov[count++] = {const_cast<char*>(e.frame->bytes.data() + skip),
                                e.frame->bytes.size() - skip};
                skip = 0;
            }
        }
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            // Closed after welcoming us: the receiver has ended. Before:
            // it never read what it was given.
            FailLocked(!welcomed_, lost);
            return;
        }
        lastProgress_ = Clock::now();
        stalled_ = false;
        size_t left = static_cast<size_t>(n);
        // With 30 bytes of a 100-byte head written and a 50-byte frame behind it, n = 90 finishes
        // the head with 70 and leaves headWritten_ at 20 in the second. queuedBytes_ falls from
        // 150 to 50: a frame counts in full until it is finished.
        while (left > 0 && !queue_.empty()) {
            Entry& e = queue_.front();
            size_t rest = e.frame->bytes.size() - headWritten_;
            if (left < rest) {
                headWritten_ += left;
                break;
            }
            left -= rest;
            headWritten_ = 0;
            queuedBytes_ -= e.frame->bytes.size();
            // Kept until the welcome, so that a refusal can still report it.
            if (!welcomed_) unwelcomed_.push_back(std::move(e));
            queue_.pop_front();
        }
    }
}

void Peer::UpdateWatchLocked() {
    // Held frames do not ask for writability; an empty socket would report it at once and break up
    // the burst.
    bool want = fd_ >= 0 && !queue_.empty() && !held_;
    if (want != watchingWrite_ && watch_) {
        watchingWrite_ = want;
        watch_(this, fd_, want ? Watch::WRITE : Watch::NO_WRITE);
    }
}

// The time since the last progress says something only while frames wait, which both callers check
// first.
bool Peer::ReceiverStoppedOrStuck(Clock::time_point now) const {
    return now - lastProgress_ >= STALL_LIMIT || ProcessStopped(pid_);
}

void Peer::Flush(bool mayWait) {
    std::vector<Undelivered> lost;
    std::unique_lock<std::mutex> lock(mutex_);
    WriteLocked(lost);
    while (mayWait && queuedBytes_ > PEER_QUEUE_BOUND && fd_ >= 0 &&
           state_ == State::CONNECTED && !stalled_) {
        if (ReceiverStoppedOrStuck(Clock::now())) {
            stalled_ = true;
            break;
        }
        int fd = fd_;
        // Unlocked while waiting, so that the I/O thread can read replies and other senders can
        // push. The socket may be closed meanwhile, hence the loop tests its conditions again.
        lock.unlock();
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, WAIT_STEP_MS);
        lock.lock();
        WriteLocked(lost);
    }
    UpdateWatchLocked();
    lock.unlock();
    Report(std::move(lost));
}

// Without mayWait, returns false when a sender has the lock or held a frame less than BURST_GAP
// ago; the peer stays listed, to be tried again.
bool Peer::WriteHeld(bool mayWait) {
    std::vector<Undelivered> lost;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (mayWait) {
            lock.lock();
        } else if (!lock.try_lock() || (held_ && Clock::now() - lastHeld_ < BURST_GAP)) {
            return false;
        }
        listed_ = false;
        // If the burst has been written already, whatever remains is waiting for the socket's room
        // and belongs to OnWritable.
        if (held_) WriteLocked(lost);
        UpdateWatchLocked();
    }
    Report(std::move(lost));
    return true;
}

void Peer::WaitForRoom() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queuedBytes_ <= PEER_QUEUE_BOUND) return;
    }
    Flush(true);
}

// A closed socket also counts as drained, as nothing more can be written to it.
bool Peer::Drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty() || fd_ < 0) return true;
    // Given up once it stopped reading: it takes what is queued when it
    // reads again, unless the sender ends first.
    return false;
}

bool Peer::Stuck() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() && fd_ >= 0 && ReceiverStoppedOrStuck(Clock::now());
}

void Peer::Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Undelivered> none;
    FailLocked(false, none);
}

// Unlike Forget, reports the queued events as undelivered, a partly written head included.
void Peer::Abandon() {
    std::vector<Undelivered> lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : queue_) lost.push_back({e.frame->eventName, e.frame->type, e.to});
        queue_.clear();
        queuedBytes_ = 0;
        headWritten_ = 0;
        state_ = State::GONE;
        CloseLocked();
    }
    Report(std::move(lost));
}

void Peer::OnReadable() {
    std::vector<Undelivered> lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The socket may have been closed between the event and taking the lock.
        if (fd_ < 0) return;
        for (;;) {
            size_t room = 0;
            char* space = reply_.Space(REPLY_READ, room);
            ssize_t n = recv(fd_, space, room, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            // End of stream or an error: before the welcome the events are reported and the peer
            // is REFUSED, afterwards it is GONE.
            if (n <= 0) {
                FailLocked(!welcomed_, lost);
                break;
            }
            reply_.Commit(static_cast<size_t>(n));
            protocol::FrameReader::Result r;
            while ((r = reply_.Next()) == protocol::FrameReader::FRAME) {
                // Exactly one welcome is accepted per connection; a second one falls to the branch
                // below and ends the connection.
                if (reply_.Kind() == protocol::FrameKind::WELCOME && !welcomed_) {
                    welcomed_ = true;
                    lastProgress_ = Clock::now();
                    unwelcomed_.clear();
                } else {
                    // A refusal, or anything a receiver never sends.
                    r = protocol::FrameReader::BAD;
                    break;
                }
            }
            if (r == protocol::FrameReader::BAD) {
                FailLocked(true, lost);
                break;
            }
        }
        UpdateWatchLocked();
    }
    Report(std::move(lost));
}

void Peer::OnWritable() {
    std::vector<Undelivered> lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        WriteLocked(lost);
        UpdateWatchLocked();
    }
    Report(std::move(lost));
}

}  // namespace launcher
}  // namespace tarvik
