// The baseline: plain sd-bus broadcast signals, one process per role, one
// thread each, with the same message pattern and flow control as the stack
// roles. Each side matches only the members it consumes, as a hand-written
// sd-bus application would.
#include "Roles.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tarvik {
namespace bench {
namespace {

// The sender and receiver roles find each other by this path and interface alone, since the
// matches accept any sender.
const char kPath[] = "/com/brenlo/TarvikBench";
const char kInterface[] = "com.brenlo.TarvikBench";

// Closes the connection on every way out of a role. Messages still queued are written first.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// sd-bus takes the address from DBUS_SESSION_BUS_ADDRESS when that is set, so whoever starts the
// role chooses the bus through its environment.
int Connect(Bus& b) {
    int r = sd_bus_open_user(&b.bus);
    if (r < 0) std::fprintf(stderr, "bench: cannot connect to the bus: %s\n", std::strerror(-r));
    return r;
}

// Sends a signal whose arguments follow types; a null types sends an empty one. The arguments pass
// through a variable list without conversion, so "t" needs a real uint64_t, hence the casts at the
// calls.
int Emit(sd_bus* bus, const char* member, const char* types, ...) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kPath, kInterface, member);
    if (r >= 0 && types) {
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(m, types, ap);
        va_end(ap);
    }
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) std::fprintf(stderr, "bench: cannot send %s: %s\n", member, std::strerror(-r));
    return r;
}

int EmitBytes(sd_bus* bus, const char* member, const std::vector<char>& bytes) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, kPath, kInterface, member);
    // Appends the bytes as one block and copies them into the message, so the caller can reuse its
    // buffer for the next send.
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) std::fprintf(stderr, "bench: cannot send %s: %s\n", member, std::strerror(-r));
    return r;
}

// Runs the bus until `done` holds (1), `until` passes (0) or the bus fails (<0).
int Pump(sd_bus* bus, const std::function<bool()>& done, Clock::time_point until) {
    // Handlers run inside sd_bus_process, so done sees their effect on the next turn. A positive
    // result means there may be more work, and the loop sleeps only once there is none. The time
    // limit is checked only then, too.
    for (;;) {
        if (done()) return 1;
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "bench: bus failed: %s\n", std::strerror(-r));
            return r;
        }
        if (r > 0) continue;
        if (done()) return 1;
        auto now = Clock::now();
        if (now >= until) return 0;
        // Not negative, because now is before until here; a negative value would turn into a huge
        // unsigned wait.
        uint64_t usec = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(until - now).count());
        r = sd_bus_wait(bus, usec);
        if (r < 0 && r != -EINTR) {
            std::fprintf(stderr, "bench: bus wait failed: %s\n", std::strerror(-r));
            return r;
        }
    }
}

// Lets sd-bus write what the socket did not take yet, without blocking.
void KeepWriting(sd_bus* bus) {
    // POLLOUT is reported only while output is queued. Processing can also dispatch incoming
    // signals, so OnAck may run from here and move the window.
    if (sd_bus_get_events(bus) & POLLOUT) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }
}

// The pointer leads into the message and is dropped; only the length is compared, not the content.
int ReadBytesLength(sd_bus_message* m, size_t& length) {
    const void* p = nullptr;
    int r = sd_bus_message_read_array(m, 'y', &p, &length);
    return r;
}

// ---- sender ----------------------------------------------------------------

struct RawSender {
    RoleArgs args;
    // One flag for each receiver index, while hellos counts the flags that are set.
    std::vector<bool> hello;
    size_t hellos = 0;
    // The highest count each receiver has acknowledged; the flow control of the throughput run
    // rests on it.
    std::vector<uint64_t> acked;
    size_t pongs = 0;
    bool broken = false;
};

// Probes are repeated, so a receiver may answer more than once. Only its first answer counts: two
// Hellos from 0 and one from 1 make two. An index outside the expected range is ignored.
int OnHello(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<RawSender*>(userdata);
    uint64_t index = 0;
    if (sd_bus_message_read(m, "t", &index) < 0 || index >= s->hello.size()) return 0;
    if (!s->hello[index]) {
        s->hello[index] = true;
        ++s->hellos;
    }
    return 0;
}

