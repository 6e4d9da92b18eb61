/*
 * Runs a throwaway D-Bus bus in a temporary folder, on either of two implementations, and takes
 * down its processes and files afterwards. Start writes the configuration, launches the bus
 * through Spawn with its output on a pipe, and learns the address from the lines that ReadLines
 * collects there. Started process ids also go into a global table, which KillStartedProcesses
 * walks when the program is interrupted. Stop works from the process id and folder that Start
 * stored, so it also clears up after a Start that failed halfway. WaitForName opens a connection
 * of its own and polls the bus until a name is owned.
 */
#include "PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarvik {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Processes started by this program, for the signal handler.
constexpr size_t kMaxStarted = 4096;
// A plain fixed array, because a signal handler may neither allocate nor take a lock. Slots are
// filled in order and never removed.
pid_t g_started[kMaxStarted];
std::atomic<size_t> g_startedCount{0};

// The slot is claimed before it is written, so the handler can meet one that still holds zero; it
// skips those. Beyond kMaxStarted the counter keeps rising but nothing is stored.
void Remember(pid_t pid) {
    size_t i = g_startedCount.fetch_add(1);
    if (i < kMaxStarted) g_started[i] = pid;
}

// Same policy and limits as the broker's benchmark configuration, so that
// both buses are compared on equal terms.
std::string BusConfig(const std::string& listen) {
    std::string c =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <keep_umask/>\n";
    // The daemon gets its socket here. For the broker the caller passes an empty string, and the
    // element is left out.
    if (!listen.empty()) c += "  <listen>" + listen + "</listen>\n";
    c +=
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n";
    const char* limits[][2] = {
        {"max_incoming_bytes", "1000000000"},   {"max_incoming_unix_fds", "250000000"},
        {"max_outgoing_bytes", "1000000000"},   {"max_outgoing_unix_fds", "250000000"},
        {"max_message_size", "1000000000"},     {"service_start_timeout", "120000"},
        {"auth_timeout", "240000"},             {"pending_fd_timeout", "150000"},
        {"max_completed_connections", "100000"}, {"max_incomplete_connections", "10000"},
        {"max_connections_per_user", "100000"}, {"max_pending_service_starts", "10000"},
        {"max_names_per_connection", "50000"},  {"max_match_rules_per_connection", "50000"},
        {"max_replies_per_connection", "50000"},
    };
    // The first pair becomes <limit name="max_incoming_bytes">1000000000</limit>.
    for (auto& l : limits)
        c += std::string("  <limit name=\"") + l[0] + "\">" + l[1] + "</limit>\n";
    c += "</busconfig>\n";
    return c;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Reads up to `lines` lines from `fd` within `seconds`.
bool ReadLines(int fd, size_t lines, double seconds, std::vector<std::string>& out) {
    // One deadline for all lines together, not one for each.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::string buffer;
    while (out.size() < lines) {
        // Lines already buffered are handed out before polling again, as one read can bring
        // several. After "12\nunix:pa" the line "12" is stored and "unix:pa" waits for its end.
        // Whatever follows the last wanted line is dropped with the buffer.
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            out.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file fails even if part of a line is buffered. The complete lines read so far
        // stay in out, so callers must go by the return value.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool Alive(pid_t pid) {
    // A zombie that is not ours to reap counts as gone.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name is in parentheses and may itself contain spaces or a ')', so the last one
    // is searched. The state letter stands two characters further on.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

const char* BusName(BusKind kind) {
    return kind == BusKind::Daemon ? "dbus-daemon" : "dbus-broker";
}

// Returns the child's id, or -1 when the pipe or the fork failed; stdoutPipe is then left as it
// was. A program that cannot be executed shows up only later, as exit status 127. The kernel ties
// the death signal to the calling thread, so call this from one that lives as long as the child
// should.
pid_t Spawn(const std::vector<std::string>& argv, int* stdoutPipe, const char* stderrFile) {
    int fds[2] = {-1, -1};
    if (stdoutPipe && pipe2(fds, O_CLOEXEC) < 0) return -1;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork, so that the child can tell whether its parent has already gone.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Nothing started here outlives the benchmark.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will ever come, so the
        // child has to leave by itself.
        if (getppid() != parent) _exit(127);
        // A blocked signal mask survives both fork and exec. Without the reset, a child of a
        // caller that blocks SIGTERM would not react to it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The copy made by dup2 lacks the close-on-exec flag, so it alone stays open in the new
        // program while both original ends close.
        if (stdoutPipe) dup2(fds[1], STDOUT_FILENO);
        if (stderrFile) {
            int log = open(stderrFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0) dup2(log, STDERR_FILENO);
        }
        execv(args[0], args.data());
        std::fprintf(stderr, "bench: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    if (stdoutPipe) {
        // The parent must give up its writing end, or the reader would never see end of file after
        // the child has gone.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
        } else {
            *stdoutPipe = fds[0];
        }
    }
    if (pid > 0) Remember(pid);
    return pid;
}

int WaitOrKill(pid_t pid, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        // Asked before the clock is looked at, so a process that has already ended gives its real
        // status even when seconds is 0. An id that is not a child of this program gives -1 at
        // once.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be ignored, so the blocking wait that follows collects the process and leaves
    // no zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Takes one snapshot of /proc as pairs of process and parent, then searches it. Processes that
// vanish during the scan are left out, but root is in the result even if it no longer exists.
std::vector<pid_t> ProcessTree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // As in Alive, the last ')' ends the name: "42 (a) b) S 7" yields state S and parent 7.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        all.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, which visits the tree level by level. With the pairs (20,
    // 10) and (30, 20), root 10 gives 10, 20, 30. An index is used because push_back may move the
    // elements.
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto& p : all)
            if (p.second == tree[i]) tree.push_back(p.first);
    return tree;
}

void KillStartedProcesses() {
    size_t n = g_startedCount.load();
    // The counter can exceed the table: after 5000 starts, only the 4096 stored ids are visited.
    if (n > kMaxStarted) n = kMaxStarted;
    for (size_t i = 0; i < n; ++i)
        if (g_started[i] > 0) kill(g_started[i], SIGTERM);
}

// Checks in order and reports the first obstacle in why. Start does not repeat these checks, so
// call this before starting a broker.
bool PrivateBus::BrokerAvailable(const std::string& startBroker, std::string& why) {
    if (geteuid() != 0) {
        why = "needs root";
        return false;
    }
    if (startBroker.empty() || access(startBroker.c_str(), X_OK) != 0) {
        why = "start-broker script not found (--start-broker)";
        return false;
    }
    if (access("/usr/bin/dbus-broker-launch", X_OK) != 0) {
        why = "dbus-broker is not installed";
        return false;
    }
    return true;
}

bool PrivateBus::Start(BusKind kind, const std::string& startBroker, std::string& error) {
    // Kind, folder and process id are stored as soon as they are known, so that after any later
    // failure Stop knows what to remove.
    kind_ = kind;
    char tmpl[] = "/tmp/tarvik-bus-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error = std::string("cannot make a folder: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    const std::string conf = dir_ + "/bus.conf";
    int out = -1;
    std::vector<std::string> lines;
    if (kind == BusKind::Daemon) {
        if (!WriteFile(conf, BusConfig("unix:path=" + dir_ + "/bus.sock"))) {
            error = "cannot write " + conf;
            return false;
        }
        pid_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf,
                      "--print-address=1"},
                     &out, (dir_ + "/daemon.log").c_str());
        // The address is printed once the daemon is listening, so this line also serves as the
        // ready signal. If it does not come within 20 seconds, pid_ stays set and Stop ends the
        // daemon.
        if (pid_ < 0 || !ReadLines(out, 1, 20, lines)) {
            if (out >= 0) close(out);
            error = "dbus-daemon did not start";
            return false;
        }
        close(out);
        address_ = lines[0];
        return true;
    }
    if (!WriteFile(conf, BusConfig(""))) {
        error = "cannot write " + conf;
        return false;
    }
    // The script leaves the bus running in a process tree of its own; as the
    // subreaper of this program, the tree's root becomes our child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The subreaper setting has to be in place before the script exits, or the bus would be handed
    // to another process and could not be reaped here.
    pid_t script = Spawn({"/bin/bash", startBroker, dir_, conf}, &out);
    bool ok = script > 0 && ReadLines(out, 2, 30, lines);
    if (out >= 0) close(out);
    // The script itself is collected here; the bus it leaves behind is tracked through the process
    // id it printed.
    if (script > 0) WaitOrKill(script, 30);
    if (!ok) {
        error = "dbus-broker did not start; see " + dir_ + "/broker.log";
        return false;
    }
    // The script's first line is the root's process id, its second the address. Text that is no
    // number gives 0 and is refused below.
    pid_ = static_cast<pid_t>(std::atoi(lines[0].c_str()));
    address_ = lines[1];
    if (pid_ <= 0) {
        error = "start-broker printed no process id";
        return false;
    }
    // The broker proper starts at the first connection. Once it answers, the
    // tree is complete; its root (unshare) ignores SIGTERM, so the signal
    // handler needs every member.
    if (!WaitForName(address_, "org.freedesktop.DBus", -1, 20, error)) return false;
    for (pid_t p : ProcessTree(pid_)) Remember(p);
    return true;
}

