// tarvik_bus_bench: host messages through the whole stack (library, launcher,
// bus, service manager) against plain sd-bus signals of the same size, on
// private dbus-daemon and dbus-broker buses that it starts itself.
//
// One binary plays every part: started without --role it is the conductor,
// which starts the buses and the service manager and runs itself once per
// sender and receiver.
#include "PrivateBus.h"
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
#define TARVIK_BENCH_BROKER_SCRIPT ""
#endif

namespace tarvik {
namespace bench {

const char* PatternName(Pattern pattern) {
    switch (pattern) {
    case Pattern::OneWay: return "oneway";
    case Pattern::PingPong: return "pingpong";
    case Pattern::FanOut: return "fanout";
    }
    return "?";
}

bool ParsePattern(const std::string& text, Pattern& pattern) {
    for (Pattern p : {Pattern::OneWay, Pattern::PingPong, Pattern::FanOut})
        if (text == PatternName(p)) {
            pattern = p;
            return true;
        }
    return false;
}

namespace {

const char kServiceName[] = "com.brenlo.Tarvik.ServiceManager4";

std::string g_self;

enum class Stack { Raw, Full };

const char* StackName(Stack s) {
    return s == Stack::Raw ? "raw" : "stack";
}

struct Options {
    std::string bus = "auto";
    std::vector<size_t> sizes{200, 8192, 1048576};
    std::string only = "all";
    std::vector<std::string> patterns{"oneway", "pingpong", "fanout"};
    size_t listeners = 10;
    double scale = 1.0;
    std::string startBroker = TARVIK_BENCH_BROKER_SCRIPT;
    std::string service;
    int deadline = 120;
    size_t repeat = 3;
    bool verbose = false;
};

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
    a.payload = PayloadForDataLength(bytes);
    a.deadlineSeconds = o.deadline;
    a.window = Clamp(16 * mib / d, 4, 256);
    a.ackEvery = std::max<size_t>(1, a.window / 4);
    switch (pattern) {
    case Pattern::OneWay:
        a.count = Clamp(o.scale * Clamp(300 * mib / d, 300, 40000), 10, SIZE_MAX);
        break;
    case Pattern::PingPong:
        a.count = Clamp(o.scale * Clamp(30 * mib / d, 200, 5000), 10, SIZE_MAX);
        a.warmup = std::max<size_t>(5, a.count / 10);
        break;
    case Pattern::FanOut:
        a.count = Clamp(o.scale * Clamp(100 * mib / d, 100, 10000), 10, SIZE_MAX);
        a.listeners = o.listeners;
        break;
    }
    return a;
}

std::vector<std::string> RoleArgv(const char* role, const RoleArgs& a) {
    return {g_self,
            std::string("--role=") + role,
            std::string("--pattern=") + PatternName(a.pattern),
            "--bytes=" + std::to_string(a.bytes),
            "--payload=" + std::to_string(a.payload),
            "--count=" + std::to_string(a.count),
            "--warmup=" + std::to_string(a.warmup),
            "--listeners=" + std::to_string(a.listeners),
            "--window=" + std::to_string(a.window),
            "--ack-every=" + std::to_string(a.ackEvery),
            "--index=" + std::to_string(a.index),
            "--deadline=" + std::to_string(a.deadlineSeconds)};
}

std::map<std::string, double> ParseFigures(const std::string& line) {
    std::map<std::string, double> out;
    std::istringstream in(line);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
    }
    return out;
}

// One measurement: the receivers, then the sender, whose output is the result.
bool RunOnce(Stack stack, const RoleArgs& plan, std::map<std::string, double>& figures,
             std::string& error) {
    const bool raw = stack == Stack::Raw;
    std::vector<pid_t> receivers;
    for (size_t i = 0; i < plan.listeners; ++i) {
        RoleArgs a = plan;
        a.index = i;
        pid_t pid = Spawn(RoleArgv(raw ? "raw-rx" : "stack-rx", a));
        if (pid > 0) receivers.push_back(pid);
    }
    int out = -1;
    pid_t sender = Spawn(RoleArgv(raw ? "raw-tx" : "stack-tx", plan), &out);
    std::string text;
    if (sender > 0) {
        const auto until = Clock::now() + std::chrono::seconds(plan.deadlineSeconds + 10);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{out, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char chunk[512];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        close(out);
    }
    int senderStatus = sender > 0 ? WaitOrKill(sender, 10) : -1;
    bool receiversOk = true;
    for (pid_t pid : receivers) receiversOk = WaitOrKill(pid, 10) == 0 && receiversOk;
    figures = ParseFigures(text);
    if (sender <= 0 || senderStatus != 0 || figures.empty()) {
        error = "the sender failed";
        return false;
    }
    if (!receiversOk || receivers.size() != plan.listeners) {
        error = "a receiver failed";
        return false;
    }
    return true;
}

struct Row {
    size_t bytes;
    std::string figure;
    double raw = NAN, stack = NAN;
    enum Goal { None, AtLeast, AtMost } goal = None;
    double bound = 0;
};

std::string Number(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void PrintTable(const char* bus, const std::vector<Row>& rows, size_t& met, size_t& goals) {
    std::printf("\n== %s\n", bus);
    std::printf("%11s  %-22s %13s %13s %10s  %s\n", "data bytes", "figure", "raw", "stack",
                "stack/raw", "goal");
    for (const Row& r : rows) {
        double ratio = r.stack / r.raw;
        char goal[48] = "";
        if (r.goal != Row::None && !std::isnan(ratio)) {
            bool ok = r.goal == Row::AtLeast ? ratio >= r.bound : ratio <= r.bound;
            std::snprintf(goal, sizeof goal, "%s %.2f %s", r.goal == Row::AtLeast ? ">=" : "<=",
                          r.bound, ok ? "met" : "MISSED");
            ++goals;
            if (ok) ++met;
        }
        std::printf("%11zu  %-22s %13s %13s %10s  %s\n", r.bytes, r.figure.c_str(),
                    Number(r.raw, 1).c_str(), Number(r.stack, 1).c_str(),
                    Number(ratio, 2).c_str(), goal);
    }
    std::fflush(stdout);
}

#ifndef TARVIK_BENCH_SERVICE
#define TARVIK_BENCH_SERVICE ""
#endif

void OnStop(int) {
    KillStartedProcesses();
    _exit(130);
}

int Conduct(const Options& o) {
    std::vector<BusKind> buses;
    std::string why;
    const bool broker = PrivateBus::BrokerAvailable(o.startBroker, why);
    if (o.bus == "daemon" || o.bus == "both" || o.bus == "auto") buses.push_back(BusKind::Daemon);
    if (o.bus == "broker" || o.bus == "both" || (o.bus == "auto" && broker)) {
        if (!broker) {
            std::fprintf(stderr, "tarvik_bus_bench: dbus-broker: %s\n", why.c_str());
            return 2;
        }
        buses.push_back(BusKind::Broker);
    }
    if (o.bus == "auto" && !broker)
        std::fprintf(stderr, "tarvik_bus_bench: skipping dbus-broker (%s)\n", why.c_str());

    std::vector<Stack> stacks;
    if (o.only != "stack") stacks.push_back(Stack::Raw);
#ifdef TARVIK_BENCH_STACK
    const std::string service = o.service.empty() ? TARVIK_BENCH_SERVICE : o.service;
    if (o.only != "raw") stacks.push_back(Stack::Full);
#else
    const std::string service;
    if (o.only == "stack") {
        std::fprintf(stderr, "tarvik_bus_bench: built without the launcher and the service\n");
        return 2;
    }
    std::fprintf(stderr, "tarvik_bus_bench: built without the launcher and the service; "
                         "measuring the raw baseline only\n");
#endif

    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    signal(SIGPIPE, SIG_IGN);

    std::printf("tarvik_bus_bench: host messages through the stack vs plain sd-bus signals\n"
                "one-way and fan-out: messages delivered per second (fan-out to %zu "
                "listeners);\nround trip: ping-pong latency in microseconds; "
                "goals: throughput >= 0.8 x raw, p50 <= 1.5 x raw\n",
                o.listeners);
    std::fflush(stdout);
    size_t met = 0, goals = 0, failures = 0;
    for (BusKind kind : buses) {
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

        pid_t servicePid = -1;
        bool stackUp = false;
        if (std::find(stacks.begin(), stacks.end(), Stack::Full) != stacks.end()) {
            servicePid = Spawn({service, "--address", bus.Address()});
            stackUp = servicePid > 0 &&
                      WaitForName(bus.Address(), kServiceName, servicePid, 20, error);
            if (!stackUp) {
                std::fprintf(stderr, "tarvik_bus_bench: %s: service manager %s: %s\n",
                             BusName(kind), service.c_str(), error.c_str());
                ++failures;
            }
        }

        std::vector<Row> rows;
        for (size_t size : o.sizes) {
            const size_t bytes = HostDataLength(PayloadForDataLength(size));
            for (Pattern p : {Pattern::OneWay, Pattern::PingPong, Pattern::FanOut}) {
                if (std::find(o.patterns.begin(), o.patterns.end(), PatternName(p)) ==
                    o.patterns.end())
                    continue;
                const RoleArgs plan = Plan(p, bytes, o);
                Row main, tail;
                main.bytes = tail.bytes = bytes;
                if (p == Pattern::PingPong) {
                    main.figure = "round trip p50 us";
                    main.goal = Row::AtMost;
                    main.bound = 1.5;
                    tail.figure = "round trip p99 us";
                } else {
                    main.figure = p == Pattern::OneWay
                                      ? "one-way msg/s"
                                      : "fan-out " + std::to_string(o.listeners) + " msg/s";
                    main.goal = Row::AtLeast;
                    main.bound = 0.8;
                }
                // Several runs, raw and stack taking turns, the median reported:
                // other load on the machine moves single runs by tens of percent.
                std::map<Stack, std::vector<std::pair<double, double>>> runs;  // figure, p99
                for (size_t k = 0; k < o.repeat; ++k) {
                    for (Stack s : stacks) {
                        if (s == Stack::Full && !stackUp) continue;
                        std::map<std::string, double> f;
                        if (o.verbose)
                            std::fprintf(stderr, "%s %s %s %zu bytes x %zu ...", BusName(kind),
                                         StackName(s), PatternName(p), bytes, plan.count);
                        if (!RunOnce(s, plan, f, error)) {
                            if (o.verbose) std::fprintf(stderr, "\n");
                            std::fprintf(stderr, "tarvik_bus_bench: %s %s %s %zu: %s\n",
                                         BusName(kind), StackName(s), PatternName(p), bytes,
                                         error.c_str());
                            ++failures;
                            continue;
                        }
                        double v = p == Pattern::PingPong ? f["p50_us"] : f["msgs_per_s"];
                        runs[s].emplace_back(v, f["p99_us"]);
                        if (o.verbose)
                            std::fprintf(stderr, " %.1f%s\n", v,
                                         p == Pattern::PingPong ? " us p50" : " msg/s");
                    }
                }
                for (auto& entry : runs) {
                    auto& list = entry.second;
                    std::sort(list.begin(), list.end());
                    const auto& median = list[(list.size() - 1) / 2];
                    const bool raw = entry.first == Stack::Raw;
                    (raw ? main.raw : main.stack) = median.first;
                    if (p == Pattern::PingPong) (raw ? tail.raw : tail.stack) = median.second;
                }
                rows.push_back(main);
                if (p == Pattern::PingPong) rows.push_back(tail);
            }
        }
        if (servicePid > 0) {
            kill(servicePid, SIGTERM);
            WaitOrKill(servicePid, 10);
        }
        bus.Stop();
        PrintTable(BusName(kind), rows, met, goals);
    }
    if (goals > 0) std::printf("\ngoals met: %zu of %zu\n", met, goals);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bench
}  // namespace tarvik

int main(int argc, char** argv) {
    using namespace tarvik::bench;
    CLI::App app{"Host messages through the whole stack against plain sd-bus signals, on "
                 "private dbus-daemon and dbus-broker buses.",
                 "tarvik_bus_bench"};
    Options o;
    app.add_option("--bus", o.bus, "daemon, broker or both (default: both when available)")
        ->check(CLI::IsMember({"auto", "daemon", "broker", "both"}));
    app.add_option("--sizes", o.sizes, "lengths of the messages' data element, in bytes")
        ->delimiter(',');
    app.add_option("--only", o.only, "raw, stack or all")
        ->check(CLI::IsMember({"raw", "stack", "all"}));
    app.add_option("--patterns", o.patterns, "oneway, pingpong and/or fanout (default: all three)")
        ->delimiter(',')
        ->check(CLI::IsMember({"oneway", "pingpong", "fanout"}));
    app.add_option("--listeners", o.listeners, "listener processes of the fan-out")
        ->check(CLI::Range(1, 200));
    app.add_option("--scale", o.scale, "multiplies the number of messages of every run")
        ->check(CLI::PositiveNumber);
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
    app.add_option("--role", role)->group("");
    app.add_option("--pattern", pattern)->group("");
    app.add_option("--bytes", r.bytes)->group("");
    app.add_option("--payload", r.payload)->group("");
    app.add_option("--count", r.count)->group("");
    app.add_option("--warmup", r.warmup)->group("");
    app.add_option("--window", r.window)->group("");
    app.add_option("--ack-every", r.ackEvery)->group("");
    app.add_option("--index", r.index)->group("");
    CLI11_PARSE(app, argc, argv);

    if (role.empty()) {
        char self[4096];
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
    r.listeners = o.listeners;
    r.deadlineSeconds = o.deadline;
    r.window = std::max<size_t>(1, r.window);
    r.ackEvery = std::max<size_t>(1, r.ackEvery);
    if (role == "raw-tx") return RunRawSender(r);
    if (role == "raw-rx") return RunRawReceiver(r);
#ifdef TARVIK_BENCH_STACK
    if (role == "stack-tx") return RunStackSender(r);
    if (role == "stack-rx") return RunStackReceiver(r);
#endif
    std::fprintf(stderr, "tarvik_bus_bench: unknown role %s\n", role.c_str());
    return 2;
}