int OnAck(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<RawSender*>(userdata);
    uint64_t index = 0, count = 0;
    if (sd_bus_message_read(m, "tt", &index, &count) < 0 || index >= s->acked.size()) return 0;
    // Acknowledgements carry running totals, not increments, so keeping the maximum means progress
    // never goes backwards.
    s->acked[index] = std::max(s->acked[index], count);
    return 0;
}

int OnPong(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<RawSender*>(userdata);
    size_t length = 0;
    // A wrong length is noted but the reply still counts, so the run finishes and fails at its end
    // instead of stalling.
    if (ReadBytesLength(m, length) < 0 || length != s->args.bytes) s->broken = true;
    ++s->pongs;
    return 0;
}

// ---- receiver --------------------------------------------------------------

struct RawReceiver {
    RoleArgs args;
    // Borrowed from the Bus in RunRawReceiver, which closes it.
    sd_bus* bus = nullptr;
    // Filled once before the run, so that building the reply does not add to each round trip.
    std::vector<char> pong;
    uint64_t count = 0;
    CpuSpan cpu;
    bool quit = false;
    bool broken = false;
};

int OnProbe(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* r = static_cast<RawReceiver*>(userdata);
    Emit(r->bus, "Hello", "t", static_cast<uint64_t>(r->args.index));
    return 0;
}

int OnData(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* r = static_cast<RawReceiver*>(userdata);
    size_t length = 0;
    r->cpu.Begin();
    if (ReadBytesLength(m, length) < 0 || length != r->args.bytes) r->broken = true;
    ++r->count;
    // With ackEvery 4 and count 10, acknowledgements go out at 4, 8 and 10; the last one lets the
    // sender's final wait end. ackEvery must not be zero, nor larger than the sender's window:
    // with window 3 and ackEvery 4 the sender would stop after three messages and wait for an
    // acknowledgement that is not due.
    if (r->count % r->args.ackEvery == 0 || r->count == r->args.count)
        Emit(r->bus, "Ack", "tt", static_cast<uint64_t>(r->args.index), r->count);
    if (r->count == r->args.count) r->cpu.End();
    return 0;
}

int OnPing(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* r = static_cast<RawReceiver*>(userdata);
    size_t length = 0;
    if (ReadBytesLength(m, length) < 0 || length != r->args.bytes) r->broken = true;
    EmitBytes(r->bus, "Pong", r->pong);
    return 0;
}

int OnQuit(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<RawReceiver*>(userdata)->quit = true;
    return 0;
}

// No slot is kept, so the match lasts as long as the connection. The call returns only after the
// bus has accepted it, which the start of both roles relies on.
int Match(sd_bus* bus, const char* member, sd_bus_message_handler_t handler, void* userdata) {
    int r = sd_bus_match_signal(bus, nullptr, nullptr, kPath, kInterface, member, handler,
                                userdata);
    if (r < 0) std::fprintf(stderr, "bench: cannot add a match: %s\n", std::strerror(-r));
    return r;
}

}  // namespace