// Does nothing on a second call, so the destructor may follow an explicit Stop. While a bus is
// running it reaps any child of this program that has ended, so wait first for those whose exit
// status is still needed.
void PrivateBus::Stop() {
    if (pid_ > 0) {
        // Listed before the first signal: once a parent dies its children move to another parent,
        // and a later search from the root would miss them.
        std::vector<pid_t> tree = kind_ == BusKind::Broker ? ProcessTree(pid_)
                                                           : std::vector<pid_t>{pid_};
        for (pid_t p : tree) kill(p, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            // Reap what is ours (the root, and any orphan of the tree).
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (pid_t p : tree) any = any || Alive(p);
            if (!any) break;
            // After five seconds the rest is killed outright, with a short pause so that the final
            // reaping finds them ended.
            if (Clock::now() >= until) {
                for (pid_t p : tree)
                    if (Alive(p)) kill(p, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    address_.clear();
}

// Empty before Start and after Stop. For the broker the tree is searched anew at each call, so
// processes that joined later are included.
std::vector<pid_t> PrivateBus::Processes() const {
    if (pid_ <= 0) return {};
    return kind_ == BusKind::Broker ? ProcessTree(pid_) : std::vector<pid_t>{pid_};
}

// A positive owner lets the wait end early when that process dies; -1 turns this off. At least one
// query is made, whatever the value of seconds.
bool WaitForName(const std::string& address, const char* name, pid_t owner, double seconds,
                 std::string& error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes sd-bus register with the bus as a client when it connects; like the address, it has to
    // be set before the start.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        error = std::string("cannot connect to the bus: ") + std::strerror(-r);
        sd_bus_unref(bus);
        return false;
    }
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    bool found = false;
    while (!found) {
        sd_bus_message* reply = nullptr;
        int has = 0;
        r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               name);
        // A failed call counts as "not yet" and is retried until the deadline.
        if (r >= 0 && sd_bus_message_read(reply, "b", &has) >= 0 && has) found = true;
        sd_bus_message_unref(reply);
        if (found) break;
        // Zeroed because waitid also returns 0 when the process is still running; only si_pid then
        // tells the two cases apart.
        siginfo_t info{};
        // Left unreaped, so that the caller's wait still finds it.
        if (owner > 0 && waitid(P_PID, static_cast<id_t>(owner), &info,
                                WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == owner) {
            error = std::string("the owner of ") + name + " ended before taking the name";
            break;
        }
        if (Clock::now() >= until) {
            error = std::string(name) + " did not appear on the bus";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sd_bus_flush_close_unref(bus);
    return found;
}

}  // namespace bench
}  // namespace tarvik
