// tarvik_bus_bench: host and suite messages through the whole stack
// (library, launcher, service manager) against plain sd-bus signals of the
// same size on private dbus-daemon and dbus-broker buses that it starts
// itself, and against one unix socket per sender-receiver pair.
//
// One binary plays every part: started without --role it is the conductor,
// which starts the buses and the service manager and runs itself once per
// sender and receiver.
#include "PrivateBus.h"
#include "Report.h"
#include "Roles.h"

#include <CLI/CLI.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#ifndef TARVIK_BENCH_BROKER_SCRIPT
// The build can supply the path; this fallback merely gives --start-broker a default to compile
// with.
#define TARVIK_BENCH_BROKER_SCRIPT ""
#endif

namespace tarvik {
namespace bench {

// These names go to the role processes as --pattern and come back through ParsePattern, so they
// are part of the command line as well as of the printed text.
const char* PatternName(Pattern pattern) {
    switch (pattern) {
    case Pattern::OneWay: return "oneway";
    case Pattern::PingPong: return "pingpong";
    case Pattern::FanOut: return "fanout";
    case Pattern::Idle: return "idle";
    case Pattern::Peak: return "peak";
    }
    return "?";
}

// Compares with PatternName, so the spelling is kept in one place, but a new pattern must also be
// added to this list. On an unknown name it returns false and leaves pattern as it was.
bool ParsePattern(const std::string& text, Pattern& pattern) {
    for (Pattern p : {Pattern::OneWay, Pattern::PingPong, Pattern::FanOut, Pattern::Idle, Pattern::Peak})
        if (text == PatternName(p)) {
            pattern = p;
            return true;
        }
    return false;
}

namespace {

// Conduct() waits until this name is on the bus before it starts any stack role, so it has to be
// the one the service manager takes.
const char kServiceName[] = "com.brenlo.Tarvik.ServiceManager4";

// Path of the running binary. main() sets it before Conduct(), and RoleArgv() puts it first in
// each command line.
std::string g_self;

// The conductor's settings, with the defaults that hold when an option is not given. Role
// processes parse into it too: main() copies listeners, idle time and deadline from here into
// their RoleArgs.
struct Options {
    std::string bus = "auto";
    std::vector<size_t> sizes{200, 8192, 1048576};
    std::string only = "all";
    std::vector<std::string> variants{"sdbus", "socket", "host", "suite"};
    std::vector<std::string> patterns{"oneway", "pingpong", "fanout", "idle", "peak"};
    size_t listeners = 10;
    double scale = 1.0;
    double idleSeconds = 10;
    size_t peakMiB = 200;
    size_t socketBatch = 1;
    std::string startBroker = TARVIK_BENCH_BROKER_SCRIPT;
    std::string service;
    int deadline = 120;
    size_t repeat = 3;
    bool verbose = false;

