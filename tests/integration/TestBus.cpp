/*
 * Gives integration tests a message bus of their own and child programs to run on it. PrivateBus
 * writes a configuration into a temporary folder, starts the bus through the shell and, where
 * needed, the service manager. Asking the bus who owns the service name is the basis for starting,
 * killing and restarting the service. Child runs a program with its input and output on pipes and
 * reads lines against a deadline. The test process becomes a subreaper before the bus starts, so
 * orphans can be reaped here. Shutdown goes from service to bus to folder.
 */
#include "TestBus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvik {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

const char* const SERVICE_NAME = "com.brenlo.Tarvik.ServiceManager4";

// /proc/<pid>/stat, or empty once the process is gone. A process reaped
// between open and read makes read() fail with ESRCH, which an ifstream
// would turn into an exception.
std::string ProcStat(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    // A failed read gives the same empty text as a failed open, so callers see one answer for a
    // process that is gone.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Reaps the process when it is ours (the test is the subreaper of all it
// starts); a zombie counts as gone.
bool Alive(pid_t pid) {
    // For kill, zero and negative values address whole process groups, so they are turned away
    // first.
    if (pid <= 0) return false;
    waitpid(pid, nullptr, WNOHANG);
    // Signal 0 only tests for existence; EPERM means that the process exists but may not be
    // signalled by us.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string text = ProcStat(pid);
    // The command name stands in parentheses and may itself contain ')', so the search runs from
    // the end. In "42 (a) b) S 1" the state S is two places after the last one.
    size_t close = text.rfind(')');
    // Without a readable state the answer of kill stands and the process counts as alive.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Parent of each process, from /proc.
pid_t ParentOf(pid_t pid) {
    std::string text = ProcStat(pid);
    size_t close = text.rfind(')');
    // Zero matches no PID in the walk of Descendants, so a process that has just gone drops out
    // there.
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Takes one snapshot of all processes with their parents and walks it from the root, which is not
// part of the result. With parents 20->10 and 30->20, root 10 yields 20 first, and 20 then yields
// 30.
std::vector<pid_t> Descendants(pid_t root) {
    std::vector<pid_t> all;
    DIR* proc = opendir("/proc");
    if (!proc) return all;
    std::vector<std::pair<pid_t, pid_t>> table;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // A name of digits is consumed up to its terminating zero; "self" or ".." leaves a rest
        // and is skipped.
        if (*end || pid <= 0) continue;
        table.emplace_back(static_cast<pid_t>(pid), ParentOf(static_cast<pid_t>(pid)));
    }
    closedir(proc);
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& row : table)
            if (row.second == p) {
                all.push_back(row.first);
                frontier.push_back(row.first);
            }
    }
    return all;
}

// Ends a process that is not our child: TERM, then KILL after a while.
void EndProcess(pid_t pid) {
    if (!Alive(pid)) return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Alive also reaps, so a process that has become our zombie ends this wait at once.
    while (Alive(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Alive(pid)) kill(pid, SIGKILL);
}

// Reads a given number of lines and not up to end of file, because a daemon started by the command
// may keep the pipe open. A line longer than 4095 characters counts as more than one.
std::string ReadCommand(const std::string& command, int lines) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::string();
    std::string out;
    char line[4096];
    for (int i = 0; i < lines && std::fgets(line, sizeof line, pipe); ++i) out += line;
    pclose(pipe);
    return out;
}

std::string Config(const std::string& listen, bool withService) {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <keep_umask/>\n";
    config += listen;
    config +=
        "  <auth>EXTERNAL</auth>\n";
    // The literals are joined at compile time, so TARVIK_SERVICE_ACTIVATION_DIR must be a string
    // literal. This folder is what lets the bus start the service on demand.
    if (withService) config += "  <servicedir>" TARVIK_SERVICE_ACTIVATION_DIR "</servicedir>\n";
    config +=
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
        "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
        "  <limit name=\"max_message_size\">1000000000</limit>\n"
        "  <limit name=\"max_incoming_unix_fds\">250000000</limit>\n"
        "  <limit name=\"max_outgoing_unix_fds\">250000000</limit>\n"
        "  <limit name=\"service_start_timeout\">120000</limit>\n"
        "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
        "</busconfig>\n";
    return config;
}

// Shell assignments that send the sanitizer reports of the service managers
// (started by the bus, out of our sight) to files in the bus's folder.
std::string SanitizerEnvironment(const std::string& folder) {
    std::string out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* now = std::getenv(name);
        // Options already set are kept in front: a value of "x=1" becomes
        // "x=1:log_path=<folder>/sanitizer". The closing blank separates the assignment from the
        // next one or from the command.
        out += std::string(name) + "='" + (now && *now ? std::string(now) + ":" : "") +
               "log_path=" + folder + "/sanitizer' ";
    }
    return out;
}

