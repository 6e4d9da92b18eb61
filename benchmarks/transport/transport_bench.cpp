// SPDX-License-Identifier: MIT
// tarvik_transport_bench: the framings considered for the connections between
// applications, measured raw (no library, no launcher) on one machine:
// length-prefixed frames on a SOCK_STREAM socket, one datagram per message on
// a SOCK_SEQPACKET socket, and sd-bus peer-to-peer signals. Each pair runs in
// two processes, one-way (messages/s and the receiver's CPU time per
// message) and ping-pong (round-trip percentiles).
#include <systemd/sd-bus.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes in front of each body: two 32-bit fields. The stream reader depends on them; the seqpacket
// channel carries them along unread, and sd-bus sends skip them.
constexpr size_t kHeader = 8;

struct Figures {
    double rate = 0;        // messages per second (one-way)
    double cpuPerMsgUs = 0; // CPU of both processes per message, microseconds
    double p50 = 0, p99 = 0;  // round trip, microseconds
};

// User and system time added together, since socket work is spent largely in the kernel.
double CpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A stream write may accept only part of the buffer, so the pointer and remaining count advance
// until nothing is left. An interrupted call is retried; any other error, or a write of zero
// bytes, ends the loop with false.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// ---- stream: [u32 size][u32 kind] + body; the reader takes what is there ----

struct StreamReader {
    int fd;
    // Bounds the largest frame, header included: with a full buffer and no complete frame, the
    // read below is asked for zero bytes and Next returns false.
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    // Unconsumed bytes lie in [at, have); at never passes have.
    size_t have = 0, at = 0;
    // Next frame's body size, reading on when none is complete.
    bool Next(size_t& size) {
        for (;;) {
            if (have - at >= kHeader) {
                uint32_t s;
                // Copied out because a frame can begin at any offset, where a direct 32-bit load
                // could be misaligned.
                std::memcpy(&s, buffer.data() + at, 4);
                if (have - at >= kHeader + s) {
                    at += kHeader + s;
                    size = s;
                    return true;
                }
            }
            // Only an incomplete tail is left here, so moving it is cheap and frees room behind
            // it. With 500 bytes read and frames of 208, two calls advance at to 416; the third
            // moves the remaining 84 bytes to the front and reads on.
            if (at > 0) {
                std::memmove(buffer.data(), buffer.data() + at, have - at);
                have -= at;
                at = 0;
            }
            ssize_t r = read(fd, buffer.data() + have, buffer.size() - have);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
    }
};

// The size field counts the body alone: Frame(200) gives 208 bytes with 200 in the first field.
// Fields are in host byte order, which suffices between processes on one machine.
std::vector<char> Frame(size_t body) {
    std::vector<char> f(kHeader + body, 'x');
    uint32_t s = static_cast<uint32_t>(body), k = 1;
    std::memcpy(f.data(), &s, 4);
    std::memcpy(f.data() + 4, &k, 4);
    return f;
}

// ---- the three candidates behind one interface ----

struct Channel {
    virtual ~Channel() = default;
    virtual bool Send(const std::vector<char>& frame) = 0;
    virtual bool Receive() = 0;
};

struct StreamChannel : Channel {
    int fd;
    StreamReader reader;
    explicit StreamChannel(int f) : fd(f), reader{f} {}
    bool Send(const std::vector<char>& frame) override { return WriteAll(fd, frame.data(), frame.size()); }
    bool Receive() override {
        size_t s;
        return reader.Next(s);
    }
};

struct SeqpacketChannel : Channel {
    int fd;
    std::vector<char> buffer = std::vector<char>(256 * 1024);
    explicit SeqpacketChannel(int f) : fd(f) {}
    bool Send(const std::vector<char>& frame) override {
        // A datagram is sent whole or not at all, so no loop is needed. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE.
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // One recv takes exactly one message, whose boundary the socket keeps. A datagram longer than
    // the buffer would be cut off; zero means the peer has closed.
    bool Receive() override { return recv(fd, buffer.data(), buffer.size(), 0) > 0; }
};

struct SdBusChannel : Channel {
    sd_bus* bus = nullptr;
    size_t received = 0;
    SdBusChannel(int fd, bool server) {
        sd_bus_new(&bus);
        sd_bus_set_fd(bus, fd, fd);
        // Without a bus daemon, one end must play the server in the authentication handshake and
        // supply an id. Run gives that role to the child.
        if (server) {
            sd_id128_t id;
            sd_id128_randomize(&id);
            sd_bus_set_server(bus, 1, id);
        }
        sd_bus_negotiate_fds(bus, 1);
        sd_bus_add_filter(bus, nullptr, &SdBusChannel::OnMessage, this);
        if (sd_bus_start(bus) < 0) std::fprintf(stderr, "sd_bus_start failed\n");
    }
    ~SdBusChannel() override { sd_bus_flush_close_unref(bus); }
    // Runs inside sd_bus_process, called from Receive. Returning 1 marks the message as handled,
    // so sd-bus looks for no other handler.
    static int OnMessage(sd_bus_message*, void* self, sd_bus_error*) {
        ++static_cast<SdBusChannel*>(self)->received;
        return 1;
    }
    bool Send(const std::vector<char>& frame) override {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, "/t", "t.T", "E");
        // D-Bus frames messages itself, so only the body goes in, as a byte array.
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', frame.data() + kHeader, frame.size() - kHeader);
        if (r >= 0) r = sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        // sd_bus_send only queues once the kernel buffer is full.
        while (r >= 0 && sd_bus_flush(bus) < 0) {}
        return r >= 0;
    }
    bool Receive() override {
        while (received == 0) {
            // A positive result means some progress, not necessarily a message, so the counter is
            // checked again. Zero means nothing to do, and only then does the loop block.
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) return false;
            if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return false;
        }
        --received;
        return true;
    }
};

