// SPDX-License-Identifier: MIT
#include "Tool.h"

#include "Output.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace tarvik {
namespace tool {

using nlohmann::json;

namespace {

// Each line of a failure's message on standard error.
void Complain(const std::string& message) {
    // Splitting at line breaks puts the prefix on every line: "a\nb" becomes "tarvik: a" and
    // "tarvik: b". An empty message writes nothing.
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);) std::cerr << "tarvik: " << line << '\n';
    std::cerr.flush();
}

}  // namespace

std::string TimeoutHelp(const std::string& what, const std::string& more) {
    std::ostringstream text;
    text << "Seconds to wait for " << what << " (default " << DEFAULT_TIMEOUT << more << ")";
    return text.str();
}

// Returns the exception instead of throwing it, so main can report a parse error directly through
// failure().
Failed UsageFailure(const std::string& message) {
    Failure failure;
    failure.status = USAGE;
    failure.code = USAGE_ERROR;
    failure.message = message;
    return Failed(failure);
}

Clock::time_point Tool::Deadline(double fallback) const {
    double seconds = options_.timeout.value_or(fallback);
    // Far enough for ever, near enough not to overflow the clock.
    if (!std::isfinite(seconds) || seconds > 1e6) seconds = 1e6;
    // The cast is needed because fractional seconds don't convert implicitly to whole clock ticks.
    // With nanosecond ticks the cap of 1e6 s is 1e15, far below the 64-bit limit of about 9.2e18.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string Tool::Within() const {
    std::ostringstream text;
    text << "within " << options_.timeout.value_or(DEFAULT_TIMEOUT) << " s";
    return text.str();
}

void Tool::Connect(Session& session, Clock::time_point deadline) const {
    // Open must come first: WaitReady uses the dispatcher that it creates.
    if (!session.Open(options_.appId)) {
        Failure failure;
        failure.code = NOT_INSTALLED_ERROR;
        failure.message = "the Tarvik launcher library is not installed, so no message can be sent";
        throw Failed(failure);
    }
    // The deadline is a point in time, so a caller that passes the same one to Refresh afterwards
    // shares a single time budget between both waits.
    if (!session.WaitReady(deadline)) throw Failed(NoAnswer(session, "the Tarvik service manager"));
}

void Tool::Refresh(Session& session, Clock::time_point deadline, const std::string& what) const {
    if (!session.Refresh(deadline)) throw Failed(NoAnswer(session, what));
}

Failure Tool::NoAnswer(Session& session, const std::string& what) const {
    // The session's waits return false both at the deadline and on a launcher error; this check
    // tells the two apart, and the launcher's own report wins.
    if (const auto* error = session.LauncherFailure()) return FailureOf(ErrorOf(*error), FaultOf(*error));
    Failure failure;
    failure.code = NO_ANSWER_ERROR;
    failure.message = "no answer from " + what + " " + Within();
    return failure;
}

void Tool::Answer(const std::string& text, json object, const std::optional<Failure>& failure) const {
    if (options_.json) {
        if (failure) {
            json members = failure->Json();
            // The failure's members are merged into the answer's object, so the output stays one
            // JSON line; a key present in both takes the failure's value.
            for (auto it = members.begin(); it != members.end(); ++it) object[it.key()] = it.value();
        }
        PrintLine(JsonLine(object));
        return;
    }
    if (!text.empty()) PrintLine(text);
    if (failure) Complain(failure->message);
}

int Tool::Report(const Failure& failure) const {
    if (options_.json) {
        PrintLine(JsonLine(failure.Json()));
    } else {
        Complain(failure.message);
    }
    return failure.status;
}

void Tool::PrintLine(const std::string& line) {
    // Writing by length keeps any zero bytes in the line, which fputs would stop at.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tool
}  // namespace tarvik