// Returns a reference the caller must release, or null. The address and the bus-client mark must
// be set before the start; the mark makes the connection greet the bus, which a bus demands before
// other calls.
sd_bus* Connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace

std::string ProgramFolder() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink adds no terminating zero, so the text is cut by the returned length.
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/'));
}

PrivateBus::PrivateBus(bool withService) : withService_(withService) {
    // mkdtemp writes the final name over the X characters, hence a writable array.
    char folder[] = "/tmp/tarvik-itest-XXXXXX";
    if (!mkdtemp(folder)) {
        error_ = "cannot make a folder";
        return;
    }
    folder_ = folder;
    // The launchers' sockets and the service's saved directory of this bus
    // stay in its folder: every process of the test is started from here.
    std::string runtime = folder_ + "/run";
    mkdir(runtime.c_str(), 0700);
    // Changes the test's own environment, so it must come before the processes that are to inherit
    // it.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Orphans of the bus (the forked daemon, the services it starts) become
    // our children, so that they can be reaped and waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char* broker = std::getenv("TARVIK_TEST_BROKER");
    // A broker path alone is not enough: without root rights the constructor falls back to
    // dbus-daemon.
    broker_ = broker && *broker && geteuid() == 0;

    std::string conf = folder_ + "/bus.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // bus reads it.
    std::ofstream(conf) << Config(broker_ ? "" : "  <listen>unix:path=" + folder_ + "/bus.sock</listen>\n",
                                  withService);
    std::string out;
    if (broker_) {
        // start-broker prints the root PID, then the address.
        out = ReadCommand(std::string("'") + broker + "' '" + folder_ + "' '" + conf + "'", 2);
        std::istringstream lines(out);
        lines >> busPid_ >> address_;
    } else {
        out = ReadCommand(SanitizerEnvironment(folder_) + " dbus-daemon --config-file='" + conf +
                              "' --fork --print-address=1 --print-pid=1",
                          2);
        std::istringstream lines(out);
        // Here the address comes first and the PID second, the reverse of the broker.
        lines >> address_ >> busPid_;
    }
    if (address_.empty() || busPid_ <= 0) {
        error_ = std::string("cannot start ") + Kind() + ": '" + out + "'";
        // An empty address marks the bus as unusable, and ServicePid then answers 0 without
        // connecting.
        address_.clear();
        return;
    }
    if (withService_ && !Activates() && !StartService()) {
        error_ = "cannot start the service manager";
        address_.clear();
    }
}

bool PrivateBus::StartService() {
    // exec replaces the shell, so the service keeps the PID that fork returned. The comparison
    // with ServicePid below depends on that.
    const std::string command = SanitizerEnvironment(folder_) + " exec '" TARVIK_SERVICE_BINARY
                                "' --address '" + address_ + "'";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // _exit skips the exit handlers and the unflushed output that the fork copied from the
        // test.
        _exit(127);
    }
    if (pid < 0) return false;
    auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        // Ready means that the new process owns the service name, not merely that it runs.
        if (ServicePid() == pid) return true;
        if (!Alive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void PrivateBus::StopBus() {
    // The service goes first, while the bus can still tell its PID; false keeps it from being
    // started again.
    KillService(SIGTERM, false);
    if (busPid_ > 0) {
        // Listed before the bus ends, because its children then get a new parent and can no longer
        // be found from its PID.
        std::vector<pid_t> tree = Descendants(busPid_);
        for (pid_t pid : tree) EndProcess(pid);
        EndProcess(busPid_);
        busPid_ = 0;
    }
}

PrivateBus::~PrivateBus() {
    StopBus();
    // The folder name is empty when mkdtemp failed, and there is then nothing to remove.
    if (!folder_.empty()) {
        std::string command = "rm -rf '" + folder_ + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", folder_.c_str());
    }
}

// Opens a fresh connection for each question. Zero covers a missing owner, an unreachable bus and
// an unreadable reply alike. The question goes to the bus itself, so asking does not activate the
// service.
pid_t PrivateBus::ServicePid() const {
    if (address_.empty()) return 0;
    sd_bus* bus = Connect(address_);
    if (!bus) return 0;
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr,
                               &reply, "s", SERVICE_NAME);
    if (r >= 0 && sd_bus_message_read(reply, "u", &pid) < 0) pid = 0;
    // Unref accepts null, so a call without a reply needs no branch of its own.
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r < 0 ? 0 : static_cast<pid_t>(pid);
}

