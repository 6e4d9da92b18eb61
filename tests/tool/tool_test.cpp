// SPDX-License-Identifier: MIT
// The tarvik tool against the service manager on a private bus, with a
// folder of test desktop entries.
#include "CopyOut.h"
#include "MessageCollector.h"
#include "PrivateBus.h"
#include "TarvikMessageLib.h"
#include "TestTree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <b64/cdecode.h>
}

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

using namespace tarvik::test;
namespace api = brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;
using nlohmann::json;

namespace {

// The build has to define both macros as string literals. TOOL is the program that the tests run,
// and RECORDER is what varqen's entry starts, followed by the path of the "out" file that
// LaunchAndRecord reads.
const std::string TOOL = TARVIK_TOOL;
const std::string RECORDER = TARVIK_RECORD_ARGS;

// A final newline adds no empty element, so "a\n" and "a" both give one line, while a blank line
// in the middle does count. Empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Decoded data is shorter than its base64 text, so a buffer of the text's size is enough. It is
// then cut to the count that the decoder returns, which keeps NUL bytes in the result.
std::string DecodeBase64(const std::string& text) {
    std::string out(text.size(), '\0');
    base64_decodestate state;
    base64_init_decodestate(&state);
    out.resize(static_cast<size_t>(
        base64_decode_block(text.data(), static_cast<int>(text.size()), &out[0], &state)));
    return out;
}

// One private bus, one service manager and one entry folder per test
// program run.
class Tool : public ::testing::Test {
protected:
    // Runs once before the first test. The tree comes first because the service's environment is
    // built from its paths, and the service must answer before a test may rely on it.
    static void SetUpTestSuite() {
        tree = new TestTree;
        tree->Write("bin/kawbex-bin", "#!/bin/sh\nexit 0\n", 0755);
        // Executable by its mode but not by its content: a path lookup finds it, yet running it
        // fails. The app-path and launch rows for tolmanic need exactly this difference.
        tree->Write("bin/garbage", "not a program", 0755);
        // The recorder gets the path of "out" as its first argument, and the launch arguments take
        // the place of %U.
        tree->Write("sys/applications/varqen.desktop",
                    Entry("VRQA", "varqen-24", RECORDER + " " + tree->Path("out") + " %U"));
        // The program is named without a folder, so it is found only through the PATH given to the
        // service below.
        tree->Write("home/applications/kawbex.desktop", Entry("KWBX", "kawbex-3", "kawbex-bin --x"));
        tree->Write("sys/applications/tolmanic.desktop", Entry("TLMN", "tolmanic", "garbage"));

        // The service reads the entries of its own environment.
        PrivateBus::Options options;
        // Both data variables point into the tree, so the specifiers command can list exactly the
        // three entries written above and none of the machine's own. The tree's bin folder leads
        // PATH for the same reason.
        options.serviceEnvironment = {{"XDG_DATA_HOME", tree->Path("home")},
                                      {"XDG_DATA_DIRS", tree->Path("sys")},
                                      {"HOME", tree->Root()},
                                      {"PATH", tree->Path("bin") + ":/usr/bin:/bin"},
                                      {"DBUS_SESSION_BUS_ADDRESS", ""}};
        bus.reset(new PrivateBus(options));
        ASSERT_TRUE(bus->Ok()) << "the private bus did not start: " << bus->Error();
        address = bus->Address();
        // Until the service has taken its name, the tool says at once that
        // there is none: ask again until it answers.
        Outcome ready;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Only status 3 is tried again; any other failure ends the loop at once. The sleep sits
        // last in the condition, so it runs only when another try follows.
        do {
            ready = Run({"ready", "--timeout", "5"});
        } while (ready.status == 3 && std::chrono::steady_clock::now() < deadline &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
        // The service is stopped first, to get its exit status for the message. The bus is then
        // reset, because SetUp skips every test when there is none.
        if (ready.status != 0) {
            int status = bus->StopService();
            bus.reset();
            FAIL() << "the service manager does not answer: " << ready.err << "\nservice: " << status;
        }
    }

    // The bus is empty here when set-up gave up on the service. Otherwise the service is stopped
    // before its sanitizer reports are read, since some of them, such as leaks, are written only
    // as a process exits. The tree goes last because the service's environment points into it.
    static void TearDownTestSuite() {
        if (bus) {
            int end = bus->StopService();
            if (end != 0) ADD_FAILURE() << "the service manager ended with " << end;
            EXPECT_EQ(bus->SanitizerReports(), "");
        }
        bus.reset();
        delete tree;
        tree = nullptr;
    }

    void SetUp() override {
        if (!bus) GTEST_SKIP() << "no service manager";
    }

    // The tool's own session bus variable leads nowhere: only --address may
    // bring it to the private bus.
    static std::vector<std::string> ToolEnv() {
        return Environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                            {"HOME", tree->Root()}});
    }

