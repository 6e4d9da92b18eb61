// SPDX-License-Identifier: MIT
// What went wrong, in plain words and as the exit status and JSON object
// the tool gives for it (the tool's error convention: Tool.h).
#ifndef TARVIK_TOOL_FAILURE_H
#define TARVIK_TOOL_FAILURE_H

#include <nlohmann/json.hpp>

#include <string>

namespace tarvik {
namespace tool {

// Exit statuses.
const int POSITIVE = 0;
const int NEGATIVE = 1;
const int USAGE = 2;
const int NO_ANSWER = 3;

// Failures the tool finds itself, as the "error" member of its JSON.
extern const char* const USAGE_ERROR;           // "UsageError"
extern const char* const NO_ANSWER_ERROR;       // "NoAnswer"
extern const char* const NOT_INSTALLED_ERROR;   // "LauncherNotInstalled"
extern const char* const LAUNCHER_FAILED_ERROR; // "LauncherFailed": the library threw
extern const char* const PROGRAM_NOT_FOUND_ERROR;  // "ProgramNotFound": no path, and no reason given
extern const char* const NOT_STARTED_ERROR;        // "NotStarted": no launch, and no reason given

// True for the error codes with which the launcher reports, to the error
// listeners, a message that could not travel (BusUnavailable,
// ServiceUnavailable, MessageTooLarge, MessageRefused, SendFailed): no
// answer is coming for the message that failed, so whoever waits for one
// stops waiting. Their fault is <fault><type>T</type><reason>R</reason></fault>:
// the type of the message that failed and the cause in words.
bool IsLauncherError(const std::string& code);

struct Failure {
    int status = NO_ANSWER;
    std::string code;     // the JSON "error" member
    std::string message;  // the plain words, for standard error; a line each
    nlohmann::json details = nlohmann::json::object();  // more members of the JSON object

    // {"error": code, "message": message, ...details}
    nlohmann::json Json() const;
};

// The failure that an error notification (its error code and fault) reports.
Failure FailureOf(const std::string& code, const std::string& fault);

// Both failures in one: the first one's code and status, both messages (a
// line each), and the endPoints lists of both.
Failure Merge(Failure first, const Failure& second);

// The children of a <fault> element: each element's text by its name,
// an endPoint element as {"id", "appId"}. Empty for a text that is not
// such an element.
nlohmann::json FaultFields(const std::string& fault);

}  // namespace tool
}  // namespace tarvik

#endif  // TARVIK_TOOL_FAILURE_H
