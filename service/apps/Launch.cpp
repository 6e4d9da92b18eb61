#include "Launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace tarvik {
namespace service {
namespace apps {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Only async-signal-safe calls from here on: the service may have threads.
void ReportAndExit(int fd, int code) {
    ssize_t ignored = write(fd, &code, sizeof code);
    (void)ignored;
    _exit(127);
}

void MarkAllCloseOnExec(int maxFd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

bool LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                    const std::string& workDir, int* error) {
    int failure = 0;
    if (path.empty() || path[0] != '/' || args.empty()) {
        if (error) *error = ENOENT;
        return false;
    }

    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const char* dir = workDir.empty() ? nullptr : workDir.c_str();
    // The service's environment, less what D-Bus activation told the
    // service alone: the program was not started by the bus.
    std::vector<char*> envp;
    for (char** item = environ; *item; ++item)
        if (std::strncmp(*item, "DBUS_STARTER_", 13) != 0) envp.push_back(*item);
    envp.push_back(nullptr);
    struct rlimit limit;
    int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                    ? static_cast<int>(limit.rlim_cur)
                    : 65536;

    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        if (error) *error = errno;
        return false;
    }
    // Closed on exec: end of file on the read side means the exec worked.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        close(devNull);
        return false;
    }

    // No signal handler of the service may run in the children.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // A session of its own; the grandchild is no session leader, so it
        // can never take a controlling terminal by accident.
        if (setsid() < 0) ReportAndExit(pipeFds[1], errno);
        pid_t grandchild = fork();
        if (grandchild < 0) ReportAndExit(pipeFds[1], errno);
        if (grandchild > 0) _exit(0);

        struct sigaction defaults = {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
        for (int fd = 0; fd < 3; ++fd)
            if (dup2(devNull, fd) < 0) ReportAndExit(pipeFds[1], errno);
        if (dir && chdir(dir) != 0) ReportAndExit(pipeFds[1], errno);
        MarkAllCloseOnExec(maxFd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path.c_str(), argv.data(), envp.data());
        ReportAndExit(pipeFds[1], errno);
    }
    if (child < 0) failure = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(pipeFds[1]);
    close(devNull);

    if (child > 0) {
        // The first child ends at once; reaping it leaves no zombie.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int code = 0;
        ssize_t n;
        do {
            n = read(pipeFds[0], &code, sizeof code);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof code))
            failure = code ? code : EIO;
        else if (n != 0)
            failure = n < 0 ? errno : EIO;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failure = ECHILD;
    }
    close(pipeFds[0]);
    if (error) *error = failure;
    return failure == 0;
}

}  // namespace apps
}  // namespace service
}  // namespace tarvik