    // The address goes before the caller's arguments, so these may start with a global option or
    // with the command. Standard input is empty by default, so a command that reads it sees its
    // end at once. The caller owns the returned Child.
    static Child* Start(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
        std::vector<std::string> argv{TOOL, "--address", address};
        argv.insert(argv.end(), args.begin(), args.end());
        return new Child(argv, ToolEnv(), {stdinPath, true});
    }

    // Blocks until the tool exits, so the arguments must name a command that ends by itself.
    // Long-running listeners go through Start instead.
    static Outcome Run(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
        std::unique_ptr<Child> child(Start(args, stdinPath));
        return child->Wait();
    }

    // Polls a command until it exits with status, within a generous bound.
    static bool Eventually(const std::vector<std::string>& args, int status) {
        // The deadline is checked only between runs, so a run under way can carry the total past
        // 30 seconds. Each round starts a new process of the tool.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Run(args).status == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A listener in the background, registered once this returns.
    static Child* StartListener(const std::string& appId, std::vector<std::string> args) {
        // The caller's arguments end up after "listen" and are therefore the options of that
        // command.
        args.insert(args.begin(), {"--app-id", appId, "listen"});
        Child* child = Start(args);
        // The endpoints command exits with 0 only when the application has a live endpoint, so a
        // message sent after this line finds the listener. EXPECT is used because gtest's ASSERT
        // macros cannot return from a function that has a result. The caller owns the Child.
        EXPECT_TRUE(Eventually({"endpoints", "--app", appId, "--timeout", "5"}, 0))
            << "the listener " << appId << " never appeared";
        return child;
    }

    // The old "out" is removed first, or WaitFor would be content with the file of an earlier
    // launch. The answer "true" does not mean that the program has already written its file, hence
    // the wait.
    std::vector<std::string> LaunchAndRecord(const std::vector<std::string>& args) {
        tree->Remove("out");
        Outcome launch = Run(args);
        EXPECT_EQ(launch.status, 0) << launch.err;
        EXPECT_EQ(launch.out, "true\n");
        EXPECT_TRUE(tree->WaitFor("out"));
        return SplitRecorded(tree->Read("out"));
    }

    // Static because gtest makes a new Tool object for each test while the bus and the entries are
    // shared. A test that changes entries has to put them back, since other tests expect an exact
    // list of specifiers.
    static TestTree* tree;
    static std::string address;
    static std::unique_ptr<PrivateBus> bus;
};

TestTree* Tool::tree = nullptr;
std::string Tool::address;
std::unique_ptr<PrivateBus> Tool::bus;

struct RequestCase {
    std::vector<std::string> args;
    int status;
    std::string out;  // "@BIN/" stands for the test's program folder
};

TEST_F(Tool, RequestCommandsPrintTheAnswerAndExitByIt) {
    // A name without a version matches the installed one, while another version, such as
    // varqen-25, does not. Status 1 is a negative answer and still prints "false", except for
    // app-path, which prints nothing. The is-running rows need varqen to have no live endpoint, so
    // a test that starts one must also end it.
    const RequestCase cases[] = {
        {{"is-installed", "varqen"}, 0, "true\n"},
        {{"is-installed", "varqen-24"}, 0, "true\n"},
        {{"is-installed", "varqen-25"}, 1, "false\n"},
        {{"is-installed", "gorsepath"}, 1, "false\n"},
        {{"app-path", "kawbex-3"}, 0, "@BIN/kawbex-bin\n"},
        {{"app-path", "kawbex"}, 0, "@BIN/kawbex-bin\n"},
        {{"app-path", "kawbex-4"}, 1, ""},
        {{"app-path", "tolmanic"}, 0, "@BIN/garbage\n"},
        {{"specifiers"}, 0, "kawbex-3\ntolmanic\nvarqen-24\n"},
        {{"is-running", "varqen"}, 1, "false\n"},
        {{"is-running", "nuvessa-1"}, 1, "false\n"},
        {{"launch", "tolmanic"}, 1, "false\n"},   // cannot be executed
        {{"launch", "gorsepath"}, 1, "false\n"},  // not installed
        {{"ready"}, 0, "true\n"},
        {{"--timeout", "20", "is-installed", "kawbex"}, 0, "true\n"},
    };
    for (const auto& c : cases) {
        Outcome outcome = Run(c.args);
        std::string expected = c.out;
        // The 5 is the length of "@BIN/". Shorter expectations, such as the empty one, simply
        // compare unequal and stay as they are.
        if (expected.compare(0, 5, "@BIN/") == 0) expected = tree->Path("bin/") + expected.substr(5);
        std::string name = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(outcome.status, c.status) << name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, expected) << name;
        // Only a success has to leave standard error empty; a negative answer may explain itself
        // there.
        if (c.status == 0) {
            EXPECT_EQ(outcome.err, "") << name;
        }
    }
}

