// SPDX-License-Identifier: MIT
#include "Launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

extern char** environ;

namespace tarvik {
namespace service {
namespace apps {

namespace {

// What the children tell the service through the report pipe.
struct Report {
    enum Kind : int { PID = 1, FAILED = 2 };
    int kind;
    int value;
};

// Only async-signal-safe calls in the children: the service has threads.
void Tell(int fd, int kind, int value) {
    Report report{kind, value};
    ssize_t ignored = write(fd, &report, sizeof report);
    (void)ignored;
}

// The shell's status for a command that could not run.
constexpr int EXIT_CANNOT_RUN = 127;
// Without close_range, descriptors up to this many are closed one by one,
// however high the limit: a loop to a limit of millions would stall a
// launch.
constexpr int MAX_CLOSED_BY_HAND = 65536;
// The bus activation's variables, which must not reach a launched program.
constexpr char DBUS_STARTER_PREFIX[] = "DBUS_STARTER_";

[[noreturn]] void FailChild(int fd, int code) {
    Tell(fd, Report::FAILED, code);
    _exit(EXIT_CANNOT_RUN);
}

void CloseRange(int from, int to, int maxFd) {
    if (from > to) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U) == 0) return;
#endif
    for (int fd = from; fd <= to && fd < maxFd; ++fd) close(fd);
}

// Closes every descriptor from 3 on but the two given: a program that waits
// before its exec must not keep the service's bus connection open.
void CloseAllBut(int a, int b, int maxFd) {
    if (a > b) std::swap(a, b);
    CloseRange(3, a - 1, maxFd);
    CloseRange(a + 1, b - 1, maxFd);
    CloseRange(b + 1, INT_MAX, maxFd);
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

Launch::Launch(std::string path, std::vector<std::string> args, std::string workDir)
    : path_(std::move(path)), args_(std::move(args)), workDir_(std::move(workDir)) {}

Launch::~Launch() { CloseAll(); }

void Launch::CloseAll() {
    CloseFd(devNull_);
    for (int* fd : {&report_[0], &report_[1], &go_[0], &go_[1]}) CloseFd(*fd);
}

int Launch::Prepare() {
    if (path_.empty() || path_[0] != '/' || args_.empty()) return ENOENT;
    argv_.clear();
    for (auto& arg : args_) argv_.push_back(&arg[0]);
    argv_.push_back(nullptr);
    // The service's environment, less what D-Bus activation told the
    // service alone: the program was not started by the bus.
    envp_.clear();
    for (char** item = environ; *item; ++item)
        if (std::strncmp(*item, DBUS_STARTER_PREFIX, sizeof DBUS_STARTER_PREFIX - 1) != 0)
            envp_.push_back(*item);
    envp_.push_back(nullptr);
    struct rlimit limit;
    maxFd_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < MAX_CLOSED_BY_HAND
                 ? static_cast<int>(limit.rlim_cur)
                 : MAX_CLOSED_BY_HAND;

    devNull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Both close on exec: end of file on the report pipe means the exec
    // worked.
    if (devNull_ < 0 || pipe2(report_, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) {
        int error = errno;
        CloseAll();
        return error;
    }
    return 0;
}

int Launch::Child() {
    if (devNull_ < 0) return EBADF;
    const char* dir = workDir_.empty() ? nullptr : workDir_.c_str();

    // No signal handler of the service may run in the children.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    pid_t first = fork();
    if (first == 0) {
        close(report_[0]);
        close(go_[1]);
        // A session of its own; the program is no session leader, so it can
        // never take a controlling terminal by accident.
        if (setsid() < 0) FailChild(report_[1], errno);
        pid_t program = fork();
        if (program < 0) FailChild(report_[1], errno);
        if (program > 0) {
            Tell(report_[1], Report::PID, program);
            _exit(0);
        }

        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
        for (int fd = 0; fd < 3; ++fd)
            if (dup2(devNull_, fd) < 0) FailChild(report_[1], errno);
        // Both left are closed on exec.
        CloseAllBut(report_[1], go_[0], maxFd_);
        // Until the service has placed it: end of file, once the service
        // closes its end (or is gone).
        char byte;
        while (read(go_[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (dir && chdir(dir) != 0) FailChild(report_[1], errno);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path_.c_str(), argv_.data(), envp_.data());
        FailChild(report_[1], errno);
    }
    int failure = first < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    CloseFd(report_[1]);
    CloseFd(go_[0]);
    CloseFd(devNull_);
    if (first < 0) return failure;

    // The first child ends as soon as it has forked the program; reaping it
    // leaves no zombie, and whatever it said is in the pipe by then.
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return ECHILD;
    Report report{0, 0};
    ssize_t n;
    do {
        n = read(report_[0], &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof report)) return n < 0 ? errno : ECHILD;
    if (report.kind == Report::FAILED) return report.value ? report.value : EIO;
    if (report.kind != Report::PID || report.value <= 0) return EIO;
    pid_ = report.value;
    return 0;
}

int Launch::Reap(std::chrono::milliseconds limit, int cancelFd) {
    if (pid_ <= 0 || report_[0] < 0) return ECHILD;
    CloseFd(go_[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd fds[2] = {{report_[0], POLLIN, 0}, {cancelFd, POLLIN, 0}};
        int r = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (cancelFd >= 0 && fds[1].revents) return ECANCELED;
        if (!fds[0].revents) continue;
        Report report{0, 0};
        ssize_t n = read(report_[0], &report, sizeof report);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        if (n == static_cast<ssize_t>(sizeof report) && report.kind == Report::FAILED)
            return report.value ? report.value : EIO;
        return n < 0 ? errno : EIO;
    }
}

int LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir, std::chrono::milliseconds limit, int cancelFd) {
    Launch launch(path, args, workDir);
    int error = launch.Prepare();
    if (!error) error = launch.Child();
    if (!error) error = launch.Reap(limit, cancelFd);
    return error;
}

}  // namespace apps
}  // namespace service
}  // namespace tarvik
