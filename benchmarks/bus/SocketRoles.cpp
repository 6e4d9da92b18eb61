// The floor: what one unix stream socket per sender-receiver pair does with
// the same pattern and flow control as the other roles. Each message is one
// length-prefixed frame written with one write; a receiver reads whatever is
// there in large chunks and takes the frames out of its buffer.
#include "Roles.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tarvik {
namespace bench {
namespace {

// The receiver opens with HELLO; after that it answers DATA with a running count in ACK and PING
// with PONG, until QUIT ends its loop. The values go over the wire as four bytes, which the fixed
// underlying type matches.
enum Kind : uint32_t { HELLO = 1, DATA = 2, ACK = 3, PING = 4, PONG = 5, QUIT = 6 };

constexpr size_t kHeader = 8;  // u32 body size, u32 kind
constexpr size_t kChunk = 256 * 1024;

// Header and body share one block, so one send can carry the whole frame. The integers are in host
// byte order, which suffices because both ends of a unix socket are on one machine. The body may
// be null when size is 0, as for QUIT.
std::vector<char> Frame(Kind kind, const char* body, size_t size) {
    std::vector<char> f(kHeader + size);
    const uint32_t s = static_cast<uint32_t>(size), k = kind;
    std::memcpy(f.data(), &s, 4);
    std::memcpy(f.data() + 4, &k, 4);
    if (size > 0) std::memcpy(f.data() + kHeader, body, size);
    return f;
}

std::vector<char> NumberFrame(Kind kind, uint64_t value) {
    return Frame(kind, reinterpret_cast<const char*>(&value), sizeof value);
}

bool WriteAll(int fd, const std::vector<char>& frame) {
    const char* p = frame.data();
    size_t n = frame.size();
    while (n > 0) {
        // send may take only part of a large frame, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return; without it SIGPIPE would by default end the process before
        // its message is printed.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "bench: socket write failed: %s\n", std::strerror(errno));
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The frames of one connection, out of a buffer filled by large reads.
struct Reader {
    // Not owned: Reader never closes it, so readers can be moved about in a vector, and the role
    // functions close it at the end.
    int fd = -1;
    std::vector<char> buffer;
    // The unread bytes are those from at up to have. Next moves at forward, Fill moves have, and
    // at <= have <= buffer.size() holds throughout.
    size_t have = 0, at = 0;

    // Room for two of the largest frames, so that after Fill has moved an incomplete frame to the
    // front there is still space to read into. A full buffer would make recv return 0, which looks
    // like the end of the connection. For 200 bytes the 256 KiB chunk wins; for 1 MiB it is 2 * (8
    // + 1048576) = 2097168 bytes.
    explicit Reader(int f, size_t largest) : fd(f), buffer(std::max(kChunk, 2 * (kHeader + largest))) {}

    // The next whole frame already read: kind and body.
    bool Next(uint32_t& kind, const char*& body, size_t& size) {
        if (have - at < kHeader) return false;
        uint32_t s;
        // Copied out because a frame can start at any offset, not only at an aligned one.
        std::memcpy(&s, buffer.data() + at, 4);
        // An incomplete frame leaves at where it is, so the next call after a Fill sees the same
        // frame from its start.
        if (have - at < kHeader + s) return false;
        std::memcpy(&kind, buffer.data() + at + 4, 4);
        // Points into the buffer without copying; it holds only until the next Fill, which moves
        // the bytes.
        body = buffer.data() + at + kHeader;
        size = s;
        at += kHeader + s;
        return true;
    }

    // Reads what is there (waiting for it unless dontWait); false at the
    // end of the connection or on an error, 0 bytes read when nothing waits.
    bool Fill(bool dontWait) {
        // Brings the unread rest to the front to make room behind it. The two ranges can overlap,
        // hence memmove.
        if (at > 0) {
            std::memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            at = 0;
        }
        for (;;) {
            ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, dontWait ? MSG_DONTWAIT : 0);
            if (n < 0 && errno == EINTR) continue;
            // Nothing waiting is no failure: have stays as it was, Next finds no new frame, and
            // the caller decides whether to wait again.
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            return true;
        }
    }
};

// Sender and receiver each build this path themselves, so they must be given the same socketDir
// and matching indices.
std::string SocketPath(const RoleArgs& args, size_t index) {
    return args.socketDir + "/rx" + std::to_string(index) + ".sock";
}

bool Address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero has to fit as well.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "bench: socket path too long: %s\n", path.c_str());
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The receiver may not listen yet: try until the deadline.
int ConnectTo(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address;
    if (!Address(path, address)) return -1;
    // Any failed connect is tried again, with a fresh socket each time because the state of a
    // socket after a failed connect is not specified. The short sleep keeps the loop from
    // spinning.
    while (Clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "bench: cannot connect to %s\n", path.c_str());
    return -1;
}

bool WaitReadable(const std::vector<Reader>& readers, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    for (const Reader& r : readers) fds.push_back({r.fd, POLLIN, 0});
    for (;;) {
        // Worked out anew on each turn, so an interrupted poll does not extend the deadline. The
        // check below also keeps a negative value from poll, which would take it as no limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int n = poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or an error counts as readable too; the read that follows reports it.
        return n > 0;
    }
}

}  // namespace

// Goes through fixed stages: connect to each receiver, wait for their greetings, run the pattern,
// print the figures, then send QUIT and close. The position in readers is the receiver's index,
// and acked uses the same one.
int RunSocketSender(const RoleArgs& args) {
    const auto deadline = Clock::now() + std::chrono::seconds(args.deadlineSeconds);
    std::vector<Reader> readers;
    for (size_t i = 0; i < args.listeners; ++i) {
        int fd = ConnectTo(SocketPath(args, i), deadline);
        if (fd < 0) return 1;
        readers.emplace_back(fd, args.bytes);
    }
    std::vector<uint64_t> acked(args.listeners, 0);
    size_t pongs = 0, hellos = 0;
    bool broken = false;
    // Takes in whatever the receivers have said; waits for it unless dontWait.
    auto drain = [&](bool dontWait) {
        // With one receiver, a plain blocking read: no poll before it.
        const bool block = !dontWait && readers.size() == 1;
        // With several receivers, poll waits for any one of them and the reads below do not block,
        // so a silent receiver cannot hold up the frames of the others.
        if (!dontWait && !block && !WaitReadable(readers, deadline)) return false;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!readers[i].Fill(!block)) return false;
            uint32_t kind;
            const char* body;
            size_t size;
            while (readers[i].Next(kind, body, size)) {
                uint64_t value = 0;
                if (kind == ACK && size == sizeof value) {
                    std::memcpy(&value, body, sizeof value);
                    // An ACK carries the total received so far, not an increment, so the largest
                    // value seen is the state of that receiver.
                    acked[i] = std::max(acked[i], value);
                } else if (kind == HELLO) {
                    ++hellos;
                } else if (kind == PONG) {
                    // Only noted here; the run goes on and the sender fails at the end, after its
                    // figures are out.
                    if (size != args.bytes) broken = true;
                    ++pongs;
                }
            }
        }
        return true;
    };
    // Every receiver has accepted its connection and is reading.
    while (hellos < args.listeners)
        if (!drain(false)) {
            std::fprintf(stderr, "bench: receivers did not answer\n");
            return 1;
        }

    const std::vector<char> payload = FillBytes(args.bytes, 7);
    if (args.pattern == Pattern::PingPong) {
        const std::vector<char> ping = Frame(PING, payload.data(), payload.size());
        std::vector<double> samples;
        samples.reserve(args.count);
        // The warm-up round trips take the same path but leave no sample: with warmup 100 and
        // count 1000, i runs to 1099 and samples start at i = 100. pongs is never reset, so trip i
        // is over when it reaches i + 1. Only the first receiver takes part.
        for (size_t i = 0; i < args.warmup + args.count; ++i) {
            auto t0 = Clock::now();
            if (!WriteAll(readers[0].fd, ping)) return 1;
            while (pongs < i + 1)
                if (!drain(false)) {
                    std::fprintf(stderr, "bench: no pong\n");
                    return 1;
                }
            if (i >= args.warmup) samples.push_back(Seconds(Clock::now() - t0) * 1e6);
        }
        PrintRoundTrips(samples);
    } else {
        const std::vector<char> one = Frame(DATA, payload.data(), payload.size());
        // Batches of frames, one write each, to see what coalescing would
        // save; one frame per write unless asked.
        const size_t batch = std::max<size_t>(1, std::min(args.batch, args.window));
        std::vector<char> data;
        for (size_t k = 0; k < batch; ++k) data.insert(data.end(), one.begin(), one.end());
        CpuSpan cpu;
        cpu.Begin();
        auto t0 = Clock::now();
        for (size_t i = 0; i < args.count; i += batch) {
            // The last batch may be short: 10 messages in batches of 4 go out as 4, 4 and 2.
            const size_t n = std::min(batch, args.count - i);
            // Keeps the messages in flight to the slowest receiver within the window. With window
            // 64, batch 1 and i = 100, an acknowledged count of 36 gives 65 and waits, and 37 lets
            // the write go. Acknowledgements must come often enough for this: with window 4 and
            // ackEvery 5 the sender would stop after four messages while the receiver waits for a
            // fifth.
            while (i + n - MinAcked(acked) > args.window)
                if (!drain(false)) {
                    std::fprintf(stderr, "bench: receivers stopped acknowledging\n");
                    return 1;
                }
            // Cut at a whole number of frames, for a last batch that is short.
            const std::vector<char> part(data.begin(), data.begin() + static_cast<long>(n * one.size()));
            for (const Reader& r : readers)
                if (!WriteAll(r.fd, n == batch ? data : part)) return 1;
        }
        // The rate covers delivery and not just writing, so the last acknowledgement of every
        // receiver is awaited before the figures are taken.
        while (MinAcked(acked) < args.count)
            if (!drain(false)) {
                std::fprintf(stderr, "bench: not every message arrived\n");
                return 1;
            }
        PrintThroughput(args, t0, cpu);
    }
    std::fflush(stdout);
    // Sent after the figures are flushed, so a failed write here does not change the result.
    // Closing right after is fine, since the stream delivers QUIT before its end.
    const std::vector<char> quit = Frame(QUIT, nullptr, 0);
    for (const Reader& r : readers) {
        WriteAll(r.fd, quit);
        close(r.fd);
    }
    if (broken) {
        std::fprintf(stderr, "bench: a reply arrived with the wrong length\n");
        return 1;
    }
    return 0;
}