// With --json every answer is exactly one JSON object on standard output,
// a failure that goes with it is part of that object, and nothing goes to
// standard error.
TEST_F(Tool, JsonIsOneObjectPerAnswerWithItsFailureInside) {
    // The two empty strings work differently: an empty type skips the check of the type, while an
    // empty error demands that the object has no "error" at all.
    struct JsonCase {
        std::vector<std::string> args;
        int status;
        const char* type;   // "" for a failure without an answer
        const char* error;  // "" for none
    };
    // The two failed launches look alike in plain output, "false" with status 1, and only the
    // error tells them apart. An empty endpoint list also has status 1 but is an answer, so it
    // carries no error.
    const JsonCase cases[] = {
        {{"is-installed", "varqen"}, 0, "tarvik.IsAppInstalled", ""},
        {{"is-installed", "varqen-25"}, 1, "tarvik.IsAppInstalled", ""},
        {{"app-path", "nosuch-1"}, 1, "tarvik.GetAppPath", "AppNotInstalled"},
        {{"launch", "gorsepath"}, 1, "tarvik.LaunchApp", "AppNotInstalled"},
        {{"launch", "tolmanic"}, 1, "tarvik.LaunchApp", "NotStarted"},
        {{"specifiers"}, 0, "tarvik.GetTargetSpecifiers", ""},
        {{"ready"}, 0, "", ""},
        {{"endpoints", "--app", "NOBODY"}, 1, "", ""},
        {{"send", "hello"}, 0, "tarvik.HostMessage.hello", ""},
        {{"send", "tarvik.SuiteMessage.s", "--to", "gone-1", "--to", "gone-2"}, 1, "", "DestinationUnreachable"},
        {{"is-installed"}, 2, "", "UsageError"},
        {{"launch", "varqen", "--cmd-line", "a \"b"}, 2, "", "UsageError"},
        {{"is-installed", "x", "--timeout", "-1"}, 2, "", "UsageError"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The flag comes last, so in the UsageError rows it follows the argument at fault. The
        // tool must still notice it and report the failure as JSON.
        args.push_back("--json");
        Outcome outcome = Run(args);
        std::string name = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(outcome.status, c.status) << name << ": " << outcome.out;
        EXPECT_EQ(outcome.err, "") << name;
        auto lines = Lines(outcome.out);
        // Has to be fatal, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << name << ": " << outcome.out;
        json object = json::parse(lines[0]);
        ASSERT_TRUE(object.is_object()) << name;
        if (*c.type) {
            EXPECT_EQ(object.value("type", ""), c.type) << name;
        }
        if (*c.error) {
            EXPECT_EQ(object.value("error", ""), c.error) << name;
            EXPECT_NE(object.value("message", ""), "") << name;
        } else {
            EXPECT_FALSE(object.contains("error")) << name;
        }
    }

    // A failed app-path keeps its answer: "result" is there but empty, beside the fields of the
    // failure.
    json missing = json::parse(Run({"app-path", "nosuch-1", "--json"}).out);
    EXPECT_EQ(missing["result"], "");
    EXPECT_EQ(missing["targetSpecifier"], "nosuch-1");
    EXPECT_EQ(missing["message"], "no installed application matches \"nosuch-1\"");
    // Two dead destinations of one send give one object that lists both, in the order of the --to
    // options. Here --json comes before the command, which must work as well as after it.
    json gone = json::parse(Run({"--json", "send", "tarvik.SuiteMessage.s", "--to", "gone-1", "--to", "gone-2"}).out);
    EXPECT_EQ(gone["endPoints"], json::parse(R"([{"id":"gone-1","appId":""},{"id":"gone-2","appId":""}])"));
    EXPECT_EQ(json::parse(Run({"specifiers", "--json"}).out)["result"], json({"kawbex-3", "tolmanic", "varqen-24"}));
    EXPECT_EQ(json::parse(Run({"endpoints", "--app", "NOBODY", "--json"}).out), json::parse(R"({"endPoints":[]})"));
}

TEST_F(Tool, UsageHelpVersionAndNoService) {
    // Each of these must be refused with status 2 and words on standard error alone. A plain name
    // such as x becomes a tarvik.HostMessage type, as "hello" does in the JSON test, and --to is
    // refused with it; the accepted uses of --to in these tests have a tarvik.SuiteMessage type.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"bogus"},
             {"is-installed"},
             {"is-installed", "a", "b"},
             {"send", "tarvik.IsAppRunning"},
             {"send", "x", "--to", "e1"},
             {"send", "x", "text", "--file", "f"},
             {"send", "x", "--file", "/nonexistent/file"},
             {"send", ""},
             {"listen", "--count", "0"},
             {"is-installed", "x", "--timeout", "-1"},
             {"launch", "x", "--cmd-line", "a", "--", "b"},
             {"launch", "x", "--cmd-line", "a \"b"},
         }) {
        Outcome outcome = Run(args);
        // The first case has no arguments, so args[0] may be read only after the check for empty.
        EXPECT_EQ(outcome.status, 2) << (args.empty() ? "" : args[0]) << " " << outcome.out;
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(outcome.err.empty());
    }

    // Ranges in the numbers a person would write.
    const std::pair<std::vector<std::string>, std::string> ranges[] = {
        {{"--timeout", "-1", "ready"}, "--timeout: must be a number of seconds above 0, not -1"},
        {{"ready", "--timeout", "0"}, "--timeout: must be a number of seconds above 0, not 0"},
        {{"ready", "--timeout", "soon"}, "--timeout: must be a number of seconds above 0, not soon"},
        {{"ready", "--timeout", "1e999"}, "--timeout: must be a number of seconds above 0, not 1e999"},
        {{"listen", "--count", "0"}, "--count: must be a whole number of 1 or more, not 0"},
        {{"listen", "--count", "-2"}, "--count: must be a whole number of 1 or more, not -2"},
        {{"listen", "--count", "99999999999999999999999"},
         "--count: must be a whole number of 1 or more, not 99999999999999999999999"},
    };
    // The message must quote the value as it was typed. 1e999 is too large for a double and the
    // long row of nines too large for 64 bits, and both have to be refused like any other value
    // out of range, not wrapped or taken as infinity.
    for (const auto& range : ranges) {
        Outcome outcome = Run(range.first);
        EXPECT_EQ(outcome.status, 2) << range.second;
        EXPECT_NE(outcome.err.find(range.second), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("179769"), std::string::npos) << outcome.err;
    }
    Outcome quote = Run({"launch", "varqen", "--cmd-line", "open \"My File"});
    EXPECT_NE(quote.err.find("--cmd-line has a double quote that is never closed"), std::string::npos) << quote.err;

    // Help and version were asked for, so they go to standard output with status 0, unlike the
    // usage errors above.
    Outcome help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: tarvik"), std::string::npos);
    EXPECT_NE(help.out.find("specifiers"), std::string::npos);
    Outcome launchHelp = Run({"launch", "--help"});
    EXPECT_EQ(launchHelp.status, 0);
    EXPECT_NE(launchHelp.out.find("--focus"), std::string::npos);
    Outcome version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.compare(0, 7, "tarvik "), 0) << version.out;

    // No bus there: exit 3 with the cause in words, or as one JSON object.
    for (bool asJson : {false, true}) {
        // Built by hand because Start would add the address of the working bus. The socket path
        // lies in the tree, where nothing creates it.
        std::vector<std::string> argv{TOOL, "--address", "unix:path=" + tree->Path("no-bus"), "ready", "--timeout", "1"};
        if (asJson) argv.push_back("--json");
        std::unique_ptr<Child> nowhere(new Child(argv, ToolEnv(), {"/dev/null", true}));
        Outcome none = nowhere->Wait();
        EXPECT_EQ(none.status, 3);
        if (asJson) {
            EXPECT_EQ(none.err, "");
            ASSERT_EQ(Lines(none.out).size(), 1u) << none.out;
            EXPECT_TRUE(json::parse(none.out).contains("error")) << none.out;
        } else {
            EXPECT_EQ(none.out, "");
            EXPECT_EQ(none.err.compare(0, 8, "tarvik: "), 0) << none.err;
            // The fault's XML has to be turned into words before it reaches a person.
            EXPECT_EQ(none.err.find("<fault>"), std::string::npos) << none.err;
        }
    }
}

