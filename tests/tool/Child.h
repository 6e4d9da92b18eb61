// A child process for the tests: its output captured, its life bounded.
#ifndef TARVIK_TESTS_TOOL_CHILD_H
#define TARVIK_TESTS_TOOL_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Starts a program with its standard output and error on pipes, and hands back what it wrote and
// how it ended. The constructor spawns it; Wait reads both pipes through Drain until they close,
// then Reap puts the status into the shared outcome. WaitForLine reads into the same outcome, so a
// test can wait for a first line and still get it from Wait. The destructor kills and reaps a
// child that is still running.
extern char** environ;

namespace tarvik {
namespace testing {

struct Outcome {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// The test's environment with some variables changed (an empty value
// removes the variable).
inline std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** item = environ; *item; ++item) {
        std::string entry = *item;
        std::string name = entry.substr(0, entry.find('='));
        // Inherited entries with a changed name are left out here, so the value added below has no
        // older one beside it.
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& change : changes)
        if (!change.second.empty()) env.push_back(change.first + "=" + change.second);
    return env;
}

class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& stdinPath = "/dev/null") {
        int out[2], err[2];
        // Close-on-exec keeps these pipe ends out of the child; the copies that the dup2 actions
        // make on 1 and 2 do not carry the flag.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args, envp;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
        // The program is taken as a path, without a search of PATH, and an error comes back as the
        // return value rather than in errno.
        int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The child must hold the last write ends: with these still open here, the pipes would
        // never report their end and Wait would run to its limit.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (r != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap();
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Collects the output until the child closes it and ends; killed when
    // the limit passes.
    Outcome Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        bool killed = false;
        while (out_ >= 0 || err_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // A descendant may hold the pipes; give up on them then.
                if (killed) break;
                // At the first limit the child is killed, and the pipes get five more seconds to
                // deliver what is left in them.
                kill(pid_, SIGKILL);
                killed = true;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                continue;
            }
            // A closed pipe has the handle -1, which poll skips without setting events, so the
            // other one can still be read.
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            Drain(fds[0], out_, outcome_.out);
            Drain(fds[1], err_, outcome_.err);
        }
        Reap();
        return outcome_;
    }

    // Reads standard output until it holds a line feed; what was read
    // stays part of the outcome. False at the limit or at the end of output.
    bool WaitForLine(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (outcome_.out.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            Drain(fd, out_, outcome_.out);
        }
        return true;
    }

private:
    static void Drain(const pollfd& fd, int& handle, std::string& text) {
        // A hang-up is read as well, since data can still be in the pipe; only a read of 0 bytes
        // marks its end.
        if (handle < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[65536];
        ssize_t n = read(handle, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(handle);
            handle = -1;
        }
    }

    void Reap() {
        if (pid_ <= 0) return;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // SIGKILL, which is 9, gives 137. Clearing the pid afterwards keeps Signal and the
        // destructor from sending to a number the system may have reused.
        outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Outcome outcome_;
};

}  // namespace testing
}  // namespace tarvik

#endif  // TARVIK_TESTS_TOOL_CHILD_H