int RunSocketReceiver(const RoleArgs& args) {
    const auto deadline = Clock::now() + std::chrono::seconds(args.deadlineSeconds);
    const std::string path = SocketPath(args, args.index);
    sockaddr_un address;
    if (!Address(path, address)) return 1;
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener, 1) < 0) {
        std::fprintf(stderr, "bench: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Waiting in poll gives accept a time limit, so a receiver whose sender never comes ends with
    // an error.
    pollfd p{listener, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int fd = poll(&p, 1, static_cast<int>(left)) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // One connection is all this role serves. The accepted socket does not depend on the listener
    // or on the path, and removing both before the check cleans up on failure too.
    close(listener);
    unlink(path.c_str());
    if (fd < 0) {
        std::fprintf(stderr, "bench: receiver %zu was never connected\n", args.index);
        return 1;
    }
    // connect can succeed on the sender's side while the connection is still queued, so this frame
    // is what shows that it was accepted. The sender counts these frames and does not use the
    // index in them.
    if (!WriteAll(fd, NumberFrame(HELLO, args.index))) return 1;

    const std::vector<char> pongBytes = FillBytes(args.bytes, 11);
    // Built before the loop, so an echo costs only the write. The sender checks the length against
    // its own args.bytes, so both roles need the same value.
    const std::vector<char> pong = Frame(PONG, pongBytes.data(), pongBytes.size());
    Reader reader(fd, args.bytes);
    uint64_t count = 0;
    CpuSpan cpu;
    bool broken = false, quit = false;
    while (!quit) {
        uint32_t kind;
        const char* body;
        size_t size;
        // Frames already in the buffer are used up before the next read, so one read can serve
        // many small messages.
        if (!reader.Next(kind, body, size)) {
            if (!reader.Fill(false)) break;
            continue;
        }
        if (kind == DATA) {
            // Called for each message, but CpuSpan ignores all calls after the first. The span
            // thus leaves out the wait for the connection.
            cpu.Begin();
            if (size != args.bytes) broken = true;
            ++count;
            // The last message is acknowledged whatever ackEvery says: for 20 messages and
            // ackEvery 8 the counts sent are 8, 16 and 20. Without the 20 the sender would wait
            // for a total that never comes.
            const bool last = count == args.count;
            if ((count % args.ackEvery == 0 || last) && !WriteAll(fd, NumberFrame(ACK, count))) return 1;
            // Comes after the last ACK is written, so the cost of that write is inside the span.
            if (last) cpu.End();
        } else if (kind == PING) {
            if (size != args.bytes) broken = true;
            if (!WriteAll(fd, pong)) return 1;
        } else if (kind == QUIT) {
            quit = true;
        }
    }
    close(fd);
    std::printf("%s received=%llu\n", cpu.Figures().c_str(), static_cast<unsigned long long>(count));
    // The connection ended without QUIT. The figures are printed all the same, and the exit status
    // tells the parent that the run failed.
    if (!quit) {
        std::fprintf(stderr, "bench: receiver %zu was never told to stop\n", args.index);
        return 1;
    }
    if (broken) {
        std::fprintf(stderr, "bench: receiver %zu got a message of the wrong length\n", args.index);
        return 1;
    }
    return 0;
}

}  // namespace bench
}  // namespace tarvik
