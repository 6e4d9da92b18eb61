// SPDX-License-Identifier: MIT
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// Runs a program on pipes and turns its output into lines and its end into an exit status. Pump
// moves what arrives into outcome_; ReadLine cuts lines from there at the offset taken_, and
// Expect puts the lines it skips into passed_, which ReadLine serves first. Reap collects the
// child and sets reaped_, after which no signal is sent, since the system may reuse the pid. Wait
// closes the input, alternates Reap and Pump until the end or the limit, then drains the pipes.
extern char** environ;

namespace tarvik {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// How often a child that has closed its output is looked at until it ends.
constexpr auto REAP_POLL = std::chrono::milliseconds(1);
// The longest one wait for output lasts while the child may end meanwhile.
constexpr auto OUTPUT_POLL = std::chrono::milliseconds(10);
// After its end, how long what is left in its pipes is read: a descendant
// that goes on writing to them is not followed.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(1);

// A passed deadline gives 0, because poll takes a negative timeout as no limit; the cap keeps a
// distant deadline within int.
int MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The -1 makes a second call harmless and marks the stream as closed for the other methods; poll
// skips negative descriptors.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> env;
    for (char** item = environ; *item; ++item) {
        std::string entry = *item;
        // "PATH=/bin" is looked up as "PATH". Changed variables are dropped here and appended
        // below, so the old value does not stand beside the new one.
        if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& change : changes)
        if (!change.second.empty()) env.push_back(change.first + "=" + change.second);
    return env;
}

std::vector<std::string> BusEnvironment(const std::string& address, std::map<std::string, std::string> changes) {
    changes["DBUS_SESSION_BUS_ADDRESS"] = address;
    changes["DBUS_STARTER_ADDRESS"] = "";
    changes["DBUS_STARTER_BUS_TYPE"] = "";
    return Environment(changes);
}

std::string ProgramFolder() {
    char path[4096];
    // readlink adds no terminating NUL, so the text is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/'));
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const ChildStreams& streams) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and miss its end. The copies made by dup2 lack the flag and survive. After a
    // failure the remaining pairs stay -1.
    bool piped = (streams.input.empty() ? pipe2(in, O_CLOEXEC) == 0 : true) && pipe2(out, O_CLOEXEC) == 0 &&
                 (streams.captureErrors ? pipe2(err, O_CLOEXEC) == 0 : true);
    int r = EMFILE;
    if (piped) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (streams.input.empty())
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (streams.captureErrors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // These arrays point into the strings of argv and env, which must stay unchanged until
        // posix_spawn returns.
        std::vector<char*> args, envp;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
        envp.push_back(nullptr);
        r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    // While the parent held a write end, reading the output would not reach its end after the
    // child is gone.
    for (int* fd : {&in[0], &out[1], &err[1]}) CloseFd(*fd);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (r != 0) {
        // As a shell says of a program it cannot run.
        pid_ = -1;
        // Keeps the destructor, Signal and Kill from passing pid -1 to kill, which would address
        // every process it may signal. Wait then returns this outcome.
        reaped_ = true;
        outcome_.status = 127;
        outcome_.err = "cannot start " + (argv.empty() ? std::string("nothing") : argv[0]) + ": " +
                       std::strerror(r);
        CloseFd(in_);
    }
}

Child::~Child() {
    CloseFd(in_);
    if (!reaped_) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseFd(out_);
    CloseFd(err_);
}

bool Child::Send(const std::string& line) {
    if (in_ < 0) return false;
    std::string text = line + "\n";
    size_t done = 0;
    // A write to a pipe may take just part of the text, or be interrupted by a signal.
    while (done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Child::Pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    int r = poll(fds, 2, MillisecondsUntil(deadline));
    // A timeout or an interrupted poll also counts as true, so callers check their own deadline.
    if (r <= 0) return true;
    std::string* texts[2] = {&outcome_.out, &outcome_.err};
    int* handles[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up is read too: data may still be waiting, and the read of 0 bytes that follows
        // it closes the handle.
        if (*handles[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[65536];
        ssize_t n = read(*handles[i], chunk, sizeof chunk);
        if (n > 0)
            texts[i]->append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            CloseFd(*handles[i]);
    }
    return true;
}

bool Child::ReadLine(std::string& line, Clock::duration limit) {
    if (!passed_.empty()) {
        line = passed_.front();
        passed_.pop_front();
        return true;
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
        // With "ab\ncd\n" and taken_ 0, the feed at 2 gives "ab" and taken_ 3; the next, at 5,
        // gives "cd" and taken_ 6. A last line without a feed is not returned.
        size_t feed = outcome_.out.find('\n', taken_);
        if (feed != std::string::npos) {
            line = outcome_.out.substr(taken_, feed - taken_);
            taken_ = feed + 1;
            return true;
        }
        if (out_ < 0 || Clock::now() >= deadline) return false;
        Pump(deadline);
    }
}

std::string Child::Expect(const std::string& prefix, Clock::duration limit) {
    auto starts = [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; };
    for (auto it = passed_.begin(); it != passed_.end(); ++it)
        if (starts(*it)) {
            std::string line = *it;
            passed_.erase(it);
            return line;
        }
    std::deque<std::string> older;
    // With passed_ empty, ReadLine reads new output instead of returning the lines just rejected.
    // Swapping back keeps old and newly skipped lines in order.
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

bool Child::Reap(bool wait) {
    if (reaped_) return true;
    int raw = 0;
    pid_t r;
    while ((r = waitpid(pid_, &raw, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (r != pid_) return false;
    reaped_ = true;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    outcome_.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

Outcome Child::Wait(Clock::duration limit) {
    CloseFd(in_);
    auto deadline = Clock::now() + limit;
    while (!Reap(false)) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            Reap(true);
            // Replaces the 137 that Reap has just stored, so that the limit can be told from
            // another kill.
            outcome_.status = -1;
            break;
        }
        // Its output is read meanwhile, so that it never blocks on a full pipe.
        if (out_ >= 0 || err_ >= 0)
            Pump(std::min(deadline, Clock::now() + OUTPUT_POLL));
        else
            std::this_thread::sleep_for(REAP_POLL);
    }
    // What it wrote before its end is still in the pipes; a descendant that
    // holds them open is not waited for.
    const auto drained = Clock::now() + DRAIN_LIMIT;
    while (Clock::now() < drained) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // A zero timeout stops the loop once the pipes are empty, even if a descendant keeps them
        // open.
        if ((out_ < 0 && err_ < 0) || poll(fds, 2, 0) <= 0) break;
        Pump(Clock::now());
    }
    return outcome_;
}

void Child::Signal(int signal) {
    if (!reaped_) kill(pid_, signal);
}

void Child::Kill(int signal) {
    if (reaped_) return;
    kill(pid_, signal);
    // Waits without a limit, so the signal must be one that ends the child.
    Reap(true);
}

}  // namespace test
}  // namespace tarvik