enum class Kind { Stream, Seqpacket, SdBus };

// The caller owns the result. Only sd-bus distinguishes the two ends.
Channel* Open(Kind kind, int fd, bool server) {
    switch (kind) {
    case Kind::Stream: return new StreamChannel(fd);
    case Kind::Seqpacket: return new SeqpacketChannel(fd);
    case Kind::SdBus: return new SdBusChannel(fd, server);
    }
    return nullptr;
}

Figures Run(Kind kind, size_t body, size_t count, bool pingpong) {
    int fds[2];
    int type = kind == Kind::Seqpacket ? SOCK_SEQPACKET : SOCK_STREAM;
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) < 0) return {};
    int report[2];
    if (pipe(report) < 0) return {};
    // Built before the fork, so both processes hold the same frame.
    std::vector<char> frame = Frame(body);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Channel* c = Open(kind, fds[1], true);
        for (size_t i = 0; i < count; ++i) {
            if (!c->Receive()) _exit(1);
            if (pingpong) c->Send(frame);
        }
        // One frame back tells the parent that all count messages were received.
        if (!pingpong) c->Send(frame);  // done
        delete c;
        // Skips the exit handlers, so stdio text buffered before the fork isn't printed a second
        // time.
        _exit(0);
    }
    close(fds[1]);
    Channel* c = Open(kind, fds[0], false);
    Figures f;
    std::vector<double> rtt;
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        c->Send(frame);
        if (pingpong) {
            c->Receive();
            rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    // Keeps the clock running until the child has drained everything; otherwise the rate would
    // measure only how fast messages are queued.
    if (!pingpong) c->Receive();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int status = 0;
    rusage childUsage{};
    // Reports this child alone, whereas RUSAGE_CHILDREN would add up the children of earlier
    // passes.
    wait4(child, &status, 0, &childUsage);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    delete c;
    close(report[0]);
    close(report[1]);
    if (pingpong) {
        std::sort(rtt.begin(), rtt.end());
        // Needs at least one sample. With 20000 round trips these are the sorted entries 10000 and
        // 19800.
        f.p50 = rtt[rtt.size() / 2];
        f.p99 = rtt[rtt.size() * 99 / 100];
    } else {
        f.rate = static_cast<double>(count) / seconds;
        // The child's whole lifetime counts, setup included, spread over the messages: 0.4 s over
        // 200000 messages is 2 us each.
        f.cpuPerMsgUs = (CpuSeconds(childUsage)) * 1e6 / static_cast<double>(count);
    }
    return f;
}

const char* Name(Kind k) {
    switch (k) {
    case Kind::Stream: return "stream";
    case Kind::Seqpacket: return "seqpacket";
    case Kind::SdBus: return "sd-bus p2p";
    }
    return "?";
}

// Takes a copy, so the caller's order survives the sort. Three passes give entry 1; an even count
// would give the upper of the middle two.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    std::printf("# %zu messages per pass, medians of 3 passes [min..max]\n", count);
    for (size_t body : {200u, 8192u}) {
        for (Kind kind : {Kind::Stream, Kind::Seqpacket, Kind::SdBus}) {
            std::vector<double> rate, cpu, p50;
            for (int pass = 0; pass < 3; ++pass) {
                Figures one = Run(kind, body, count, false);
                // A tenth of the messages, because each round trip waits for its reply: 20000 by
                // default.
                Figures two = Run(kind, body, count / 10, true);
                rate.push_back(one.rate);
                cpu.push_back(one.cpuPerMsgUs);
                p50.push_back(two.p50);
            }
            auto mm = [](const std::vector<double>& v) {
                return std::make_pair(*std::min_element(v.begin(), v.end()),
                                      *std::max_element(v.begin(), v.end()));
            };
            std::printf("%-11s %6zu B  one-way %9.0f msg/s [%.0f..%.0f]  receiver CPU %.2f us/msg  "
                        "RT p50 %.1f us [%.1f..%.1f]\n",
                        Name(kind), body, Median(rate), mm(rate).first, mm(rate).second,
                        Median(cpu), Median(p50), mm(p50).first, mm(p50).second);
        }
    }
    return 0;
}
