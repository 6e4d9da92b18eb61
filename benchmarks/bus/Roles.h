// The processes of one measurement: a sender that times the run and prints
// its figures, and receivers that count, acknowledge and echo. The raw roles
// speak plain sd-bus signals, the socket roles length-prefixed frames on one
// unix stream socket per receiver, the stack roles the library's public API.
// Every role prints one line of key=value figures on standard output.
#ifndef TARVIK_BENCH_ROLES_H
#define TARVIK_BENCH_ROLES_H

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvik {
namespace bench {

// Idle: one application, registered and ready, doing nothing. Peak: one
// message of a large payload, for the memory it takes on both sides.
enum class Pattern { OneWay, PingPong, FanOut, Idle, Peak };

const char* PatternName(Pattern pattern);
bool ParsePattern(const std::string& text, Pattern& pattern);

// Everything a role process needs; the parent passes it on the command line.
struct RoleArgs {
    Pattern pattern = Pattern::OneWay;
    size_t bytes = 0;      // bytes per message on the bus (the data element's length)
    size_t payload = 0;    // stack only: the payload bytes that encode to `bytes`
    size_t count = 0;      // measured messages (one way) or round trips
    size_t warmup = 0;     // round trips before the measured ones
    size_t listeners = 1;  // receivers taking part
    size_t window = 1;     // messages in flight per receiver before the sender waits
    size_t ackEvery = 1;   // a receiver acknowledges every ackEvery messages (and the last)
    size_t index = 0;      // receiver's number
    int deadlineSeconds = 120;
    bool suite = false;    // stack only: suite messages instead of host messages
    std::string socketDir; // socket only: where the receivers listen
    size_t batch = 1;      // socket only: messages per write
    double idleSeconds = 10;
};

// Senders print their rate or latency and cpu_s, the CPU time of the
// measured part; receivers print their cpu_s alone.
int RunRawSender(const RoleArgs& args);
int RunRawReceiver(const RoleArgs& args);
int RunSocketSender(const RoleArgs& args);
int RunSocketReceiver(const RoleArgs& args);
#ifdef TARVIK_BENCH_STACK
int RunStackSender(const RoleArgs& args);
int RunStackReceiver(const RoleArgs& args);
int RunStackIdle(const RoleArgs& args);
#endif

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this process, every thread, user and system, and its context
// switches: voluntary ones are waits, each ended by a wake-up.
struct Usage {
    double cpuS = 0;
    long waits = 0, preempted = 0;
};
Usage UsageNow();
double CpuSeconds();
// CPU time in nanoseconds and context switches of the threads of `pid`
// (its own tasks, precise where getrusage is not); `skipTid`, when not 0, is
// left out.
struct ThreadsUse {
    uint64_t cpuNs = 0;
    uint64_t switches = 0;
    size_t threads = 0;
};
ThreadsUse ThreadsOf(pid_t pid, pid_t skipTid = 0);
// The peak resident set (VmHWM) and the resident set (VmRSS) of this
// process, in KiB; the peak starts again from the resident set on a reset.
long PeakResidentKib();
long ResidentKib();
void ResetPeakResident();
// What the measured part of a role used, from its first message to its
// last; printed as cpu_s, waits and preempted.
struct CpuSpan {
    bool begun = false, ended = false;
    Usage start, end;
    void Begin() {
        if (begun) return;
        begun = true;
        start = UsageNow();
    }
    void End() {
        ended = true;
        end = UsageNow();
    }
    std::string Figures() const;
};

// Length of the data element of a host message whose payload holds `payload`
// bytes: 67 bytes of markup, the keyword "BASE64", and the base64 text with a
// line feed after every 54 input bytes and one at the end.
inline size_t HostDataLength(size_t payload) {
    return 67 + 6 + 4 * ((payload + 2) / 3) + payload / 54 + 1;
}

// The largest payload whose data element is at most `bytes` long.
inline size_t PayloadForDataLength(size_t bytes) {
    size_t p = bytes * 3 / 4 + 3;
    while (p > 0 && HostDataLength(p) > bytes) --p;
    return p;
}

// Deterministic filler, so that every run carries the same bytes.
inline std::vector<char> FillBytes(size_t n, uint32_t seed) {
    std::vector<char> out(n);
    uint32_t x = seed | 1u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// The count that every receiver has acknowledged.
inline uint64_t MinAcked(const std::vector<uint64_t>& acked) {
    uint64_t m = std::numeric_limits<uint64_t>::max();
    for (uint64_t a : acked) m = std::min(m, a);
    return m;
}

struct Percentiles {
    double p50 = 0, p99 = 0, mean = 0;
};

// A sender's line of figures: the round trips' percentiles, or the rate of a
// run that began at t0 with what its CPU span recorded (`extra` appended).
void PrintRoundTrips(const std::vector<double>& samples);
void PrintThroughput(const RoleArgs& args, Clock::time_point t0, CpuSpan& cpu,
                     const std::string& extra = "");

inline Percentiles ComputePercentiles(std::vector<double> samples) {
    Percentiles p;
    if (samples.empty()) return p;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
        return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    double sum = 0;
    for (double s : samples) sum += s;
    p.mean = sum / static_cast<double>(samples.size());
    return p;
}

}  // namespace bench
}  // namespace tarvik

#endif  // TARVIK_BENCH_ROLES_H
