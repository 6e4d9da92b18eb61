/*
 * Files benchmark values per bus and prints them as a table and a list of goals. Add stores the
 * value of every run under size, figure and variant; Median condenses one such list; PrintBus lays
 * out one bus, and PrintGoals divides medians and holds the quotients against fixed bounds. A
 * missing measurement travels as NaN: Median returns it, division passes it on, and the printers
 * turn it into a dash, a blank or "not measured". The figure strings join these steps as map keys,
 * so a value filed under another spelling reaches the table but no goal.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

namespace tarvik {
namespace bench {

// These strings are both the keys of BusResults::runs and the labels of the table. PrintBus also
// relies on both fan-out strings starting with the seven characters "fan-out".
const char kOneWay[] = "one-way msg/s";
const char kRoundP50[] = "round trip p50 us";
const char kRoundP99[] = "round trip p99 us";
const char kFanOut[] = "fan-out msg/s";
const char kOneWayCpu[] = "one-way CPU us/msg";
const char kFanOutCpu[] = "fan-out CPU us/msg";

const char* VariantName(Variant v) {
    switch (v) {
    case Variant::SdBus: return "sd-bus";
    case Variant::Socket: return "socket";
    case Variant::Host: return "host";
    case Variant::Suite: return "suite";
    }
    // Reached only by a value that is none of the enumerators. With no default label above, a
    // compiler can still warn about a variant that was added but not handled.
    return "?";
}

namespace {

// Nominal sizes the goals look up. They must equal the sizes given to Add, or those goals print as
// not measured.
constexpr size_t kSmall = 200;
constexpr size_t kLarge = 1048576;
constexpr double kMiB = 1024.0 * 1024.0;

// NaN becomes a dash here, so callers can pass a median on unchecked.
std::string Number(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Rates are printed whole and CPU times in hundredths; what is left, the latencies, gets one
// decimal.
int DecimalsFor(const std::string& figure) {
    if (figure == kOneWay || figure == kFanOut) return 0;
    if (figure == kOneWayCpu || figure == kFanOutCpu) return 2;
    return 1;
}

// Blank when either side is missing or the divisor is zero, so the table shows no "nan" or "inf".
// 150000 against 100000 gives "1.50x".
std::string Ratio(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b == 0) return "";
    return Number(a / b, 2) + "x";
}

// The pointer leads into the caller's vector and holds only while that vector is not changed.
const BusResults* Find(const std::vector<BusResults>& all, const char* bus) {
    for (const BusResults& r : all)
        if (r.bus == bus) return &r;
    return nullptr;
}

}  // namespace

void BusResults::Add(size_t size, const std::string& figure, Variant v, double value) {
    auto key = std::make_tuple(size, figure, v);
    // The map sorts by key, so the order of measuring is kept apart. A row is a size and a figure
    // without the variant: four variants of one figure make one row here.
    if (std::find(order.begin(), order.end(), std::make_pair(size, figure)) == order.end())
        order.emplace_back(size, figure);
    runs[key].push_back(value);
}

double BusResults::Median(size_t size, const std::string& figure, Variant v) const {
    auto it = runs.find(std::make_tuple(size, figure, v));
    if (it == runs.end() || it->second.empty()) return NAN;
    // Sorts a copy, since the method is const and the runs stay in the order they were added.
    std::vector<double> values = it->second;
    std::sort(values.begin(), values.end());
    // With an even number of runs this takes the lower middle value, not a mean: 10, 20, 30, 40
    // has index (4 - 1) / 2 = 1 and gives 20. The result is thus a value that was really measured.
    return values[(values.size() - 1) / 2];
}

// Keeps the first three fields as text. If the file cannot be read, the result is just the two
// separating spaces.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void PrintBus(const BusResults& r, size_t listeners) {
    std::printf("\n== %s (load at start %s, at end %s)\n", r.bus.c_str(), r.loadStart.c_str(),
                r.loadEnd.c_str());
    std::printf("%8s  %-22s %-15s %11s  %-23s %8s %8s\n", "size", "figure", "variant", "median",
                "range", "/sd-bus", "/socket");
    for (const auto& row : r.order) {
        const size_t size = row.first;
        const std::string& figure = row.second;
        // Size and name appear only on the first variant printed. The flag survives skipped
        // variants, so a row without sd-bus values still gets its label.
        bool first = true;
        for (Variant v : kVariants) {
            auto it = r.runs.find(std::make_tuple(size, figure, v));
            // Also keeps the dereferences of minmax_element below valid, which need at least one
            // value.
            if (it == r.runs.end() || it->second.empty()) continue;
            const int d = DecimalsFor(figure);
            const auto mm = std::minmax_element(it->second.begin(), it->second.end());
            const std::string range = "[" + Number(*mm.first, d) + ".." + Number(*mm.second, d) + "]";
            const double m = r.Median(size, figure, v);
            std::string variant = VariantName(v);
            auto bytes = r.suiteBytes.find(row);
            if (v == Variant::Suite && bytes != r.suiteBytes.end())
                variant += " " + std::to_string(bytes->second) + " B";
            // Changes a copy, because figure is still needed as the key for the ratios. With 8
            // listeners "fan-out msg/s" becomes "fan-out 8 msg/s".
            std::string name = figure;
            if (figure == kFanOut || figure == kFanOutCpu)
                name.replace(0, 7, "fan-out " + std::to_string(listeners));
            // The temporary strings behind the c_str() calls live until printf returns. The sd-bus
            // line has no ratio to itself, and only the two stack variants are compared with the
            // socket.
            std::printf("%8s  %-22s %-15s %11s  %-23s %8s %8s\n",
                        first ? std::to_string(size).c_str() : "", first ? name.c_str() : "",
                        variant.c_str(), Number(m, d).c_str(), range.c_str(),
                        v == Variant::SdBus ? "" : Ratio(m, r.Median(size, figure, Variant::SdBus)).c_str(),
                        v == Variant::Host || v == Variant::Suite
                            ? Ratio(m, r.Median(size, figure, Variant::Socket)).c_str()
                            : "");
            first = false;
        }
    }
    if (r.idleMeasured)
        std::printf("idle application over %.1f s: its library's threads %.3f ms CPU, %llu wake-ups "
                    "(%zu threads; the whole process %.3f ms)\n",
                    r.idle.seconds, r.idle.threadCpuUs / 1e3,
                    static_cast<unsigned long long>(r.idle.wakeups), r.idle.threads,
                    r.idle.processCpuUs / 1e3);
    if (r.peakMeasured) {
        // A key the role did not report prints as a dash instead of a zero; 51200 KiB prints as
        // 50.
        auto kib = [](const std::map<std::string, double>& m, const char* key) {
            auto it = m.find(key);
            return it == m.end() ? std::string("-") : Number(it->second / 1024.0, 0);
        };
        const PeakFigures& p = r.peak;
        std::printf("one %zu MiB payload (data element %.0f MiB), peak memory (VmHWM) in MiB:\n"
                    "  sender   %s  (building the message %s, holding it %s, peak while sending %s)\n"
                    "  receiver %s  (before it %s; it decodes the payload, as an application does)\n",
                    p.payloadMiB, static_cast<double>(p.dataBytes) / kMiB,
                    kib(p.sender, "hwm_kib").c_str(), kib(p.sender, "built_kib").c_str(),
                    kib(p.sender, "holding_kib").c_str(), kib(p.sender, "send_kib").c_str(),
                    kib(p.receiver, "hwm_kib").c_str(), kib(p.receiver, "base_kib").c_str());
    }
    std::fflush(stdout);
}

// A goal without data counts as not measured, not as missed, so a return of 0 does not mean that
// all goals were met.
size_t PrintGoals(const std::vector<BusResults>& all, size_t listeners) {
    const BusResults* broker = Find(all, "dbus-broker");
    // Ratios between the stack and the socket hold on any bus: the broker's
    // run when there is one, else the last.
    const BusResults* any = broker ? broker : (all.empty() ? nullptr : &all.back());
    std::printf("\n== goals (ratios of medians of the same run%s)\n",
                any ? (", measured on " + any->bus).c_str() : "");
    size_t met = 0, missed = 0, unknown = 0;
    auto line = [&](const std::string& what, double value, bool atLeast, double bound, const char* unit) {
        std::string verdict;
        // NaN has to be tested first: any comparison with it is false and would end up as MISSED.
        // The bounds are inclusive and the unrounded value is judged, so 2.4996 against >= 2.5
        // prints as 2.500x and is still MISSED.
        if (std::isnan(value)) {
            verdict = "not measured";
            ++unknown;
        } else if (atLeast ? value >= bound : value <= bound) {
            verdict = "met";
            ++met;
        } else {
            verdict = "MISSED";
            ++missed;
        }
        std::printf("  %-58s %9s  %s %g%s  %s\n", what.c_str(),
                    std::isnan(value) ? "-" : (Number(value, 3) + unit).c_str(), atLeast ? ">=" : "<=",
                    bound, unit, verdict.c_str());
    };
    // A null result set yields NaN, so the goals below need no check for an absent bus.
    auto median = [](const BusResults* r, size_t size, const char* figure, Variant v) {
        return r ? r->Median(size, figure, v) : NAN;
    };
    for (Variant v : {Variant::Host, Variant::Suite}) {
        const std::string n = VariantName(v);
        line(n + " 200 B one-way / sd-bus on dbus-broker",
             median(broker, kSmall, kOneWay, v) / median(broker, kSmall, kOneWay, Variant::SdBus), true, 2.5,
             "x");
        line(n + " 200 B one-way / socket",
             median(any, kSmall, kOneWay, v) / median(any, kSmall, kOneWay, Variant::Socket), true, 0.6, "x");
    }
    // The suite is compared with the host at every size that has a one-way row, in the order of
    // measuring.
    std::vector<size_t> sizes;
    if (any)
        for (const auto& row : any->order)
            if (row.second == kOneWay && std::find(sizes.begin(), sizes.end(), row.first) == sizes.end())
                sizes.push_back(row.first);
    // Without a one-way row the goal is still listed once, as not measured.
    if (sizes.empty()) sizes.push_back(kSmall);
    for (size_t size : sizes)
        line("suite " + std::to_string(size) + " B one-way / host one-way",
             median(any, size, kOneWay, Variant::Suite) / median(any, size, kOneWay, Variant::Host), true, 0.9,
             "x");
    // Latency is better when lower, hence an upper bound: 40 us against 100 us gives 0.4 and meets
    // 0.5.
    line("host 200 B round trip p50 / sd-bus on dbus-broker",
         median(broker, kSmall, kRoundP50, Variant::Host) / median(broker, kSmall, kRoundP50, Variant::SdBus),
         false, 0.5, "x");
    line("host 200 B round trip p50 / socket",
         median(any, kSmall, kRoundP50, Variant::Host) / median(any, kSmall, kRoundP50, Variant::Socket), false,
         2, "x");
    for (Variant v : {Variant::Host, Variant::Suite}) {
        const std::string n = VariantName(v);
        line(n + " 200 B fan-out 1->" + std::to_string(listeners) + " / sd-bus on dbus-broker",
             median(broker, kSmall, kFanOut, v) / median(broker, kSmall, kFanOut, Variant::SdBus), true, 2, "x");
    }
    for (Variant v : {Variant::Host, Variant::Suite}) {
        const std::string n = VariantName(v);
        line(n + " 1 MiB one-way / sd-bus on dbus-broker",
             median(broker, kLarge, kOneWay, v) / median(broker, kLarge, kOneWay, Variant::SdBus), true, 1.5, "x");
    }
    for (Variant v : {Variant::Host, Variant::Suite}) {
        const std::string n = VariantName(v);
        line(n + " 200 B CPU per message, sender + receiver / socket",
             median(any, kSmall, kOneWayCpu, v) / median(any, kSmall, kOneWayCpu, Variant::Socket), false, 3, "x");
    }
    // Idle means no wake-up at all: any CPU of the library's threads is one.
    for (const BusResults& r : all)
        if (r.idleMeasured)
            line("idle application over " + Number(r.idle.seconds, 1) + " s on " + r.bus + ": CPU ms",
                 r.idle.threadCpuUs / 1e3, false, 0, "");
    // When no bus has an idle measurement, one NaN line keeps the goal in the list and in the
    // count of those not measured.
    if (!any || std::none_of(all.begin(), all.end(), [](const BusResults& r) { return r.idleMeasured; }))
        line("idle application over 10 s: CPU ms", NAN, false, 0, "");
    std::printf("goals met: %zu, missed: %zu, not measured: %zu\n", met, missed, unknown);
    std::fflush(stdout);
    return missed;
}

}  // namespace bench
}  // namespace tarvik
