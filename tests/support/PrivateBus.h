// SPDX-License-Identifier: MIT
// A private D-Bus bus of a test, with the build tree's service manager:
// each test owns its bus and ends every process it started. The one bus
// configuration of the tests.
#ifndef TARVIK_TESTS_SUPPORT_PRIVATE_BUS_H
#define TARVIK_TESTS_SUPPORT_PRIVATE_BUS_H

#include "Child.h"

#include <sys/types.h>

#include <map>
#include <string>

namespace tarvik {
namespace test {

class PrivateBus {
public:
    struct Options {
        // Without a service the bus knows no service manager and none is
        // started.
        bool withService = true;
        // Started by hand, in the test's environment with these changes,
        // instead of by bus activation, when not empty.
        std::map<std::string, std::string> serviceEnvironment;
    };

    // Starts dbus-daemon, or dbus-broker when TARVIK_TEST_BROKER names the
    // start-broker tool and we run as root. Its activation folder holds
    // the build tree's service manager. The bus's folder is the test
    // process's XDG_RUNTIME_DIR while the bus lives, so that the launchers'
    // sockets and the service's saved directory stay in it.
    explicit PrivateBus(bool withService = true);
    explicit PrivateBus(const Options& options);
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
    // each KillService; so is one with an environment of its own.
    bool Activates() const { return !broker_ && options_.withService && options_.serviceEnvironment.empty(); }
    // Starts the build tree's service manager in the foreground and waits
    // until it owns its name.
    bool StartService();

    // Ends the service manager with SIGTERM: the exit status of one this
    // bus started by hand (0 for a clean end, also when it had ended
    // before), 0 for an activated one that went, -1 when none ran or it did
    // not go.
    int StopService();
    // What the sanitizers reported about the service managers of this bus
    // (empty when nothing).
    std::string SanitizerReports() const;
    // Both: ends the service manager and returns the reports.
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
    // Alive, and reaping it when it has gone: the status of the service
    // manager started by hand is kept.
    bool ServiceAlive(pid_t pid);

    Options options_;
    std::string folder_;
    std::string address_;
    std::string error_;
    pid_t busPid_ = 0;
    bool broker_ = false;
    pid_t handPid_ = 0;    // the service manager this bus started by hand
    int handStatus_ = -1;  // its exit status once reaped
    bool hadRuntimeDir_ = false;
    std::string oldRuntimeDir_;
};

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_PRIVATE_BUS_H