TEST_F(Tool, LaunchPassesHostileArgumentsExactlyAndRunsNothingElse) {
    std::string m = tree->Path("marker");
    // Arguments with a touch command would leave a numbered marker file if a shell ever read them:
    // 1 to 4 here, 5 and 6 in the raw command line below. The others try spaces, line breaks,
    // quotes, an empty argument and bytes that are not UTF-8.
    const std::vector<std::string> hostile = {
        "two words", "a;touch " + m + "1", "|touch " + m + "2", "$(touch " + m + "3)",
        "`touch " + m + "4`", "multi\nline", "tab\tand\rreturn", "not utf-8 \xff\xfe",
        "back\\slash", "\"quoted\"", "", "'single'", "&& > <", "$HOME"};
    // The "--" ends the tool's own options, so whatever follows goes to the program unread.
    std::vector<std::string> args = {"launch", "varqen-24", "--focus", "--"};
    args.insert(args.end(), hostile.begin(), hostile.end());
    // Comparing the whole lists also catches an argument that was dropped, split or joined, the
    // empty one included.
    EXPECT_EQ(LaunchAndRecord(args), hostile);

    // A raw command line is split by the desktop-entry rules.
    EXPECT_EQ(LaunchAndRecord({"launch", "varqen", "--cmd-line",
                               "x \"y z\" $(touch " + m + "5) `touch " + m + "6` ; a\nb \"\\$c\""}),
              (std::vector<std::string>{"x", "y z", "$(touch", m + "5)", "`touch", m + "6`", ";", "a", "b",
                                        "$c"}));
    // Checked after both launches, so one loop covers all six markers.
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(tree->Exists("marker" + std::to_string(i))) << i;

    // A line that does not split is refused before anything is asked.
    tree->Remove("out");
    Outcome unterminated = Run({"launch", "varqen", "--cmd-line", "a \"b"});
    EXPECT_EQ(unterminated.status, 2);
    EXPECT_EQ(unterminated.out, "");
}

