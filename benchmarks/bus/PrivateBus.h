// A private session bus for one benchmark run, and the processes on it.
#ifndef TARVIK_BENCH_PRIVATE_BUS_H
#define TARVIK_BENCH_PRIVATE_BUS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvik {
namespace bench {

enum class BusKind { Daemon, Broker };

const char* BusName(BusKind kind);

// Starts `argv` (argv[0] a path) in a new process. With `stdoutPipe`, the
// child's standard output goes to a pipe whose reading end is returned there;
// with `stderrFile`, its standard error is appended to that file.
pid_t Spawn(const std::vector<std::string>& argv, int* stdoutPipe = nullptr,
            const char* stderrFile = nullptr);

// Waits for `pid` up to `seconds`; then kills it. Returns its exit status, or
// -1 when it had to be killed or ended by a signal.
int WaitOrKill(pid_t pid, double seconds);

// Every process of the tree below `root`, `root` included.
std::vector<pid_t> ProcessTree(pid_t root);

// Kills the processes that this program started and that are still alive
// (for the signal handler: async-signal-safe).
void KillStartedProcesses();

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { Stop(); }

    // dbus-broker needs root and the start-broker script.
    static bool BrokerAvailable(const std::string& startBroker, std::string& why);

    bool Start(BusKind kind, const std::string& startBroker, std::string& error);
    void Stop();
    const std::string& Address() const { return address_; }
    const std::string& Directory() const { return dir_; }
    // The bus's processes, to measure what relaying costs.
    std::vector<pid_t> Processes() const;

private:
    BusKind kind_ = BusKind::Daemon;
    pid_t pid_ = -1;
    std::string dir_;
    std::string address_;
};

// Waits until `name` has an owner on the bus at `address`.
bool WaitForName(const std::string& address, const char* name, pid_t owner, double seconds,
                 std::string& error);

}  // namespace bench
}  // namespace tarvik

#endif  // TARVIK_BENCH_PRIVATE_BUS_H
