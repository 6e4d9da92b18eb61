// SPDX-License-Identifier: MIT
#include "Inbound.h"

#include "BusProtocol.h"
#include "RuntimeDir.h"
#include "SuiteRoute.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvik {
namespace launcher {

namespace {

// Connections one launcher accepts, and of those, how many may wait to be
// bound at once: a flood of connections costs a bounded amount.
constexpr size_t MAX_CONNECTIONS = 4096;
constexpr size_t MAX_UNBOUND = 256;
// What one connection may read in one turn of the loop, so that a busy
// sender cannot starve the others or the bus.
constexpr size_t READ_BUDGET = 1024 * 1024;
// Bytes asked of one recvmsg: a memfd event's frame whole, and a few small
// ones.
constexpr size_t READ_CHUNK = 64 * 1024;
// Descriptors one recvmsg can bring: the kernel's own limit.
constexpr size_t MAX_FDS_PER_READ = 253;

std::string CString(const protocol::Text& t) { return std::string(t.data); }

}  // namespace

struct Inbound::Connection {
    int fd = -1;
    pid_t pid = 0;
    enum class State { HELLO, WAITING, BOUND, CLOSED } state = State::HELLO;
    protocol::FrameReader reader;
    std::vector<std::string> claimed;
    uint64_t checkedGeneration = 0;
    Clock::time_point deadline;
};

Inbound::Inbound(Host& host) : host_(host) {}

Inbound::~Inbound() { Close(); }

Result Inbound::Listen(const std::string& folder) {
    folder_ = folder;
    socketName_ = protocol::NewSocketName();
    std::string path = folder + "/" + socketName_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return {STATUS_FAILED, "the socket path " + path + " is too long"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listenFd_, SOMAXCONN) < 0) {
        Result r{STATUS_FAILED, "cannot listen at " + path + ": " + std::strerror(errno)};
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return r;
    }
    host_.Watch(listenFd_, EPOLLIN, this);
    return {};
}

void Inbound::Close() {
    if (listenFd_ >= 0) {
        host_.Watch(listenFd_, -1, this);
        close(listenFd_);
        listenFd_ = -1;
        unlink((folder_ + "/" + socketName_).c_str());
    }
    std::vector<Connection*> all;
    for (auto& entry : connections_) all.push_back(entry.first);
    for (Connection* c : all) Drop(*c);
}

void Inbound::ReleaseClosed() { closed_.clear(); }

void Inbound::OnAcceptable() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
        }
        Accept(fd);
    }
}

void Inbound::Accept(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    size_t unbound = 0;
    for (const auto& entry : connections_)
        if (entry.first->state != Connection::State::BOUND) ++unbound;
    // Only our own user's processes; the folder is closed to the others
    // already, this holds even if it were not.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0 || cred.uid != geteuid() ||
        connections_.size() >= MAX_CONNECTIONS || unbound >= MAX_UNBOUND) {
        close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->pid = cred.pid;
    c->deadline = Clock::now() + BIND_LIMIT;
    Connection* key = c.get();
    connections_.emplace(key, std::move(c));
    host_.Watch(fd, EPOLLIN, key);
    Read(*key);
}

void Inbound::Drop(Connection& c) {
    auto it = connections_.find(&c);
    if (it == connections_.end()) return;
    if (c.fd >= 0) {
        host_.Watch(c.fd, -1, &c);
        close(c.fd);
        c.fd = -1;
    }
    c.state = Connection::State::CLOSED;
    // Freed after this turn: an event of the same turn may still name it,
    // and a delivery may be running from its buffer.
    closed_.push_back(std::move(it->second));
    connections_.erase(it);
}

void Inbound::Refuse(Connection& c, const std::string& reason) {
    std::string frame;
    protocol::AppendRefuseFrame(reason, frame);
    if (c.fd >= 0) send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Drop(c);
}

void Inbound::OnReadable(void* key) {
    auto it = connections_.find(static_cast<Connection*>(key));
    if (it == connections_.end()) return;
    Read(*it->second);
}

void Inbound::Read(Connection& c) {
    size_t budget = READ_BUDGET;
    while (c.state == Connection::State::HELLO || c.state == Connection::State::BOUND) {
        if (budget == 0) return;  // the rest next turn; the socket stays readable
        size_t room = 0;
        char* space = c.reader.Space(READ_CHUNK, room);
        iovec iov{space, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS_PER_READ)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
        for (cmsghdr* h = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; h; h = CMSG_NXTHDR(&msg, h)) {
            if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
                c.reader.PushFd(fd);
            }
        }
        if (n <= 0 || truncated) {
            // The sender closed (what it sent whole has been handled), or
            // broke the protocol.
            Drop(c);
            return;
        }
        c.reader.Commit(static_cast<size_t>(n));
        budget -= std::min(budget, static_cast<size_t>(n));
        if (!HandleFrames(c)) return;
        // A short read emptied the socket: asking again would only hear
        // EAGAIN, and the poll says when more comes.
        if (static_cast<size_t>(n) < room) return;
    }
}