// One deadline spans the whole run. A return before Quit is sent leaves the receivers waiting
// until their own deadline.
int RunRawSender(const RoleArgs& args) {
    const auto deadline = Clock::now() + std::chrono::seconds(args.deadlineSeconds);
    Bus b;
    if (Connect(b) < 0) return 1;
    RawSender s;
    s.args = args;
    s.hello.assign(args.listeners, false);
    s.acked.assign(args.listeners, 0);
    // In place before the first Probe, so that no Hello is missed.
    if (Match(b.bus, "Hello", OnHello, &s) < 0 || Match(b.bus, "Ack", OnAck, &s) < 0 ||
        Match(b.bus, "Pong", OnPong, &s) < 0)
        return 1;

    // Probe until every receiver has its matches in place and answers.
    while (s.hellos < args.listeners) {
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "bench: receivers did not answer\n");
            return 1;
        }
        // The bus does not keep signals for receivers that join later, so a Probe is sent again
        // about every 20 ms until all have answered.
        if (Emit(b.bus, "Probe", nullptr) < 0) return 1;
        if (Pump(b.bus, [&] { return s.hellos == args.listeners; },
                 Clock::now() + std::chrono::milliseconds(20)) < 0)
            return 1;
    }

    const std::vector<char> payload = FillBytes(args.bytes, 7);
    int status = 0;
    if (args.pattern == Pattern::PingPong) {
        std::vector<double> samples;
        samples.reserve(args.count);
        // With warmup 100 and count 1000 there are 1100 round trips, of which the last 1000 are
        // sampled, in microseconds. Each Ping is expected to bring one Pong before the next is
        // sent.
        for (size_t i = 0; i < args.warmup + args.count; ++i) {
            auto t0 = Clock::now();
            if (EmitBytes(b.bus, "Ping", payload) < 0) return 1;
            if (Pump(b.bus, [&] { return s.pongs == i + 1; }, deadline) != 1) {
                std::fprintf(stderr, "bench: no pong\n");
                return 1;
            }
            if (i >= args.warmup) samples.push_back(Seconds(Clock::now() - t0) * 1e6);
        }
        PrintRoundTrips(samples);
    } else {
        CpuSpan cpu;
        cpu.Begin();
        auto t0 = Clock::now();
        for (size_t i = 0; i < args.count; ++i) {
            // i is the number of messages already sent, so the difference is what the slowest
            // receiver has not acknowledged. With window 64 and 100 acknowledged, message 163
            // still goes out and 164 waits.
            if (i - MinAcked(s.acked) >= args.window &&
                Pump(b.bus, [&] { return i - MinAcked(s.acked) < args.window; }, deadline) != 1) {
                std::fprintf(stderr, "bench: receivers stopped acknowledging\n");
                return 1;
            }
            if (EmitBytes(b.bus, "Data", payload) < 0) return 1;
            // sd_bus_send may only queue the message when the socket is full. Without this the
            // backlog would move only when the window makes the loop wait.
            KeepWriting(b.bus);
        }
        // The measured time includes delivery of the last message to every receiver, not just its
        // sending.
        if (Pump(b.bus, [&] { return MinAcked(s.acked) == args.count; }, deadline) != 1) {
            std::fprintf(stderr, "bench: not every message arrived\n");
            return 1;
        }
        PrintThroughput(args, t0, cpu);
    }
    std::fflush(stdout);
    if (s.broken) {
        std::fprintf(stderr, "bench: a reply arrived with the wrong length\n");
        status = 1;
    }
    // Sent even if a reply had the wrong length, so that the receivers stop. The flush makes sure
    // that it has left before the process ends.
    Emit(b.bus, "Quit", nullptr);
    sd_bus_flush(b.bus);
    return status;
}

int RunRawReceiver(const RoleArgs& args) {
    const auto deadline = Clock::now() + std::chrono::seconds(args.deadlineSeconds);
    Bus b;
    if (Connect(b) < 0) return 1;
    RawReceiver r;
    r.args = args;
    r.bus = b.bus;
    r.pong = FillBytes(args.bytes, 11);
    // Handlers are not dispatched until Pump runs, so the Hello goes out only when all four
    // matches exist. A sender that has it can start at once without losing a message.
    if (Match(b.bus, "Probe", OnProbe, &r) < 0 || Match(b.bus, "Data", OnData, &r) < 0 ||
        Match(b.bus, "Ping", OnPing, &r) < 0 || Match(b.bus, "Quit", OnQuit, &r) < 0)
        return 1;
    if (Pump(b.bus, [&] { return r.quit; }, deadline) != 1) {
        std::fprintf(stderr, "bench: receiver %zu was never told to stop\n", args.index);
        return 1;
    }
    // Only Data is counted, so a ping-pong run prints zeros here.
    std::printf("%s received=%llu\n", r.cpu.Figures().c_str(),
                static_cast<unsigned long long>(r.count));
    if (r.broken) {
        std::fprintf(stderr, "bench: receiver %zu got a message of the wrong length\n",
                     args.index);
        return 1;
    }
    return 0;
}

}  // namespace bench
}  // namespace tarvik