    bool Wants(Pattern p) const {
        return std::find(patterns.begin(), patterns.end(), PatternName(p)) != patterns.end();
    }
};

// The spelling used by --variants. Progress and error messages use VariantName instead.
const char* OptionName(Variant v) {
    switch (v) {
    case Variant::SdBus: return "sdbus";
    case Variant::Socket: return "socket";
    case Variant::Host: return "host";
    case Variant::Suite: return "suite";
    }
    return "?";
}

bool IsStack(Variant v) { return v == Variant::Host || v == Variant::Suite; }

// Round trips are measured with host messages alone.
bool Measures(Variant v, Pattern p) { return !(v == Variant::Suite && p == Pattern::PingPong); }

// The limits are compared in floating point, before the conversion, so an oversized or infinite
// quotient ends at hi rather than in an undefined cast. Fractions are dropped: 38.9 becomes 38.
size_t Clamp(double v, size_t lo, size_t hi) {
    if (v < static_cast<double>(lo)) return lo;
    if (v > static_cast<double>(hi)) return hi;
    return static_cast<size_t>(v);
}

// Counts sized so that each run takes about a second on a desktop machine.
RoleArgs Plan(Pattern pattern, size_t bytes, const Options& o) {
    const double mib = 1024.0 * 1024.0;
    const double d = static_cast<double>(bytes);
    RoleArgs a;
    a.pattern = pattern;
    a.bytes = bytes;
    // The caller gives the length of the data element; the payload that produces it is derived
    // here.
    a.payload = PayloadForDataLength(bytes);
    a.deadlineSeconds = o.deadline;
    // About 16 MiB may be under way, within 4 to 256 messages. Elements of 1 MiB give a window of
    // 16 and an acknowledgement after every 4; 8192 bytes would give 2048, capped to 256, with one
    // after every 64. A quarter of the window keeps acknowledgements coming before the sender has
    // to stop.
    a.window = Clamp(16 * mib / d, 4, 256);
    a.ackEvery = std::max<size_t>(1, a.window / 4);
    switch (pattern) {
    case Pattern::OneWay:
        // The inner clamp aims at 300 MiB in total: 1 MiB elements give 300 messages, 8192 bytes
        // give 38400 and 200 bytes hit the cap of 40000. Scale is applied afterwards and may go
        // below the inner minimum, but not under 10 messages.
        a.count = Clamp(o.scale * Clamp(300 * mib / d, 300, 40000), 10, SIZE_MAX);
        break;
    case Pattern::PingPong:
        a.count = Clamp(o.scale * Clamp(30 * mib / d, 200, 5000), 10, SIZE_MAX);
        // A tenth of the count, at least 5: 5000 round trips are preceded by 500 unrecorded ones,
        // 10 by 5.
        a.warmup = std::max<size_t>(5, a.count / 10);
        break;
    case Pattern::FanOut:
        a.count = Clamp(o.scale * Clamp(100 * mib / d, 100, 10000), 10, SIZE_MAX);
        a.listeners = o.listeners;
        break;
    case Pattern::Idle:
        // With no listeners RunOnce() starts just the one process in the sender's place.
        a.listeners = 0;
        // A scale below 1 shortens the watch, so 10 s at 0.1 becomes 1 s; a scale above 1 does not
        // lengthen it.
        a.idleSeconds = o.idleSeconds * std::min(1.0, o.scale);
        break;
    case Pattern::Peak:
        // Here the payload is given and the data length follows from it, the reverse of the other
        // patterns. The values set from bytes above are replaced, so the caller may pass 0.
        a.payload = o.peakMiB * 1024 * 1024;
        a.bytes = HostDataLength(a.payload);
        // A single message that is acknowledged at once, which is what the sender's peak branch
        // waits for.
        a.count = a.window = a.ackEvery = 1;
        break;
    }
    return a;
}

// Turns a plan into the hidden options that main() declares. A new RoleArgs field that the roles
// need has to be added in both places, or the child silently runs with its default.
std::vector<std::string> RoleArgv(const std::string& role, const RoleArgs& a) {
    std::vector<std::string> argv{g_self,
                                  "--role=" + role,
                                  std::string("--pattern=") + PatternName(a.pattern),
                                  "--bytes=" + std::to_string(a.bytes),
                                  "--payload=" + std::to_string(a.payload),
                                  "--count=" + std::to_string(a.count),
                                  "--warmup=" + std::to_string(a.warmup),
                                  "--window=" + std::to_string(a.window),
                                  "--ack-every=" + std::to_string(a.ackEvery),
                                  "--index=" + std::to_string(a.index),
                                  "--deadline=" + std::to_string(a.deadlineSeconds),
                                  "--idle-seconds=" + std::to_string(a.idleSeconds)};
    // The idle role has none; the option's range starts at one.
    if (a.listeners > 0) argv.push_back("--listeners=" + std::to_string(a.listeners));
    // Options that are left out here keep the defaults of RoleArgs in the child.
    if (a.suite) argv.push_back("--suite");
    if (!a.socketDir.empty()) argv.push_back("--socket-dir=" + a.socketDir);
    if (a.batch > 1) argv.push_back("--batch=" + std::to_string(a.batch));
    return argv;
}

using Figures = std::map<std::string, double>;

// Splits a role's output at white space and keeps the key=value items; words without '=' are
// skipped. "a=1 done b=2.5" gives a = 1 and b = 2.5. If a key appears twice the last value wins,
// and text that is no number becomes 0.
Figures ParseFigures(const std::string& line) {
    Figures out;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
    }
    return out;
}

// The role processes of each variant: sender, receiver.
std::pair<std::string, std::string> Roles(Variant v) {
    // Host and suite messages share the stack roles; the --suite flag tells them apart.
    switch (v) {
    case Variant::SdBus: return {"raw-tx", "raw-rx"};
    case Variant::Socket: return {"socket-tx", "socket-rx"};
    default: return {"stack-tx", "stack-rx"};
    }
}

// Filled by RunOnce(). The receivers stand in the order in which they were started, which is by
// index when all of them started.
struct RunFigures {
    Figures sender;
    std::vector<Figures> receivers;
    double watchedCpuS = 0;  // of the processes the caller named (the bus)
};

// A running total over all the processes. RunOnce() takes it twice and uses the difference.
double WatchedCpuNs(const std::vector<pid_t>& watched) {
    double ns = 0;
    for (pid_t p : watched) ns += static_cast<double>(ThreadsOf(p).cpuNs);
    return ns;
}

// One measurement: the receivers, then the sender; each prints its figures.
bool RunOnce(const std::string& txRole, const std::string& rxRole, const RoleArgs& plan,
             const std::vector<pid_t>& watched, RunFigures& figures, std::string& error) {
    // Read before the first role starts and again after all have been waited for, so the bus's
    // time also covers their start and end.
    const double watched0 = WatchedCpuNs(watched);
    std::vector<pid_t> pids;
    std::vector<int> outs;
    for (size_t i = 0; i < plan.listeners; ++i) {
        RoleArgs a = plan;
        a.index = i;
        int out = -1;
        pid_t pid = Spawn(RoleArgv(rxRole, a), &out);
        if (pid > 0) {
            // A process and its pipe are added together, so the same position refers to the same
            // role in both vectors.
            pids.push_back(pid);
            outs.push_back(out);
        }
    }
    // Positions below this belong to receivers. The sender, if it started, comes last, and the
    // parsing further down relies on that.
    const size_t receivers = pids.size();
    int out = -1;
    pid_t sender = Spawn(RoleArgv(txRole, plan), &out);
    if (sender > 0) {
        pids.push_back(sender);
        outs.push_back(out);
    }
    // Every role's output until each has closed it, or the deadline.
    std::vector<std::string> texts(outs.size());
    size_t open = outs.size();
    // Ten seconds more than the roles allow themselves, so that a role which gives up can report
    // it and exit before the conductor stops listening.
    const auto until = Clock::now() + std::chrono::seconds(plan.deadlineSeconds + 10);
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        std::vector<pollfd> fds;
        // Closed pipes stay in the list as -1, which poll() ignores, so positions keep matching
        // outs and texts.
        for (int fd : outs) fds.push_back({fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0});
        int r = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        // An interrupted call goes round again with the remaining time worked out afresh. A
        // timeout or another error ends the collecting.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (outs[i] < 0 || fds[i].revents == 0) continue;
            char chunk[512];
            // One read per wake-up, so it cannot block on a pipe that has no more data yet; longer
            // output is picked up by the next poll(). End of file and read errors both close the
            // pipe and lower the number still open.
            ssize_t n = read(outs[i], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                texts[i].append(chunk, static_cast<size_t>(n));
                continue;
            }
            close(outs[i]);
            outs[i] = -1;
            --open;
        }
    }
    // Pipes still open after the deadline or an error.
    for (int fd : outs)
        if (fd >= 0) close(fd);
    bool ok = true;
    // WaitOrKill() stands left of && so that it runs for each process, even after an earlier one
    // has failed. The other way round, the remaining ones would never be waited for.
    for (pid_t pid : pids) ok = WaitOrKill(pid, 10) == 0 && ok;
    figures.watchedCpuS = (WatchedCpuNs(watched) - watched0) / 1e9;
    figures.receivers.clear();
    for (size_t i = 0; i < receivers; ++i) figures.receivers.push_back(ParseFigures(texts[i]));
    // The last text is the sender's only if it started; otherwise it would belong to a receiver,
    // or there would be none.
    figures.sender = sender > 0 ? ParseFigures(texts.back()) : Figures{};
    // The sender is checked first because the results rest mainly on its figures. A sender that
    // printed them but exited with an error is reported by the next check.
    if (sender <= 0 || figures.sender.empty()) {
        error = "the sender failed";
        return false;
    }
    if (!ok || receivers != plan.listeners) {
        error = "a role failed";
        return false;
    }
    return true;
}