std::string PrivateBus::StopServiceAndCollectReports() {
    // The service has to end first, since sanitizers may write reports, such as those on leaks,
    // only at exit.
    KillService(SIGTERM, false);
    std::string reports;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return reports;
    while (dirent* entry = readdir(dir)) {
        // Compares the nine characters of "sanitizer", the start of the log_path name; the
        // sanitizers append the PID to it.
        if (std::strncmp(entry->d_name, "sanitizer", 9) != 0) continue;
        std::ifstream file(folder_ + "/" + entry->d_name);
        reports += std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    closedir(dir);
    return reports;
}

bool PrivateBus::KillService(int signal, bool restart) {
    pid_t pid = ServicePid();
    if (pid <= 0) return false;
    kill(pid, signal);
    auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        // A launcher may have had the bus start a new one already.
        pid_t now = ServicePid();
        // The old process must be dead and its name free or with another PID. That is enough if
        // the bus activates the service, no restart is wanted or a successor is there already;
        // otherwise StartService decides.
        if (!Alive(pid) && now != pid) return Activates() || !restart || now != 0 || StartService();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Child::Child(const std::vector<std::string>& argv, const std::string& busAddress) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of other programs. The copies that dup2 makes at 0 and 1
    // lack the flag and survive execv.
    if (pipe2(in, O_CLOEXEC) < 0) return;
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        // A bus sets these for programs it starts; inherited, they could lead the child to a bus
        // other than busAddress.
        unsetenv("DBUS_STARTER_ADDRESS");
        unsetenv("DBUS_STARTER_BUS_TYPE");
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading out[0] would never report the end of the
    // output.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) {
        pid_ = 0;
        // After a failed fork this keeps Signal, Kill and Finish from acting on PID 0, which for
        // kill means our own process group.
        reaped_ = true;
    }
}

Child::~Child() {
    if (in_ >= 0) close(in_);
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // Waiting after the kill leaves no zombie. reaped_ guards against signalling a PID that
        // the system may have given away again.
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool Child::Send(const std::string& line) {
    if (in_ < 0) return false;
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from the bytes already
        // written.
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Child::ReadLine(std::string& line, Clock::duration limit) {
    // Lines that Expect stepped over come first, in their old order; they are already in the
    // transcript.
    if (!passed_.empty()) {
        line = passed_.front();
        passed_.pop_front();
        return true;
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
        size_t feed = buffer_.find('\n');
        if (feed != std::string::npos) {
            // From "ab\ncd" the caller gets "ab", and "cd" waits in buffer_ for its line feed.
            line = buffer_.substr(0, feed);
            buffer_.erase(0, feed + 1);
            transcript_ += line + "\n";
            return true;
        }
        if (out_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts off fractions, so less than one millisecond left counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(out_);
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// Returns the first line with the prefix, or an empty string at the deadline or end of output.
// Other lines are kept for later: with A passed over before and B, C arriving, waiting for C
// returns it and leaves A, B.
std::string Child::Expect(const std::string& prefix, Clock::duration limit) {
    auto starts = [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; };
    for (auto it = passed_.begin(); it != passed_.end(); ++it)
        if (starts(*it)) {
            std::string line = *it;
            passed_.erase(it);
            return line;
        }
    std::deque<std::string> older;
    // passed_ must be empty during the loop, or ReadLine would hand the same old lines back
    // instead of reading new ones.
    older.swap(passed_);
    auto deadline = Clock::now() + limit;
    std::string line;
    std::string found;
    while (Clock::now() < deadline && ReadLine(line, deadline - Clock::now())) {
        if (starts(line)) {
            found = line;
            break;
        }
        older.push_back(line);
    }
    passed_.swap(older);
    return found;
}

int Child::Finish(Clock::duration limit) {
    if (in_ >= 0) {
        // End of input is the sign for a program that reads its standard input to finish.
        close(in_);
        in_ = -1;
    }
    if (reaped_) return status_;
    auto deadline = Clock::now() + limit;
    int raw = 0;
    for (;;) {
        // Keep draining its output so that it never blocks on a full pipe.
        std::string ignored;
        // The short limit also paces the loop; once the output is closed, the sleep below takes
        // over.
        if (out_ >= 0) ReadLine(ignored, std::chrono::milliseconds(10));
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            reaped_ = true;
            // A program that had to be killed at the deadline reports -1, apart from the 137 that
            // SIGKILL gives in the formula below.
            status_ = -1;
            return status_;
        }
        if (out_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    // Exit code 3 stays 3, and death by signal 15 becomes 143, as a shell reports it.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

void Child::Signal(int signal) {
    if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

// Waits without a limit, so the signal must be one that ends the process. The output pipe stays
// open, and lines already written can still be read.
void Child::Kill(int signal) {
    if (reaped_ || pid_ <= 0) return;
    kill(pid_, signal);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    reaped_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace test
}  // namespace tarvik
