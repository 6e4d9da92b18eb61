// What one run of the benchmark found, per bus, and how it is printed: a
// table per bus, then the goals, each ratio taken against the anchors of
// the same run.
#ifndef TARVIK_BENCH_REPORT_H
#define TARVIK_BENCH_REPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tarvik {
namespace bench {

// sd-bus signals on the bus, one unix socket per pair, and the stack with
// host or with suite messages.
enum class Variant { SdBus, Socket, Host, Suite };
constexpr Variant kVariants[] = {Variant::SdBus, Variant::Socket, Variant::Host, Variant::Suite};
const char* VariantName(Variant v);

// Figures of the table.
extern const char kOneWay[];
extern const char kRoundP50[];
extern const char kRoundP99[];
extern const char kFanOut[];
extern const char kOneWayCpu[];
extern const char kFanOutCpu[];

struct IdleFigures {
    double seconds = 0;
    double threadCpuUs = 0;  // the library's threads
    double processCpuUs = 0;
    uint64_t wakeups = 0;
    size_t threads = 0;
};

struct PeakFigures {
    size_t payloadMiB = 0;
    size_t dataBytes = 0;
    std::map<std::string, double> sender, receiver;
};

struct BusResults {
    std::string bus;
    std::string loadStart, loadEnd;
    // The value of every run, by (nominal size, figure, variant).
    std::map<std::tuple<size_t, std::string, Variant>, std::vector<double>> runs;
    std::vector<std::pair<size_t, std::string>> order;  // rows as first measured
    // The data element of the suite messages of a row: longer than the host
    // message's of the same payload by its endpoints.
    std::map<std::pair<size_t, std::string>, size_t> suiteBytes;
    bool idleMeasured = false;
    IdleFigures idle;
    bool peakMeasured = false;
    PeakFigures peak;

    void Add(size_t size, const std::string& figure, Variant v, double value);
    // The median of the runs; NAN when there were none.
    double Median(size_t size, const std::string& figure, Variant v) const;
};

std::string LoadAverage();

void PrintBus(const BusResults& r, size_t listeners);
// The goals, from the dbus-broker results where the goal names it and from
// the last bus otherwise. Returns how many were missed.
size_t PrintGoals(const std::vector<BusResults>& all, size_t listeners);

}  // namespace bench
}  // namespace tarvik

#endif  // TARVIK_BENCH_REPORT_H
