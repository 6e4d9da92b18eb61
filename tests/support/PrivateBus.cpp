// SPDX-License-Identifier: MIT
#include "PrivateBus.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Reaps the process when it is ours (the test is the subreaper of all it
// starts); a zombie counts as gone. status, when given, receives the exit
// status of a process reaped here.
bool Alive(pid_t pid, int* status = nullptr) {
    if (pid <= 0) return false;
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid && status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string text = ProcStat(pid);
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Parent of each process, from /proc.
pid_t ParentOf(pid_t pid) {
    std::string text = ProcStat(pid);
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

std::vector<pid_t> Descendants(pid_t root) {
    std::vector<pid_t> all;
    DIR* proc = opendir("/proc");
    if (!proc) return all;
    std::vector<std::pair<pid_t, pid_t>> table;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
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
    while (Alive(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Alive(pid)) kill(pid, SIGKILL);
}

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

// The sanitizer settings that send the reports of the service managers
// (started by the bus, out of our sight) to files in the bus's folder.
std::map<std::string, std::string> SanitizerEnvironment(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* now = std::getenv(name);
        out[name] = (now && *now ? std::string(now) + ":" : "") + "log_path=" + folder + "/sanitizer";
    }
    return out;
}

// The same as shell assignments, for the command that starts the bus.
std::string SanitizerAssignments(const std::string& folder) {
    std::string out;
    for (const auto& setting : SanitizerEnvironment(folder)) out += setting.first + "='" + setting.second + "' ";
    return out;
}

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

PrivateBus::PrivateBus(bool withService) : PrivateBus(Options{withService, {}}) {}

PrivateBus::PrivateBus(const Options& options) : options_(options) {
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
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
        hadRuntimeDir_ = true;
        oldRuntimeDir_ = old;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Orphans of the bus (the forked daemon, the services it starts) become
    // our children, so that they can be reaped and waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char* broker = std::getenv("TARVIK_TEST_BROKER");
    broker_ = broker && *broker && geteuid() == 0;

    std::string conf = folder_ + "/bus.conf";
    // A service started by hand has an environment of its own, which an
    // activated one would not get.
    std::ofstream(conf) << Config(broker_ ? "" : "  <listen>unix:path=" + folder_ + "/bus.sock</listen>\n",
                                  options_.withService && options_.serviceEnvironment.empty());
    std::string out;
    if (broker_) {
        // start-broker prints the root PID, then the address.
        out = ReadCommand(std::string("'") + broker + "' '" + folder_ + "' '" + conf + "'", 2);
        std::istringstream lines(out);
        lines >> busPid_ >> address_;
    } else {
        out = ReadCommand(SanitizerAssignments(folder_) + " dbus-daemon --config-file='" + conf +
                              "' --fork --print-address=1 --print-pid=1",
                          2);
        std::istringstream lines(out);
        lines >> address_ >> busPid_;
    }
    if (address_.empty() || busPid_ <= 0) {
        error_ = std::string("cannot start ") + Kind() + ": '" + out + "'";
        address_.clear();
        return;
    }
    if (options_.withService && !Activates() && !StartService()) {
        error_ = "cannot start the service manager";
        address_.clear();
    }
}

bool PrivateBus::StartService() {
    std::map<std::string, std::string> changes = options_.serviceEnvironment;
    for (const auto& setting : SanitizerEnvironment(folder_)) changes[setting.first] = setting.second;
    const std::vector<std::string> env = Environment(changes);
    std::vector<char*> envp;
    for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
    std::string binary = TARVIK_SERVICE_BINARY, flag = "--address";
    char* argv[] = {&binary[0], &flag[0], &address_[0], nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
    handPid_ = pid;
    handStatus_ = -1;
    auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        if (ServicePid() == pid) return true;
        if (!ServiceAlive(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool PrivateBus::ServiceAlive(pid_t pid) { return Alive(pid, pid == handPid_ ? &handStatus_ : nullptr); }

void PrivateBus::StopBus() {
    KillService(SIGTERM, false);
    if (busPid_ > 0) {
        std::vector<pid_t> tree = Descendants(busPid_);
        for (pid_t pid : tree) EndProcess(pid);
        EndProcess(busPid_);
        busPid_ = 0;
    }
}

PrivateBus::~PrivateBus() {
    StopBus();
    if (hadRuntimeDir_)
        setenv("XDG_RUNTIME_DIR", oldRuntimeDir_.c_str(), 1);
    else if (!folder_.empty())
        unsetenv("XDG_RUNTIME_DIR");
    if (!folder_.empty()) {
        std::string command = "rm -rf '" + folder_ + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", folder_.c_str());
    }
}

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
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r < 0 ? 0 : static_cast<pid_t>(pid);
}

int PrivateBus::StopService() {
    const bool went = KillService(SIGTERM, false);
    if (handPid_ <= 0) return went ? 0 : -1;
    // One started by hand: its own status, also when it had ended before.
    ServiceAlive(handPid_);
    const int status = handStatus_;
    handPid_ = 0;
    handStatus_ = -1;
    return status;
}

std::string PrivateBus::SanitizerReports() const {
    std::string reports;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return reports;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "sanitizer", 9) != 0) continue;
        std::ifstream file(folder_ + "/" + entry->d_name);
        reports += std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    closedir(dir);
    return reports;
}

std::string PrivateBus::StopServiceAndCollectReports() {
    StopService();
    return SanitizerReports();
}

bool PrivateBus::KillService(int signal, bool restart) {
    pid_t pid = ServicePid();
    if (pid <= 0) return false;
    kill(pid, signal);
    auto deadline = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < deadline) {
        // A launcher may have had the bus start a new one already.
        pid_t now = ServicePid();
        if (!ServiceAlive(pid) && now != pid) return Activates() || !restart || now != 0 || StartService();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace test
}  // namespace tarvik