TEST_F(Tool, IsRunningAndEndpointsFollowTheLiveApplications) {
    // The listener calls itself VRQX while varqen's entry says VRQA, and a lookup by specifier
    // must find it all the same. The lookup by --app below is exact, so VRQA finds nothing.
    std::unique_ptr<Child> varqen(StartListener("VRQX", {"--timeout", "60"}));
    Outcome running = Run({"is-running", "varqen-24"});
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.out, "true\n");
    Outcome bySpecifier = Run({"endpoints", "--specifier", "varqen"});
    EXPECT_EQ(bySpecifier.status, 0);
    ASSERT_EQ(Lines(bySpecifier.out).size(), 1u) << bySpecifier.out;
    // A line is the endpoint's id, a tab and the application id. The id differs from run to run,
    // so the comparison starts at the tab.
    EXPECT_EQ(bySpecifier.out.substr(bySpecifier.out.find('\t')), "\tVRQX\n");
    EXPECT_EQ(Run({"endpoints", "--app", "VRQA"}).status, 1);

    Outcome self = Run({"--app-id", "me", "self", "--json"});
    EXPECT_EQ(self.status, 0);
    EXPECT_EQ(json::parse(self.out)["appId"], "me");

    // SIGKILL leaves the listener no chance to sign off, so its endpoint has to vanish without its
    // help. That may take a moment, which is why the last check polls.
    varqen->Signal(SIGKILL);
    varqen->Wait();
    EXPECT_TRUE(Eventually({"is-running", "varqen"}, 1));
}

