// A private D-Bus bus and child processes for the integration tests: each
// test owns its bus and ends every process it started.
#ifndef TARVIK_TESTS_INTEGRATION_TEST_BUS_H
#define TARVIK_TESTS_INTEGRATION_TEST_BUS_H

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tarvik {
namespace test {

// Generous bound for anything a test waits for.
constexpr std::chrono::seconds WAIT_LIMIT{60};

class PrivateBus {
public:
    // Starts dbus-daemon, or dbus-broker when TARVIK_TEST_BROKER names the
    // start-broker tool and we run as root. Its activation folder holds
    // the build tree's service manager; without withService the bus knows
    // no service manager and none is started.
    explicit PrivateBus(bool withService = true);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Ok() const { return !address_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& Address() const { return address_; }
    const std::string& Folder() const { return folder_; }
    const char* Kind() const { return broker_ ? "dbus-broker" : "dbus-daemon"; }

    // dbus-broker activates through systemd only, which a private bus has
    // not: there the service manager is started by hand, here and after
    // each KillService.
    bool Activates() const { return !broker_ && withService_; }
    // Starts the build tree's service manager in the foreground and waits
    // until it owns its name.
    bool StartService();

    // Ends the service manager and returns what the sanitizers reported
    // about the service managers of this bus (empty when nothing).
    std::string StopServiceAndCollectReports();

    // The process that owns the service manager's name, or 0.
    pid_t ServicePid() const;
    // Ends the bus itself (and the service manager first).
    void StopBus();

    // Kills the running service manager with the signal and waits until its
    // name is gone; without activation, starts a new one unless restart is
    // false. False when none ran or it did not go.
    bool KillService(int signal, bool restart = true);

private:
    std::string folder_;
    std::string address_;
    std::string error_;
    pid_t busPid_ = 0;
    bool broker_ = false;
    bool withService_ = true;
};

// A child process with its standard input and output on pipes.
class Child {
public:
    // argv[0] is the program's path. The child gets the bus address as its
    // session bus.
    Child(const std::vector<std::string>& argv, const std::string& busAddress);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool Send(const std::string& line);
    // The next line of its output, without the line feed; false at the end
    // of its output or when the deadline passes.
    bool ReadLine(std::string& line,
                  std::chrono::steady_clock::duration limit = WAIT_LIMIT);
    // The first line not taken yet that begins with prefix, reading on when
    // none has; the lines passed over stay for later calls (output of two
    // threads of the child may come in either order). Empty on failure.
    std::string Expect(const std::string& prefix,
                       std::chrono::steady_clock::duration limit = WAIT_LIMIT);
    // Closes its input and waits for its exit; the exit status, or -1 when it
    // had to be killed, or 128 + the signal that ended it.
    int Finish(std::chrono::steady_clock::duration limit = WAIT_LIMIT);
    // Sends the signal and waits for the end it brings.
    void Kill(int signal);
    // Sends the signal and goes on (SIGSTOP, SIGCONT).
    void Signal(int signal);
    // Everything read so far, for failure messages.
    const std::string& Transcript() const { return transcript_; }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::deque<std::string> passed_;
    std::string transcript_;
    bool reaped_ = false;
    int status_ = 0;
};

// The folder of the running test program.
std::string ProgramFolder();

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_INTEGRATION_TEST_BUS_H
