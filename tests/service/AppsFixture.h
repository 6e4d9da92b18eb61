// SPDX-License-Identifier: MIT
// What the tests of the service's application requests share: a folder tree
// of desktop entries and programs in the environment, the lines the apps
// code logs, and readers of the answers.
#ifndef TARVIK_TESTS_SERVICE_APPS_FIXTURE_H
#define TARVIK_TESTS_SERVICE_APPS_FIXTURE_H

#include "AppRequests.h"
#include "CopyOut.h"
#include "MessageXml.h"
#include "TarvikMessageLib.h"
#include "TestTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik {
namespace test {

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
public:
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        for (const auto& item : saved_) {
            if (item.second.first)
                setenv(item.first.c_str(), item.second.second.c_str(), 1);
            else
                unsetenv(item.first.c_str());
        }
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// The lines the apps code logs, from whichever thread.
class LogLines {
public:
    service::apps::Log Sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    // How many lines contain text.
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Three data folders in precedence order (home, sys1, sys2) and bin/ on
// PATH, with a program varqen-bin.
class AppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("XDG_DATA_HOME", tree.Path("home").c_str());
        std::string dirs = tree.Path("sys1") + ":" + tree.Path("sys2");
        env.Set("XDG_DATA_DIRS", dirs.c_str());
        env.Set("PATH", (tree.Path("bin") + ":/usr/bin:/bin").c_str());
        tree.Write("bin/varqen-bin", "#!/bin/sh\n", 0755);
    }

    // No margin for recent changes: the tests change files and look at
    // once; those that care about the cache make sure the times moved.
    service::AppRequestSettings Settings() {
        service::AppRequestSettings settings;
        settings.scan.recentMargin = std::chrono::nanoseconds(0);
        settings.log = log.Sink();
        return settings;
    }

    TestTree tree;
    ScopedEnv env;
    LogLines log;
};

// A write lease on a file, held by a helper process (a process that forks
// must not hold it: its children would keep it): until it is given up,
// whoever opens the file without O_NONBLOCK waits (up to
// /proc/sys/fs/lease-break-time), as on a file system that does not answer.
class Lease {
public:
    explicit Lease(const std::string& path) {
        int control[2], status[2];
        if (pipe2(control, O_CLOEXEC) != 0) return;
        if (pipe2(status, O_CLOEXEC) != 0) {
            close(control[0]);
            close(control[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGIO, SIG_IGN);  // the break notice
            close(control[1]);
            // Read-only: a writer's descriptor would make an exec of the
            // file that waited for the lease fail with ETXTBSY when it is
            // woken before the descriptor's write access is dropped.
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) _exit(1);
            Tell(status[1], 'L');
            bool broken = false;
            for (;;) {
                pollfd wait = {control[0], POLLIN, 0};
                if (poll(&wait, 1, 5) != 0) _exit(0);  // told to go, or the test is gone
                if (!broken && fcntl(fd, F_GETLEASE) != F_WRLCK) {
                    broken = true;
                    Tell(status[1], 'B');
                }
            }
        }
        close(control[0]);
        close(status[1]);
        control_ = control[1];
        status_ = status[0];
        held_ = pid_ > 0 && Next() == 'L';
    }
    ~Lease() {
        Release();
        if (status_ >= 0) close(status_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    bool Held() const { return held_; }
    // Waits until someone waits for the lease.
    bool WaitBroken() { return held_ && Next() == 'B'; }
    void Release() {
        // A byte, not the end of the pipe: a launched child may hold its
        // write end until its exec.
        if (control_ >= 0) Tell(control_, 'G');
        if (control_ >= 0) close(control_);
        control_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    static void Tell(int fd, char what) {
        ssize_t ignored = write(fd, &what, 1);
        (void)ignored;
    }
    char Next() {
        pollfd wait = {status_, POLLIN, 0};
        char what = 0;
        if (poll(&wait, 1, 30000) == 1 && read(status_, &what, 1) == 1) return what;
        return 0;
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int status_ = -1;
    bool held_ = false;
};

// Puts a FIFO and a regular file in turn at a path, as fast as it can,
// until it is destroyed: each rename lands between some scan's look at the
// folder and its open.
class FifoSwapper {
public:
    FifoSwapper(const TestTree& tree, const std::string& relative, const std::string& text)
        : target_(tree.Path(relative)), fifo_(tree.Path("swap.fifo")), regular_(tree.Write("swap.regular", text)) {
        if (mkfifo(fifo_.c_str(), 0644) != 0) return;
        thread_ = std::thread([this] {
            const std::string next = target_ + ".next";
            for (bool toFifo = true; !done_; toFifo = !toFifo) {
                link(toFifo ? fifo_.c_str() : regular_.c_str(), next.c_str());
                rename(next.c_str(), target_.c_str());
            }
        });
    }
    ~FifoSwapper() { Stop(); }
    FifoSwapper(const FifoSwapper&) = delete;
    FifoSwapper& operator=(const FifoSwapper&) = delete;

    bool Running() const { return thread_.joinable(); }
    // Stops, and leaves the regular file in place.
    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        rename(regular_.c_str(), target_.c_str());
    }

private:
    const std::string target_;
    const std::string fifo_;
    const std::string regular_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// No bus at this address: launches get no scope, and nothing reaches the
// user's own session bus.
constexpr const char* NO_BUS = "unix:path=/nonexistent/tarvik-test-bus";

template <typename Message>
Message Parse(const service::OutgoingEvent& event) {
    Message message;
    message.SetData(event.data.c_str());
    return message;
}

template <typename Message>
std::string Specifier(const Message& message) {
    return brenlo::tarvik::impl::CopyOut(message.GetTargetSpecifierSize(),
                                         [&](char* b) { message.GetTargetSpecifier(b); });
}

inline std::string ErrorCode(const service::OutgoingEvent& event) {
    auto error = Parse<brenlo::tarvik::api::ErrorMessage>(event);
    return brenlo::tarvik::impl::CopyOut(error.GetErrorSize(), [&](char* b) { error.GetError(b); });
}

inline std::string Request(const std::string& specifier, const std::string& more = "") {
    return "<data><targetSpecifier>" + XmlText(specifier) + "</targetSpecifier>" + more +
           "<result>false</result></data>";
}

inline std::string LaunchRequest(const std::string& specifier, const std::string& cmdLine) {
    return Request(specifier, "<cmdLine>" + XmlText(cmdLine) + "</cmdLine><focus>true</focus>");
}

inline bool LaunchResult(const std::vector<service::OutgoingEvent>& out) {
    return !out.empty() && Parse<brenlo::tarvik::api::LaunchAppMessage>(out[0]).GetResult();
}

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SERVICE_APPS_FIXTURE_H
