// What a role costs: CPU time and peak memory, read from the kernel.
#include "Roles.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvik {
namespace bench {

// Covers all threads of the process, user and system time together. Seconds and microseconds are
// summed apart before the division: 1 s + 2 s and 600000 us + 700000 us give 4.3.
Usage UsageNow() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    Usage u;
    u.cpuS = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.waits = r.ru_nvcsw;
    u.preempted = r.ru_nivcsw;
    return u;
}

double CpuSeconds() { return UsageNow().cpuS; }

// A span that never began prints the same keys with zeros, so the output keeps its shape; one
// still running is measured up to this call.
std::string CpuSpan::Figures() const {
    if (!begun) return "cpu_s=0 waits=0 preempted=0";
    const Usage last = ended ? end : UsageNow();
    char text[128];
    std::snprintf(text, sizeof text, "cpu_s=%.6f waits=%ld preempted=%ld", last.cpuS - start.cpuS,
                  last.waits - start.waits, last.preempted - start.preempted);
    return text;
}

// Threads can end during the scan: a file that no longer opens adds nothing to the sums, though
// its thread is still counted. A skipTid of 0 leaves no thread out.
ThreadsUse ThreadsOf(pid_t pid, pid_t skipTid) {
    ThreadsUse use;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return use;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (skipTid != 0 && std::atoi(e->d_name) == skipTid) continue;
        ++use.threads;
        const std::string task = tasks + "/" + e->d_name;
        // schedstat: nanoseconds on the CPU, first of three numbers.
        std::ifstream stat(task + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) use.cpuNs += ns;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // Both kinds of switch go into one sum. The comparison is anchored at the line's
            // start, so the shorter name does not match inside the longer one.
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0 ||
                line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                use.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    closedir(dir);
    return use;
}

namespace {

// The field must include its colon, since the number is parsed right behind it; atol skips the
// padding and stops at the unit. Returns -1 when no line matches.
long StatusKib(const char* field) {
    const size_t length = std::strlen(field);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    return -1;
}

}  // namespace

long PeakResidentKib() { return StatusKib("VmHWM:"); }

void PrintRoundTrips(const std::vector<double>& samples) {
    Percentiles p = ComputePercentiles(samples);
    std::printf("p50_us=%.3f p99_us=%.3f mean_us=%.3f samples=%zu\n", p.p50, p.p99, p.mean,
                samples.size());
}

// Elapsed time and the CPU span are both closed before anything is formatted. A count of 1000 with
// 4 listeners over 0.5 s prints 8000.0 messages per second.
void PrintThroughput(const RoleArgs& args, Clock::time_point t0, CpuSpan& cpu,
                     const std::string& extra) {
    const double elapsed = Seconds(Clock::now() - t0);
    cpu.End();
    const double delivered = static_cast<double>(args.count * args.listeners);
    std::printf("msgs_per_s=%.1f elapsed_s=%.4f delivered=%.0f %s%s\n", delivered / elapsed,
                elapsed, delivered, cpu.Figures().c_str(), extra.c_str());
}

long ResidentKib() { return StatusKib("VmRSS:"); }

// Lowers the kernel's peak to the current resident size, so that a later PeakResidentKib covers
// only what follows. The temporary stream is written out and closed within the statement.
void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
}  // namespace tarvik