TEST_F(Tool, ListenJsonCarriesPayloadsByteForByteAndSendReadsStandardInput) {
    // All 256 byte values, three times over: 768 bytes, NUL included. This is not valid UTF-8, so
    // the payload can travel in JSON only as base64.
    std::string binary;
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    std::string file = tree->Write("binary.dat", binary);
    // Valid UTF-8, so it must arrive as text, but with quotes, a newline, a tab and a backslash
    // that JSON has to escape and restore.
    std::string text = "h\xc3\xa9llo \"w\xc3\xb6rld\"\n\ttab\\ and NUL-free";

    // A message passes if it matches either prefix, and the listener ends after the third that
    // does.
    std::unique_ptr<Child> listener(StartListener("L", {"--json", "--count", "3", "--prefix",
                                                        "tarvik.HostMessage.t", "--prefix",
                                                        "tarvik.SuiteMessage.", "--timeout", "60"}));
    std::string id = Lines(Run({"endpoints", "--app", "L"}).out).at(0);
    id = id.substr(0, id.find('\t'));

    // Becomes tarvik.HostMessage.other, which matches neither prefix. If it were counted, it would
    // take the first of the three lines and the checks below would fail.
    EXPECT_EQ(Run({"send", "other", "skipped by the prefix"}).status, 0);
    EXPECT_EQ(Run({"send", "text", text}).status, 0);
    // The "-" makes the tool read the payload from standard input, which Run connects to the file.
    // Each send ends before the next begins, and the lines are expected in that order.
    Outcome sent = Run({"--app-id", "sender", "send", "tarvik.HostMessage.tbin", "--file", "-"}, file);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(Run({"send", "tarvik.SuiteMessage.s", "--to", id, "suite"}).status, 0);

    Outcome heard = listener->Wait();
    EXPECT_EQ(heard.status, 0) << heard.err;
    auto lines = Lines(heard.out);
    ASSERT_EQ(lines.size(), 3u) << heard.out;
    json first = json::parse(lines[0]);
    EXPECT_EQ(first["type"], "tarvik.HostMessage.text");
    EXPECT_EQ(first["scope"], "HOST");
    EXPECT_EQ(first["payloadFormat"], "text");
    EXPECT_EQ(first["payload"], text);
    json second = json::parse(lines[1]);
    EXPECT_EQ(second["appId"], "sender");
    EXPECT_EQ(second["payloadFormat"], "base64");
    EXPECT_EQ(DecodeBase64(second["payload"]), binary);
    json third = json::parse(lines[2]);
    EXPECT_EQ(third["type"], "tarvik.SuiteMessage.s");
    EXPECT_EQ(third["payload"], "suite");
    // Only the id was given to --to, yet the listener must see the destination with its
    // application id too.
    EXPECT_EQ(third["destinations"], json::array({{{"id", id}, {"appId", "L"}}}));
    EXPECT_NE(third["source"]["id"], "INVALID");

    Outcome unreachable = Run({"send", "tarvik.SuiteMessage.s", "--to", "no-such-endpoint", "x"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err, "tarvik: endpoint no-such-endpoint is not live, so the message did not reach it\n");
}

TEST_F(Tool, ListenPrintsEnvelopesOnOneLineEach) {
    // The length is given because the data starts with a NUL, at which the constructor without a
    // length would stop. The line breaks and the XML characters must be encoded in the envelope,
    // or it would not stay on one line and parse again.
    std::string binary("\0\n\r\xff<&>", 7);
    std::string file = tree->Write("small.dat", binary);
    std::unique_ptr<Child> listener(StartListener("E", {"--count", "1", "--timeout", "60"}));
    EXPECT_EQ(Run({"send", "env", "--file", file}).status, 0);
    Outcome heard = listener->Wait();
    EXPECT_EQ(heard.status, 0) << heard.err;
    auto lines = Lines(heard.out);
    ASSERT_EQ(lines.size(), 1u) << heard.out;
    // The library's own reader takes the printed line back, so this checks that the envelope is
    // complete and not just that it is one line.
    std::unique_ptr<api::TarvikMessage> message(api::MessageUtil::CreateMessage(lines[0].c_str()));
    ASSERT_TRUE(message) << lines[0];
    auto* host = dynamic_cast<api::HostMessage*>(message.get());
    ASSERT_TRUE(host);
    // The payload is copied by its size, because a C string would end at the leading NUL.
    EXPECT_EQ(CopyOut(host->GetPayloadSize(), [&](char* b) { host->GetPayload(b); }), binary);
}

// Without --count the timeout is a normal end with status 0. With a count that was not reached,
// the same timeout means failure and gives 3.
TEST_F(Tool, ListenEndsAtItsTimeout) {
    Outcome quiet = Run({"--app-id", "Q", "listen", "--timeout", "1"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    Outcome counted = Run({"--app-id", "Q", "listen", "--timeout", "1", "--count", "1"});
    EXPECT_EQ(counted.status, 3);
}

TEST_F(Tool, ChangedEntriesAreSeenByTheNextRequest) {
    const std::string entry = "home/applications/yoskival.desktop";
    EXPECT_EQ(Run({"is-installed", "yoskival"}).status, 1);
    tree->Write(entry, Entry("YOSK", "yoskival-1", "kawbex-bin"));
    EXPECT_EQ(Run({"is-installed", "yoskival"}).out, "true\n");
    // The same file now names another version, so the service must drop what it knew of
    // yoskival-1. No check here polls: the very next request has to see each change.
    tree->Write(entry, Entry("YOSK", "yoskival-2", "kawbex-bin"));
    EXPECT_EQ(Run({"is-installed", "yoskival-1"}).status, 1);
    EXPECT_EQ(Run({"is-installed", "yoskival-2"}).status, 0);
    EXPECT_NE(Run({"specifiers"}).out.find("yoskival-2\n"), std::string::npos);
    // A user's hidden entry hides the system's of the same id.
    tree->Write("home/applications/tolmanic.desktop", Entry("TLMN", "tolmanic", "garbage", "Hidden=true\n"));
    EXPECT_EQ(Run({"is-installed", "tolmanic"}).status, 1);
    // Removing the user's entry must bring the system's back. It also restores the three entries
    // that other tests count on.
    tree->Remove("home/applications/tolmanic.desktop");
    tree->Remove(entry);
    EXPECT_EQ(Run({"is-installed", "yoskival-2"}).status, 1);
    EXPECT_EQ(Run({"is-installed", "tolmanic"}).status, 0);
}

TEST_F(Tool, AppNotInstalledReachesTheRequestersErrorListeners) {
    // The library runs in this process and finds the bus through this variable, so it must be set
    // before the dispatcher is created. The tool's processes are not affected, as ToolEnv gives
    // them a value of their own.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The library's own listeners, in this process.
    MessageCollector messages, errors;
    api::ITarvikMessageDispatcher* dispatcher = api::ITarvikMessageDispatcher::Create("T", &messages, &errors);
    ASSERT_TRUE(dispatcher);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!dispatcher->IsDispatcherReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(dispatcher->IsDispatcherReady());

    // This one request must bring two messages: an ordinary answer with a false result for the
    // message listener, and the reason for the error listener.
    dispatcher->LaunchApp("gorsepath-7", true, "a b");
    auto answer = messages.Take("tarvik.LaunchApp");
    auto error = errors.Take("tarvik.ErrorMessage");
    // Deleted before the assertions, so that one of them returning early cannot leak it, and while
    // both collectors still exist.
    delete dispatcher;

    ASSERT_TRUE(answer);
    EXPECT_FALSE(static_cast<api::LaunchAppMessage&>(*answer).GetResult());
    ASSERT_TRUE(error);
    auto& notInstalled = static_cast<api::ErrorMessage&>(*error);
    const std::string code = CopyOut(notInstalled.GetErrorSize(), [&](char* b) { notInstalled.GetError(b); });
    const std::string fault = CopyOut(notInstalled.GetFaultSize(), [&](char* b) { notInstalled.GetFault(b); });
    // Comparing as C strings stops at the first NUL, so it does not matter whether the reported
    // size counts a terminator.
    EXPECT_STREQ(code.c_str(), api::ErrorMessage::APP_NOT_INSTALLED_ERROR);
    EXPECT_STREQ(fault.c_str(), "<fault><targetSpecifier>gorsepath-7</targetSpecifier></fault>");
}

// The launcher reports a message that could not travel to the error
// listeners; a tool that waits stops at once with that cause. Here another
// application sends such a notification, which reaches every endpoint.
// Failures that the launcher reports at once end the tool at once, with the
// cause: no bus at all, and a bus on which no service manager can start.
TEST_F(Tool, NoBusOrNoServiceEndsAtOnceWithTheCause) {
    // A bus that knows no service manager.
    PrivateBus plain(false);
    ASSERT_TRUE(plain.Ok()) << "the plain bus did not start: " << plain.Error();
    const std::string plainAddress = plain.Address();

    // Every case must end with status 3. The error is compared exactly with the JSON field, while
    // the cause only has to occur somewhere in the message.
    struct Case {
        std::string address;
        std::vector<std::string> args;
        std::string error;   // the launcher's code
        std::string cause;   // what the words say after the code's own words
    };
    const std::string noBus = "unix:path=" + tree->Path("no-bus-here");
    // ServiceUnknown is the bus's answer when nobody owns a name and nothing can be started for
    // it. The listen case sets no timeout, so it is the launcher's error that has to end it.
    const Case cases[] = {
        {noBus, {"ready"}, "BusUnavailable", "cannot connect to the session bus"},
        {noBus, {"is-running", "varqen"}, "BusUnavailable", "cannot connect to the session bus"},
        {noBus, {"send", "greeting", "hi"}, "BusUnavailable", "cannot connect to the session bus"},
        {noBus, {"listen", "--count", "1"}, "BusUnavailable", "cannot connect to the session bus"},
        {plainAddress, {"ready"}, "ServiceUnavailable", "org.freedesktop.DBus.Error.ServiceUnknown"},
        {plainAddress, {"specifiers"}, "ServiceUnavailable", "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " on " + c.address);
        std::vector<std::string> human{TOOL, "--address", c.address};
        human.insert(human.end(), c.args.begin(), c.args.end());
        std::vector<std::string> asJson = human;
        // Position 3 is just after the program, --address and its value, so the flag lands before
        // the command.
        asJson.insert(asJson.begin() + 3, "--json");
        Outcome words = Child(human, ToolEnv(), {"/dev/null", true}).Wait();
        EXPECT_EQ(words.status, 3);
        EXPECT_EQ(words.out, "");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix that both kinds of failure share.
        EXPECT_EQ(words.err.rfind("tarvik: cannot reach the ", 0), 0u) << words.err;
        EXPECT_NE(words.err.find(c.cause), std::string::npos) << words.err;
        Outcome object = Child(asJson, ToolEnv(), {"/dev/null", true}).Wait();
        EXPECT_EQ(object.status, 3);
        EXPECT_EQ(object.err, "");
        ASSERT_EQ(Lines(object.out).size(), 1u) << object.out;
        json reported = json::parse(object.out);
        EXPECT_EQ(reported["error"], c.error);
        EXPECT_NE(reported["message"].get<std::string>().find(c.cause), std::string::npos) << object.out;
    }
}

}  // namespace
