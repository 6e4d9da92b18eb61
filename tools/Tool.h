// SPDX-License-Identifier: MIT
// What every subcommand shares: the global options, waiting for the service
// manager, and the one place where answers and failures are written.
//
// Error convention of the tool: every failure becomes one Failure
// (Failure.h), made where it is found and thrown as Failed, and reported
// once, by main, as words on standard error, a JSON object and the exit
// status. An error notification's code that the tool does not know, and an
// exception of the library, are passed on with their own texts, never
// relabelled.
#ifndef TARVIK_TOOL_TOOL_H
#define TARVIK_TOOL_TOOL_H

#include "Failure.h"
#include "Session.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

namespace tarvik {
namespace tool {

const double DEFAULT_TIMEOUT = 25;  // seconds, as other D-Bus tools

// The help of a --timeout option: "Seconds to wait for WHAT (default 25)",
// with more after the default when given ("; listen: no limit").
std::string TimeoutHelp(const std::string& what, const std::string& more = "");

struct GlobalOptions {
    std::string appId = "tarvik-cli";
    std::string address;
    std::optional<double> timeout;
    bool json = false;
};

// Thrown by a subcommand that cannot give its answer; the tool reports it.
class Failed : public std::exception {
public:
    explicit Failed(Failure failure) : failure_(std::move(failure)) {}
    const Failure& failure() const { return failure_; }
    const char* what() const noexcept override { return failure_.message.c_str(); }

private:
    Failure failure_;
};

// A usage error: exit status 2.
Failed UsageFailure(const std::string& message);

class Tool {
public:
    explicit Tool(const GlobalOptions& options) : options_(options) {}

    const GlobalOptions& Options() const { return options_; }
    bool Json() const { return options_.json; }
    // Now plus the --timeout, or plus fallback seconds without one.
    Clock::time_point Deadline(double fallback = DEFAULT_TIMEOUT) const;

    // "within 25 s": how long the tool waits, in words.
    std::string Within() const;

    // Opens the dispatcher and waits until the service manager answers.
    void Connect(Session& session, Clock::time_point deadline) const;
    // A full endpoint refresh, answered; what names what waited for it.
    void Refresh(Session& session, Clock::time_point deadline, const std::string& what) const;
    // The launcher's failure when there is one, else that nothing came in
    // time: what waited, for how long.
    Failure NoAnswer(Session& session, const std::string& what) const;

    // An answer: its text (lines, may be empty) on standard output, or its
    // object as one JSON line. A failure that goes with it is written to
    // standard error, or into that object.
    void Answer(const std::string& text, nlohmann::json object,
                const std::optional<Failure>& failure = std::nullopt) const;
    // A failure alone: its message on standard error, or its JSON object
    // on standard output. Returns its exit status.
    int Report(const Failure& failure) const;
    // One line of standard output, flushed at once (listen streams).
    static void PrintLine(const std::string& line);

private:
    GlobalOptions options_;
};

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_TOOL_H