bool Inbound::HandleFrames(Connection& c) {
    for (;;) {
        if (c.state == Connection::State::WAITING || c.state == Connection::State::CLOSED) return false;
        protocol::FrameReader::Result r = c.reader.Next();
        if (r == protocol::FrameReader::NEED_MORE) return true;
        if (r == protocol::FrameReader::BAD) {
            Drop(c);
            return false;
        }
        if (c.state == Connection::State::HELLO) {
            if (c.reader.Kind() != protocol::FrameKind::HELLO ||
                c.reader.HelloVersion() != protocol::PROTOCOL_VERSION || c.reader.HelloIds().empty()) {
                Refuse(c, "expected a hello of protocol version " +
                              std::to_string(protocol::PROTOCOL_VERSION));
                return false;
            }
            c.claimed = c.reader.HelloIds();
            TryBind(c);
            continue;
        }
        if (c.reader.Kind() != protocol::FrameKind::EVENT || !HandleEvent(c, c.reader.Event())) {
            Drop(c);
            return false;
        }
        // A callback may have terminated the launcher and closed us.
        if (c.state == Connection::State::CLOSED || !host_.Delivering()) return false;
    }
}

void Inbound::TryBind(Connection& c) {
    const Directory& directory = host_.CurrentDirectory();
    c.checkedGeneration = directory.Generation();
    bool unknown = false;
    for (const auto& id : c.claimed) {
        const DirEntry* e = directory.FindId(id);
        if (!e) {
            unknown = true;
        } else if (e->pid != c.pid) {
            Refuse(c, "endpoint " + id + " is not this process's");
            return;
        }
    }
    if (unknown) {
        // The service announces an endpoint to everyone before confirming it
        // to its owner, so the announcement is on its way: wait for it,
        // without reading further.
        if (c.state != Connection::State::WAITING) host_.Watch(c.fd, 0, &c);
        c.state = Connection::State::WAITING;
        return;
    }
    bool wasWaiting = c.state == Connection::State::WAITING;
    std::string welcome;
    protocol::AppendWelcomeFrame(welcome);
    // A sender that has ended since cannot hear it; what it sent before is
    // read all the same.
    send(c.fd, welcome.data(), welcome.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    c.state = Connection::State::BOUND;
    if (wasWaiting) host_.Watch(c.fd, EPOLLIN, &c);
}

void Inbound::OnDirectoryChanged() {
    uint64_t generation = host_.CurrentDirectory().Generation();
    std::vector<Connection*> waiting;
    for (const auto& entry : connections_)
        if (entry.first->state == Connection::State::WAITING && entry.first->checkedGeneration != generation)
            waiting.push_back(entry.first);
    for (Connection* c : waiting) {
        TryBind(*c);
        // What came with the hello is handled now; then the socket again.
        if (c->state == Connection::State::BOUND && HandleFrames(*c)) Read(*c);
    }
}

Clock::time_point Inbound::Deadline() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& entry : connections_)
        if (entry.first->state != Connection::State::BOUND && entry.first->deadline < earliest)
            earliest = entry.first->deadline;
    return earliest;
}

void Inbound::OnDeadline(Clock::time_point now) {
    std::vector<Connection*> late;
    for (const auto& entry : connections_)
        if (entry.first->state != Connection::State::BOUND && entry.first->deadline <= now)
            late.push_back(entry.first);
    for (Connection* c : late) Refuse(*c, "no endpoint of this process is known");
}

bool Inbound::HandleEvent(Connection& c, const protocol::EventView& event) {
    // The frame's descriptor is ours to close, whatever happens.
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) close(fd);
        }
    } guard{event.fd};
    const Directory& directory = host_.CurrentDirectory();
    // The library sees every text up to its first NUL, and so does every
    // check here.
    std::string name = CString(event.eventName);
    const DirEntry* own = directory.EndpointOf(c.pid, name);
    if (!own) return false;  // no endpoint of the sender for this name
    std::string type = CString(event.type);
    // Endpoint lists, request answers and error notifications come from the
    // service (and our own launcher) alone.
    if (protocol::IsServiceType(type.data(), type.size()) || protocol::IsErrorType(type.data(), type.size()))
        return false;

    const char* data = event.data.data;
    std::unique_ptr<protocol::MappedData> mapped;
    if (event.fd >= 0) {
        size_t size = 0;
        bool sealed = protocol::SealedFileSize(event.fd, size) && size == event.dataSize;
        if (sealed) {
            mapped = std::make_unique<protocol::MappedData>();
            // Out of address space: delivered as broken, the connection stays.
            data = mapped->Map(event.fd, size) ? mapped->Data() : nullptr;
            if (!data) mapped.reset();
        }
        if (!sealed) return false;
    }
    if (data && protocol::IsSuiteType(type.data(), type.size())) {
        protocol::SuiteRoute route = protocol::ReadSuiteRoute(data);
        if (route.source.id != keywords::INVALID && route.source.id != own->id) return false;
    }
    if (host_.Delivering()) host_.DeliverEvent(event, data, std::move(mapped));
    return true;
}

}  // namespace launcher
}  // namespace tarvik