#ifndef TARVIK_BENCH_SERVICE
// Fallback when the build names no service binary; --service overrides either.
#define TARVIK_BENCH_SERVICE ""
#endif

// Leaving by _exit() runs no destructors, so the child processes have to be ended here. 130 is the
// shell's code for an interrupt, 128 plus signal 2, and is used for SIGTERM too.
void OnStop(int) {
    KillStartedProcesses();
    _exit(130);
}

// CPU per delivered message of the measured part: sender and receivers, and
// for sd-bus the bus daemon that relays every message.
double CpuPerMessageUs(Variant v, const RunFigures& f) {
    // A missing figure becomes NaN and makes the whole result NaN, where 0 would have made the
    // variant look cheaper than it is.
    double cpu = f.sender.count("cpu_s") ? f.sender.at("cpu_s") : NAN;
    for (const Figures& r : f.receivers) cpu += r.count("cpu_s") ? r.at("cpu_s") : NAN;
    if (v == Variant::SdBus) cpu += f.watchedCpuS;
    // Converts seconds per run to microseconds per message: 0.8 s over 40000 delivered messages is
    // 20. at() throws if the sender printed no "delivered", so this is for throughput runs, not
    // for round trips.
    return cpu * 1e6 / f.sender.at("delivered");
}

// The patterns of one bus: every size, pattern and variant, the variants
// taking turns within each repetition.
void MeasureBus(BusKind kind, const Options& o, const std::vector<Variant>& variants,
                const std::vector<pid_t>& busProcesses, const std::string& socketDir, BusResults& results,
                size_t& failures) {
    for (size_t size : o.sizes) {
        // Going to the payload and back gives the length that a host message of this payload has,
        // which the senders are then planned with. Results stay filed under the size that was
        // asked for.
        const size_t bytes = HostDataLength(PayloadForDataLength(size));
        // The two patterns without a size or a baseline, idle and peak, are run by
        // MeasureIdleAndPeak().
        for (Pattern p : {Pattern::OneWay, Pattern::PingPong, Pattern::FanOut}) {
            if (!o.Wants(p)) continue;
            for (size_t k = 0; k < o.repeat; ++k) {
                // With the variants innermost, a slow spell of the machine falls on all of them
                // instead of on all the runs of one.
                for (Variant v : variants) {
                    if (!Measures(v, p)) continue;
                    RoleArgs plan = Plan(p, bytes, o);
                    plan.suite = v == Variant::Suite;
                    plan.socketDir = socketDir;
                    plan.batch = o.socketBatch;
                    const auto roles = Roles(v);
                    if (o.verbose)
                        std::fprintf(stderr, "%s %s %s %zu bytes x %zu ...", BusName(kind), VariantName(v),
                                     PatternName(p), bytes, plan.count);
                    RunFigures f;
                    std::string error;
                    // The bus processes are handed over for sd-bus alone; for the others
                    // watchedCpuS stays 0.
                    if (!RunOnce(roles.first, roles.second, plan,
                                 v == Variant::SdBus ? busProcesses : std::vector<pid_t>{}, f, error)) {
                        if (o.verbose) std::fprintf(stderr, "\n");
                        std::fprintf(stderr, "tarvik_bus_bench: %s %s %s %zu: %s\n", BusName(kind),
                                     VariantName(v), PatternName(p), bytes, error.c_str());
                        // A failed run adds no figure. The others go on, and the count turns the
                        // exit status of the whole program to 1.
                        ++failures;
                        continue;
                    }
                    if (p == Pattern::PingPong) {
                        results.Add(size, kRoundP50, v, f.sender["p50_us"]);
                        results.Add(size, kRoundP99, v, f.sender["p99_us"]);
                    } else {
                        const bool one = p == Pattern::OneWay;
                        results.Add(size, one ? kOneWay : kFanOut, v, f.sender["msgs_per_s"]);
                        results.Add(size, one ? kOneWayCpu : kFanOutCpu, v, CpuPerMessageUs(v, f));
                        // Suite messages have a data length of their own, so it is kept beside
                        // each of their figures for the report.
                        if (v == Variant::Suite)
                            for (const char* figure : {one ? kOneWay : kFanOut, one ? kOneWayCpu : kFanOutCpu})
                                results.suiteBytes[{size, figure}] = static_cast<size_t>(f.sender["data_bytes"]);
                    }
                    if (o.verbose && p == Pattern::PingPong)
                        std::fprintf(stderr, " %.1f us p50\n", f.sender["p50_us"]);
                    if (o.verbose && p != Pattern::PingPong) {
                        // Where the CPU went, and how often each side slept and was woken.
                        double rx = 0, rxWaits = 0, rxPreempted = 0;
                        // Not const, because operator[] adds a missing key with the value 0.
                        for (Figures& r : f.receivers) {
                            rx += r["cpu_s"];
                            rxWaits += r["waits"];
                            rxPreempted += r["preempted"];
                        }
                        // Turns the totals into figures per delivered message.
                        const double n = f.sender["delivered"];
                        std::fprintf(stderr,
                                     " %.1f msg/s, %.2f us CPU/msg; CPU s: sender %.3f, receivers %.3f, bus %.3f;"
                                     " per message: sender waits %.3f preempted %.3f, receivers waits %.3f "
                                     "preempted %.3f",
                                     f.sender["msgs_per_s"], CpuPerMessageUs(v, f), f.sender["cpu_s"], rx,
                                     f.watchedCpuS, f.sender["waits"] / n, f.sender["preempted"] / n,
                                     rxWaits / n, rxPreempted / n);
                        if (v == Variant::Suite)
                            std::fprintf(stderr, "; endpoint lists until all receivers were listed: %.0f",
                                         f.sender["refreshes"]);
                        std::fprintf(stderr, "\n");
                    }
                }
            }
        }
    }
}

