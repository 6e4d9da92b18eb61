// SPDX-License-Identifier: MIT
// Starting a program detached from the service, without a shell, in three
// steps: prepare (everything the child needs, made while allocating is
// still allowed), child (the fork; the program waits before its exec so that
// the service may first move it into a scope of its own), and reap (let it
// run and learn whether its exec worked).
#ifndef TARVIK_SERVICE_LAUNCH_H
#define TARVIK_SERVICE_LAUNCH_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvik {
namespace service {
namespace apps {

// One program to start: path is absolute, args[0] is its name.
class Launch {
public:
    Launch(std::string path, std::vector<std::string> args, std::string workDir);
    ~Launch();
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // Makes the argument and environment arrays, /dev/null and the pipes.
    // 0, or the errno of what failed.
    int Prepare();

    // Forks the program in a session of its own, with standard streams on
    // /dev/null, in the working folder when there is one, with default
    // signal handling and no inherited file descriptors besides 0 to 2, and
    // the service's environment without the DBUS_STARTER_ variables of bus
    // activation. The service does not keep it as a child. The program waits
    // for Reap before its exec. 0, or the errno of what failed; Pid() is the
    // program's process id after success.
    int Child();
    pid_t Pid() const { return pid_; }

    // Lets the program go on to its exec and waits until the exec worked or
    // failed, at most limit, and never past the moment cancelFd (when not
    // -1) becomes readable. 0 when it runs, else the errno of the step that
    // failed (ETIMEDOUT, ECANCELED when the wait was cut short).
    int Reap(std::chrono::milliseconds limit, int cancelFd);

private:
    void CloseAll();

    std::string path_;
    std::vector<std::string> args_;
    std::string workDir_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    int maxFd_ = 0;
    int devNull_ = -1;
    int report_[2] = {-1, -1};  // child to service: the program's pid, or an errno
    int go_[2] = {-1, -1};      // service to program: end of file means go on
    pid_t pid_ = 0;
};

// Prepare, Child and Reap in one, for a program that needs no scope; the
// errno of what failed, or 0.
int LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                   const std::string& workDir,
                   std::chrono::milliseconds limit = std::chrono::seconds(10), int cancelFd = -1);

}  // namespace apps
}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_LAUNCH_H
