// SPDX-License-Identifier: MIT
// A child process of a test: its output captured, its life bounded. Every
// process a test starts (an application, a peer, the tool) is one.
#ifndef TARVIK_TESTS_SUPPORT_CHILD_H
#define TARVIK_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tarvik {
namespace test {

// Generous bound for anything a test waits for.
constexpr std::chrono::seconds WAIT_LIMIT{60};

// The test's environment with some variables changed (an empty value
// removes the variable).
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes = {});
// The same with the bus at address as the session bus, and without the
// variables of a bus activation, which would lead elsewhere.
std::vector<std::string> BusEnvironment(const std::string& address,
                                        std::map<std::string, std::string> changes = {});

// The folder of the running test program.
std::string ProgramFolder();

struct Outcome {
    int status = -1;  // exit status; 128 + the signal that ended it; -1 when killed at the limit
    std::string out;  // everything it wrote to standard output
    std::string err;  // the same for standard error, when captured
};

// Where a child's standard streams lead.
struct ChildStreams {
    // Standard input from this file; when empty, a pipe that Send writes.
    std::string input;
    // Standard error kept for the outcome; else it is the test's own, so
    // that what the child says shows in the test's log.
    bool captureErrors = false;
};

class Child {
public:
    // argv[0] is the program's path; env the whole environment (Environment,
    // BusEnvironment).
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const ChildStreams& streams = ChildStreams());
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    // A line to its standard input.
    bool Send(const std::string& line);
    // The next line of its output, without the line feed; false at the end
    // of its output or when the limit passes.
    bool ReadLine(std::string& line, std::chrono::steady_clock::duration limit = WAIT_LIMIT);
    // The first line not taken yet that begins with prefix, reading on when
    // none has; the lines passed over stay for later calls (output of two
    // threads of the child may come in either order). Empty on failure.
    std::string Expect(const std::string& prefix, std::chrono::steady_clock::duration limit = WAIT_LIMIT);

    // Closes its input and waits for its end, reading its output meanwhile;
    // killed when the limit passes.
    Outcome Wait(std::chrono::steady_clock::duration limit = WAIT_LIMIT);
    // Wait's exit status alone.
    int Finish(std::chrono::steady_clock::duration limit = WAIT_LIMIT) { return Wait(limit).status; }
    // Sends the signal and waits for the end it brings.
    void Kill(int signal);
    // Sends the signal and goes on (SIGSTOP, SIGCONT).
    void Signal(int signal);
    // Everything it wrote to standard output so far, for failure messages.
    const std::string& Transcript() const { return outcome_.out; }

private:
    // Reads what has arrived, waiting at most until deadline; false when
    // nothing is open to read any more.
    bool Pump(std::chrono::steady_clock::time_point deadline);
    bool Reap(bool wait);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    size_t taken_ = 0;  // bytes of outcome_.out already given out as lines
    std::deque<std::string> passed_;
    bool reaped_ = false;
    Outcome outcome_;
};

}  // namespace test
}  // namespace tarvik

#endif  // TARVIK_TESTS_SUPPORT_CHILD_H