// Each of the two is run once, whatever --repeat says. f can serve both, since RunOnce() replaces
// the figures of the run before.
void MeasureIdleAndPeak(BusKind kind, const Options& o, BusResults& results, size_t& failures) {
    std::string error;
    RunFigures f;
    if (o.Wants(Pattern::Idle)) {
        const RoleArgs plan = Plan(Pattern::Idle, 0, o);
        if (o.verbose) std::fprintf(stderr, "%s idle %.1f s ...\n", BusName(kind), plan.idleSeconds);
        // The idle process runs in the sender's place, so its line arrives in f.sender; the
        // receiver role is empty because none is started. The idle time has to fit within the
        // deadline plus the ten seconds that RunOnce() adds.
        if (RunOnce("stack-idle", "", plan, {}, f, error)) {
            results.idleMeasured = true;
            results.idle.seconds = f.sender["idle_s"];
            results.idle.threadCpuUs = f.sender["thread_cpu_us"];
            results.idle.processCpuUs = f.sender["cpu_us"];
            results.idle.wakeups = static_cast<uint64_t>(f.sender["wakeups"]);
            results.idle.threads = static_cast<size_t>(f.sender["threads"]);
        } else {
            std::fprintf(stderr, "tarvik_bus_bench: %s idle: %s\n", BusName(kind), error.c_str());
            ++failures;
        }
    }
    if (o.Wants(Pattern::Peak)) {
        const RoleArgs plan = Plan(Pattern::Peak, 0, o);
        if (o.verbose) std::fprintf(stderr, "%s peak %zu MiB ...\n", BusName(kind), o.peakMiB);
        if (RunOnce("stack-tx", "stack-rx", plan, {}, f, error)) {
            results.peakMeasured = true;
            results.peak.payloadMiB = o.peakMiB;
            results.peak.dataBytes = static_cast<size_t>(f.sender["data_bytes"]);
            results.peak.sender = f.sender;
            // RunOnce() succeeds only if as many receivers started as planned, so the first one
            // exists as long as the plan has a listener.
            results.peak.receiver = f.receivers.at(0);
        } else {
            std::fprintf(stderr, "tarvik_bus_bench: %s peak: %s\n", BusName(kind), error.c_str());
            ++failures;
        }
    }
}

