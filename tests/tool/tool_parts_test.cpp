// SPDX-License-Identifier: MIT
// The tool's own parts without a bus: how it words failures, and how it
// quotes and checks command lines against the service's splitter.
#include "CommandLine.h"
#include "DesktopEntries.h"
#include "Failure.h"

#include <gtest/gtest.h>

using namespace tarvik::tool;
using nlohmann::json;

namespace {

// One row of the table. The first two fields go into FailureOf and the rest are expected back. The
// details hold only the fields special to that fault, because the loop adds "error" and "message"
// itself.
struct FailureCase {
    const char* code;
    const char* fault;
    int status;
    const char* message;
    const char* details;  // JSON
};

TEST(ToolFailure, ErrorNotificationsInPlainWords) {
    // Escaped text in a fault is decoded once: "&lt;/run/x&gt;" must come out as "</run/x>" in the
    // words and in the JSON. Empty fields drop their part of the sentence, so an empty reason
    // leaves no trailing colon and an empty appId leaves out the "(application ...)" part.
    const FailureCase cases[] = {
        {"BusUnavailable",
         "<fault><type>tarvik.IsAppRunning</type><reason>org.freedesktop.DBus.Error.FileNotFound: "
         "no socket &lt;/run/x&gt;</reason></fault>",
         NO_ANSWER,
         "cannot reach the D-Bus session bus, so tarvik.IsAppRunning was not sent: "
         "org.freedesktop.DBus.Error.FileNotFound: no socket </run/x>",
         R"({"messageType":"tarvik.IsAppRunning","reason":"org.freedesktop.DBus.Error.FileNotFound: no socket </run/x>"})"},
        {"ServiceUnavailable",
         "<fault><type>tarvik.GetEndPoints</type><reason>org.freedesktop.DBus.Error.Spawn.ExecFailed: "
         "no such file</reason></fault>",
         NO_ANSWER,
         "cannot reach the Tarvik service manager, so tarvik.GetEndPoints was not sent: "
         "org.freedesktop.DBus.Error.Spawn.ExecFailed: no such file",
         R"({"messageType":"tarvik.GetEndPoints","reason":"org.freedesktop.DBus.Error.Spawn.ExecFailed: no such file"})"},
        {"MessageTooLarge", "<fault><type>tarvik.HostMessage.big</type><reason>over 8 MiB</reason></fault>",
         NEGATIVE, "tarvik.HostMessage.big is too large to send: over 8 MiB",
         R"({"messageType":"tarvik.HostMessage.big","reason":"over 8 MiB"})"},
        {"MessageRefused", "<fault><type>tarvik.SuiteMessage.s</type><reason>AccessDenied</reason></fault>",
         NEGATIVE, "tarvik.SuiteMessage.s was refused: AccessDenied",
         R"({"messageType":"tarvik.SuiteMessage.s","reason":"AccessDenied"})"},
        {"SendFailed", "<fault><type></type><reason></reason></fault>", NO_ANSWER,
         "the message could not be sent", R"({"messageType":"","reason":""})"},
        {"DestinationUnreachable",
         "<fault><endPoint><endPointId>5f0c-4</endPointId><appId>VRQA</appId></endPoint></fault>", NEGATIVE,
         "endpoint 5f0c-4 (application VRQA) is not live, so the message did not reach it",
         R"({"endPoints":[{"id":"5f0c-4","appId":"VRQA"}]})"},
        {"DestinationUnreachable", "<fault><endPoint><endPointId>x</endPointId><appId></appId></endPoint></fault>",
         NEGATIVE, "endpoint x is not live, so the message did not reach it",
         R"({"endPoints":[{"id":"x","appId":""}]})"},
        {"AppNotInstalled", "<fault><targetSpecifier>nosuch-1</targetSpecifier></fault>", NEGATIVE,
         "no installed application matches \"nosuch-1\"", R"({"targetSpecifier":"nosuch-1"})"},
        // Codes the tool does not know, and faults it cannot read, keep
        // their own text.
        {"QuotaExceeded", "<fault><n>3</n></fault>", NEGATIVE, "QuotaExceeded: <fault><n>3</n></fault>",
         R"({"fault":"<fault><n>3</n></fault>"})"},
        {"DestinationUnreachable", "<fault>", NEGATIVE, "DestinationUnreachable: <fault>", R"({"fault":"<fault>"})"},
    };
    for (const auto& c : cases) {
        Failure failure = FailureOf(c.code, c.fault);
        EXPECT_EQ(failure.status, c.status) << c.code;
        EXPECT_EQ(failure.message, c.message) << c.code;
        // The whole object is compared, so a field that FailureOf adds or loses fails the row even
        // when the message is still right.
        json expected = json::parse(c.details);
        expected["error"] = c.code;
        expected["message"] = c.message;
        EXPECT_EQ(failure.Json(), expected) << c.code;
    }
}

// The match is exact: a code in lower case and an empty code are both rejected.
TEST(ToolFailure, OnlyTheLaunchersCodesEndAWait) {
    for (const char* code : {"BusUnavailable", "ServiceUnavailable", "MessageTooLarge", "MessageRefused", "SendFailed"})
        EXPECT_TRUE(IsLauncherError(code)) << code;
    // These two codes report on a destination or an application, not on the sending of the
    // message, so they must not count as launcher errors.
    for (const char* code : {"DestinationUnreachable", "AppNotInstalled", "", "busunavailable"})
        EXPECT_FALSE(IsLauncherError(code)) << code;
}

// Merge joins the messages with a newline and the endPoints arrays end to end, both in the order
// of its arguments.
TEST(ToolFailure, MergedUnreachableDestinationsListEveryEndpoint) {
    Failure both = Merge(FailureOf("DestinationUnreachable",
                                   "<fault><endPoint><endPointId>a</endPointId><appId></appId></endPoint></fault>"),
                         FailureOf("DestinationUnreachable",
                                   "<fault><endPoint><endPointId>b</endPointId><appId>B</appId></endPoint></fault>"));
    EXPECT_EQ(both.message,
              "endpoint a is not live, so the message did not reach it\n"
              "endpoint b (application B) is not live, so the message did not reach it");
    // The empty appId of endpoint a stays in the JSON although the sentence for a leaves it out,
    // so each element has the same two keys.
    EXPECT_EQ(both.Json()["endPoints"], json::parse(R"([{"id":"a","appId":""},{"id":"b","appId":"B"}])"));
}

TEST(ToolFailure, FaultFieldsTakeTheFirstOfANameAndNothingFromOtherText) {
    // The second type, "b", is dropped rather than overwriting "a", and "&amp;" is decoded to "&".
    EXPECT_EQ(FaultFields("<fault><type>a</type><type>b</type><reason>r &amp; s</reason></fault>"),
              json::parse(R"({"type":"a","reason":"r & s"})"));
    // Empty text, text that is not XML, a root other than fault and mismatched tags all give an
    // empty object, not null and not an exception.
    for (const char* text : {"", "plain words", "<other><type>a</type></other>", "<fault><type>a</fault>"})
        EXPECT_EQ(FaultFields(text), json::object()) << text;
}

// The tool refuses exactly the command lines that the service cannot split.
TEST(ToolCommandLine, UnterminatedQuotesAsTheServiceSplitsThem) {
    // Many lines differ only in how the backslashes before the last quote pair up. Without the C++
    // escapes, the seventh is "\" and the eighth is "a\\", while the ninth, "a\\\", has one
    // backslash more.
    const char* lines[] = {
        "",         "a b",        "\"a b\"",      "a \"b",        "\"",           "\"\\\"\"",
        "\"\\\"",   "\"a\\\\\"",  "\"a\\\\\\\"",  "a\\\"b",       "\"a\\$b\" c",  "\"a\\x\"",
        "\"a\" \"", "x \"y z\" ;", "\"\\`\" \"", "\"a\nb\"",      "tab\t\"q",     "\"\\\\\\\\\" \"\"",
    };
    // The table holds no expected results: the service's own splitter decides each line. If its
    // quoting rules change, HasUnterminatedQuote must change with them or this loop fails.
    for (const char* line : lines) {
        std::vector<std::string> args;
        bool splits = tarvik::service::apps::SplitCommandLine(line, args);
        EXPECT_EQ(HasUnterminatedQuote(line), !splits) << line;
    }
}

TEST(ToolCommandLine, QuotedArgumentsSplitBackExactly) {
    // Each argument holds something that a splitter could lose or act on. The empty one survives
    // only if it is written as a quoted pair, and the last holds a byte that is not valid UTF-8,
    // so quoting has to work on bytes.
    const std::vector<std::string> args = {"two words", "", "\"quoted\"", "back\\slash", "$HOME", "`cmd`",
                                           "a;b|c", "multi\nline", "tab\there", "not utf-8 \xff"};
    std::string line = QuoteArguments(args);
    EXPECT_FALSE(HasUnterminatedQuote(line));
    std::vector<std::string> split;
    // A line that does not split ends the test here, since the comparison below would say nothing
    // about the quoting.
    ASSERT_TRUE(tarvik::service::apps::SplitCommandLine(line, split)) << line;
    EXPECT_EQ(split, args);
    // No arguments must give an empty line. A pair of quotes would stand for one empty argument
    // instead.
    EXPECT_EQ(QuoteArguments({}), "");
}

}  // namespace