// Returns 0 when all went well, 1 when a run, a bus or the service failed, and 2 when the request
// cannot be met at all.
int Conduct(const Options& o) {
    std::vector<BusKind> buses;
    std::string why;
    const bool broker = PrivateBus::BrokerAvailable(o.startBroker, why);
    if (o.bus == "daemon" || o.bus == "both" || o.bus == "auto") buses.push_back(BusKind::Daemon);
    // Asking for the broker by name makes its absence an error; with "auto" it is skipped with a
    // note further down.
    if (o.bus == "broker" || o.bus == "both" || (o.bus == "auto" && broker)) {
        if (!broker) {
            std::fprintf(stderr, "tarvik_bus_bench: dbus-broker: %s\n", why.c_str());
            return 2;
        }
        buses.push_back(BusKind::Broker);
    }
    if (o.bus == "auto" && !broker)
        std::fprintf(stderr, "tarvik_bus_bench: skipping dbus-broker (%s)\n", why.c_str());

    std::vector<Variant> variants;
    for (Variant v : kVariants) {
        // --variants and --only both have to admit a variant. The order is that of kVariants, not
        // that of the command line.
        if (std::find(o.variants.begin(), o.variants.end(), OptionName(v)) == o.variants.end()) continue;
        if ((o.only == "raw" && IsStack(v)) || (o.only == "stack" && !IsStack(v))) continue;
        variants.push_back(v);
    }
#ifdef TARVIK_BENCH_STACK
    const std::string service = o.service.empty() ? TARVIK_BENCH_SERVICE : o.service;
    // The idle application and the large payload are figures of the stack.
    const bool stackAlone = o.only != "raw" && (o.Wants(Pattern::Idle) || o.Wants(Pattern::Peak));
    // The service is also needed when no stack variant is left but idle or peak is wanted.
    const bool withStack = std::any_of(variants.begin(), variants.end(), IsStack) || stackAlone;
#else
    // Declares the same names as the other branch, so that the code below compiles in both builds.
    const std::string service;
    const bool withStack = false, stackAlone = false;
    if (o.only == "stack") {
        std::fprintf(stderr, "tarvik_bus_bench: built without the launcher and the service\n");
        return 2;
    }
    std::fprintf(stderr, "tarvik_bus_bench: built without the launcher and the service; "
                         "measuring the baselines only\n");
    variants.erase(std::remove_if(variants.begin(), variants.end(), IsStack), variants.end());
#endif

    // Installed before the first process is started, so an interrupt from then on also ends the
    // children. With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending
    // the conductor.
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    signal(SIGPIPE, SIG_IGN);

    const std::string loadStart = LoadAverage();
    std::printf("tarvik_bus_bench: the stack (library, launcher, service manager) against plain sd-bus\n"
                "signals and against one unix socket per pair; %zu runs of each figure, median and range;\n"
                "fan-out to %zu listeners; sizes are data element lengths (suite rows: their own);\n"
                "CPU: sender + receivers over the measured part, for sd-bus also the bus daemon\n"
                "load average at start: %s (%ld cores online)\n",
                o.repeat, o.listeners, loadStart.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    // Shows the heading before the long runs begin, even when stdout is a file or a pipe.
    std::fflush(stdout);
    size_t failures = 0;
    std::vector<BusResults> all;
    for (BusKind kind : buses) {
        // One bus per turn, local to the loop body, so that the two kinds are never measured side
        // by side.
        PrivateBus bus;
        std::string error;
        if (!bus.Start(kind, o.startBroker, error)) {
            std::fprintf(stderr, "tarvik_bus_bench: %s: %s\n", BusName(kind), error.c_str());
            ++failures;
            continue;
        }
        // The roles and the service find the bus the way applications do.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
        if (o.verbose) std::fprintf(stderr, "%s at %s\n", BusName(kind), bus.Address().c_str());
        BusResults results;
        results.bus = BusName(kind);
        results.loadStart = LoadAverage();

        pid_t servicePid = -1;
        bool stackUp = false;
        if (withStack) {
            servicePid = Spawn({service, "--address", bus.Address()});
            // Waiting for the name keeps roles from starting before the service can be reached. If
            // the process did not start, there is nothing to wait for and the wait is skipped.
            stackUp = servicePid > 0 && WaitForName(bus.Address(), kServiceName, servicePid, 20, error);
            if (!stackUp) {
                std::fprintf(stderr, "tarvik_bus_bench: %s: service manager %s: %s\n", BusName(kind),
                             service.c_str(), error.c_str());
                ++failures;
            }
        }
        std::vector<Variant> here = variants;
        // Without a running service the baselines are still measured; just the stack variants are
        // dropped for this bus.
        if (!stackUp) here.erase(std::remove_if(here.begin(), here.end(), IsStack), here.end());
        MeasureBus(kind, o, here, bus.Processes(), bus.Directory(), results, failures);
        if (stackUp && stackAlone) MeasureIdleAndPeak(kind, o, results, failures);
        // Also reached when the service started but never took its name. It is stopped before the
        // bus, so that it can still use its connection while shutting down.
        if (servicePid > 0) {
            kill(servicePid, SIGTERM);
            WaitOrKill(servicePid, 10);
        }
        bus.Stop();
        results.loadEnd = LoadAverage();
        PrintBus(results, o.listeners);
        all.push_back(std::move(results));
    }
    // Needs the results of all buses, so it comes after the loop.
    PrintGoals(all, o.listeners);
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bench
}  // namespace tarvik

int main(int argc, char** argv) {
    using namespace tarvik::bench;
    CLI::App app{"Host and suite messages through the whole stack against plain sd-bus signals, "
                 "on private dbus-daemon and dbus-broker buses, and against a unix socket.",
                 "tarvik_bus_bench"};
    // Options that are not given leave these defaults untouched. The same parser serves conductor
    // and roles, so an option's range applies to the command lines from RoleArgv() as well.
    Options o;
    app.add_option("--bus", o.bus, "daemon, broker or both (default: both when available)")
        ->check(CLI::IsMember({"auto", "daemon", "broker", "both"}));
    app.add_option("--sizes", o.sizes, "lengths of the messages' data element, in bytes")
        ->delimiter(',');
    app.add_option("--only", o.only, "raw (sd-bus and socket), stack (host and suite) or all")
        ->check(CLI::IsMember({"raw", "stack", "all"}));
    app.add_option("--variants", o.variants, "sdbus, socket, host and/or suite (default: all four)")
        ->delimiter(',')
        ->check(CLI::IsMember({"sdbus", "socket", "host", "suite"}));
    app.add_option("--patterns", o.patterns,
                   "oneway, pingpong, fanout, idle and/or peak (default: all five)")
        ->delimiter(',')
        ->check(CLI::IsMember({"oneway", "pingpong", "fanout", "idle", "peak"}));
    app.add_option("--idle-seconds", o.idleSeconds, "how long the idle application is watched")
        ->check(CLI::PositiveNumber);
    app.add_option("--peak-mib", o.peakMiB, "payload of the peak-memory message, in MiB")
        ->check(CLI::Range(1, 4096));
    app.add_option("--listeners", o.listeners, "listener processes of the fan-out")
        ->check(CLI::Range(1, 200));
    app.add_option("--scale", o.scale,
                   "multiplies the number of messages of every run (and, below 1, the idle time)")
        ->check(CLI::PositiveNumber);
    app.add_option("--socket-batch", o.socketBatch,
                   "messages the socket anchor writes at once (to see what coalescing saves; default 1)")
        ->check(CLI::Range(1, 256));
    app.add_option("--start-broker", o.startBroker, "the private dbus-broker start script");
    app.add_option("--service", o.service, "the service manager binary");
    app.add_option("--deadline", o.deadline, "seconds after which a run counts as failed")
        ->check(CLI::Range(1, 3600));
    app.add_option("--repeat", o.repeat, "runs of each measurement; the median is reported")
        ->check(CLI::Range(1, 100));
    app.add_flag("--verbose,-v", o.verbose, "show each run as it goes");

    // The parts that the conductor runs; not for people.
    std::string role, pattern = "oneway";
    RoleArgs r;
    // An empty group name keeps an option out of the help text while it is still parsed.
    app.add_option("--role", role)->group("");
    app.add_option("--pattern", pattern)->group("");
    app.add_option("--bytes", r.bytes)->group("");
    app.add_option("--payload", r.payload)->group("");
    app.add_option("--count", r.count)->group("");
    app.add_option("--warmup", r.warmup)->group("");
    app.add_option("--window", r.window)->group("");
    app.add_option("--ack-every", r.ackEvery)->group("");
    app.add_option("--index", r.index)->group("");
    app.add_flag("--suite", r.suite)->group("");
    app.add_option("--socket-dir", r.socketDir)->group("");
    app.add_option("--batch", r.batch)->group("");
    // Returns from main() on a parse error and after printing the help.
    CLI11_PARSE(app, argc, argv);

    if (role.empty()) {
        char self[4096];
        // The link gives the binary itself, whatever the working directory or the name it was
        // called by. readlink() writes no terminator, so one byte is kept free for it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::fprintf(stderr, "tarvik_bus_bench: cannot find its own binary\n");
            return 1;
        }
        self[n] = '\0';
        g_self = self;
        return Conduct(o);
    }
    if (!ParsePattern(pattern, r.pattern)) return 2;
    // These three are shared with the public options and were parsed into o. The idle role is sent
    // no --listeners and gets the default here, which it does not use.
    r.listeners = o.listeners;
    r.idleSeconds = o.idleSeconds;
    r.deadlineSeconds = o.deadline;
    // With a window of 0 the sender's unsigned test "less than 0" could never hold, and an
    // ackEvery of 0 would make the receiver divide by zero.
    r.window = std::max<size_t>(1, r.window);
    r.ackEvery = std::max<size_t>(1, r.ackEvery);
    if (role == "raw-tx") return RunRawSender(r);
    if (role == "raw-rx") return RunRawReceiver(r);
    if (role == "socket-tx") return RunSocketSender(r);
    if (role == "socket-rx") return RunSocketReceiver(r);
#ifdef TARVIK_BENCH_STACK
    // In a build without the stack these roles do not exist, and their names fall through to the
    // error below.
    if (role == "stack-tx") return RunStackSender(r);
    if (role == "stack-rx") return RunStackReceiver(r);
    if (role == "stack-idle") return RunStackIdle(r);
#endif
    std::fprintf(stderr, "tarvik_bus_bench: unknown role %s\n", role.c_str());
    return 2;
}
