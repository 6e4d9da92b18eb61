// Installed applications from desktop entries, and the answers built on them.
#include "AppRequests.h"
#include "DesktopEntries.h"
#include "Launch.h"
#include "TarvikMessageLib.h"
#include "TestTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <map>

using namespace tarvik::service;
using namespace tarvik::testing;
namespace api = brenlo::tarvik::api;

namespace {

// Checks how applications are found in desktop entries, matched by specifier, and launched. Each
// fixture test writes entries and small programs into its own temporary tree, to which the
// environment points, and then calls the lookup functions directly or sends request XML through
// AnswerAppRequest and parses the events that come back. The launching tests start the recording
// program named here, which runs on its own: they wait for its output file to appear and compare
// the arguments and process state it wrote down.
const std::string RECORDER = TARVIK_RECORD_ARGS;

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
public:
    // The old value is saved only at the first Set of a name, so a test may change a variable
    // several times and still get back what was there before. A null value unsets the variable.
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
    // The saved flag tells a variable that was unset from one that was set but empty, so each
    // returns to its exact former state.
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

// Three data folders in precedence order: home, sys1, sys2.
class Apps : public ::testing::Test {
protected:
    // The three data folders exist only once a test writes into them. The tree's bin folder comes
    // first on the PATH and holds varqen-bin, so entries with that Exec line name a program that
    // can be found.
    void SetUp() override {
        env.Set("XDG_DATA_HOME", tree.Path("home").c_str());
        std::string dirs = tree.Path("sys1") + ":" + tree.Path("sys2");
        env.Set("XDG_DATA_DIRS", dirs.c_str());
        env.Set("PATH", (tree.Path("bin") + ":/usr/bin:/bin").c_str());
        tree.Write("bin/varqen-bin", "#!/bin/sh\n", 0755);
    }

    // The folders are worked out anew at each call, so a change to the environment or the tree in
    // the middle of a test takes effect at the next one.
    std::vector<apps::AppEntry> Installed() { return apps::FindInstalledApps(apps::DataDirs()); }

    // Keyed by desktop file id, which makes comparisons independent of the order in which the
    // applications were found. Tests that depend on precedence order use Installed instead.
    std::map<std::string, std::string> Specifiers() {
        std::map<std::string, std::string> out;
        for (const auto& app : Installed()) out[app.id] = app.specifier;
        return out;
    }

    // Members are destroyed in reverse order: the environment is put back first, and only then
    // does the tree it pointed to disappear.
    TestTree tree;
    ScopedEnv env;
};

template <typename Message>
Message Parse(const OutgoingEvent& event) {
    Message message;
    message.SetData(event.data.c_str());
    return message;
}

template <typename Message>
std::string Specifier(const Message& message) {
    // The size counts the closing NUL: for "varqen" it is 7, the call fills 7 characters, and the
    // last one is cut off so that the result compares equal to a plain string.
    std::string text(message.GetTargetSpecifierSize(), '\0');
    message.GetTargetSpecifier(&text[0]);
    text.resize(text.size() - 1);
    return text;
}

// Covers what element text needs, not attribute values. It goes character by character, so the
// ampersand of an entity it has just added is not escaped again.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c;
        }
    }
    return out;
}

// The specifier is escaped here, but the additional elements go in as they are, so the caller has
// to escape their text. The result starts as false; a true in the answer was therefore put there
// by the code under test.
std::string Request(const std::string& specifier, const std::string& more = "") {
    return "<data><targetSpecifier>" + Escape(specifier) + "</targetSpecifier>" + more +
           "<result>false</result></data>";
}

}  // namespace

TEST_F(Apps, DataDirsFollowTheXdgDefaults) {
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("XDG_DATA_DIRS", nullptr);
    env.Set("HOME", "/home/someone");
    EXPECT_EQ(apps::DataDirs(),
              (std::vector<std::string>{"/home/someone/.local/share", "/usr/local/share", "/usr/share"}));
    // Relative folders are invalid and ignored; empty means the default.
    env.Set("XDG_DATA_HOME", "relative/home");
    // Of the four pieces, the relative one and the empty one after the last colon are dropped,
    // which leaves /a and /b behind the default home folder.
    env.Set("XDG_DATA_DIRS", "/a:relative:/b:");
    EXPECT_EQ(apps::DataDirs(), (std::vector<std::string>{"/home/someone/.local/share", "/a", "/b"}));
    env.Set("XDG_DATA_DIRS", "");
    EXPECT_EQ(apps::DataDirs().back(), "/usr/share");
}

// The rejected entries each break a rule of their own, such as a missing key, an unknown field
// code or a program that is not there, while the rest of the entry stays usable. The whole map is
// compared at the end, so one that slipped through would show up under its file name.
TEST_F(Apps, OnlyValidVisibleEntriesWithOurKeysAreApplications) {
    const std::string exec = "varqen-bin";
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen-24", exec));
    // Folders below applications become part of the id, with each slash turned into a hyphen:
    // vendor/sub/nested.desktop is vendor-sub-nested.desktop.
    tree.Write("sys1/applications/vendor/sub/nested.desktop", Entry("KWBX", "kawbex", exec));
    tree.Write("sys1/applications/no-keys.desktop",
               "[Desktop Entry]\nType=Application\nName=X\nExec=varqen-bin\n");
    tree.Write("sys1/applications/no-code.desktop", Entry("", "a", exec));
    tree.Write("sys1/applications/no-specifier.desktop", Entry("AAAA", "", exec));
    // The name is what stands before the hyphen, and here that is empty.
    tree.Write("sys1/applications/hyphen-first.desktop", Entry("AAAA", "-24", exec));
    tree.Write("sys1/applications/hidden.desktop", Entry("AAAA", "b", exec, "Hidden=true\n"));
    tree.Write("sys1/applications/link.desktop",
               "[Desktop Entry]\nType=Link\nName=L\nURL=http://x\nX-Tarvik-AppCode=AAAA\n"
               "X-Tarvik-TargetSpecifier=c\n");
    tree.Write("sys1/applications/no-name.desktop",
               "[Desktop Entry]\nType=Application\nExec=varqen-bin\nX-Tarvik-AppCode=AAAA\n"
               "X-Tarvik-TargetSpecifier=d\n");
    tree.Write("sys1/applications/no-exec.desktop",
               "[Desktop Entry]\nType=Application\nName=N\nX-Tarvik-AppCode=AAAA\n"
               "X-Tarvik-TargetSpecifier=e\n");
    tree.Write("sys1/applications/bad-quote.desktop", Entry("AAAA", "f", "\"varqen-bin"));
    tree.Write("sys1/applications/bad-code.desktop", Entry("AAAA", "g", "varqen-bin %z"));
    tree.Write("sys1/applications/try-missing.desktop",
               Entry("AAAA", "h", exec, "TryExec=/nonexistent/program\n"));
    // The keys are all there, but the Desktop Entry group has to be the first one in the file.
    tree.Write("sys1/applications/group-second.desktop",
               "[Other]\nA=b\n" + Entry("AAAA", "i", exec));
    // A file that cannot be parsed must be passed over without ending the scan of its folder.
    tree.Write("sys1/applications/garbage.desktop", "\x01\x02 this is no key file [[[\n");
    tree.Write("sys1/applications/not-an-entry.txt", Entry("AAAA", "j", exec));

    EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{
                                {"good.desktop", "varqen-24"}, {"vendor-sub-nested.desktop", "kawbex"}}));
}

TEST_F(Apps, TheFirstFileOfADesktopFileIdWinsEvenWhenHidden) {
    tree.Write("sys2/applications/a.desktop", Entry("VRQA", "from-sys2", "varqen-bin"));
    tree.Write("sys1/applications/a.desktop", Entry("VRQA", "from-sys1", "varqen-bin"));
    // vendor/b.desktop and vendor-b.desktop share the id vendor-b.desktop.
    tree.Write("sys1/applications/vendor/b.desktop", Entry("KWBX", "b-sys1", "varqen-bin"));
    tree.Write("home/applications/vendor-b.desktop", Entry("KWBX", "b-home", "varqen-bin"));
    tree.Write("sys2/applications/c.desktop", Entry("TLMN", "c-sys2", "varqen-bin"));
    // The hidden entry in the home folder still claims the id, so c.desktop is missing from the
    // result altogether instead of falling back to the visible one in sys2.
    tree.Write("home/applications/c.desktop", Entry("TLMN", "c-home", "varqen-bin", "Hidden=true\n"));

    EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"a.desktop", "from-sys1"},
                                                                 {"vendor-b.desktop", "b-home"}}));
}

// A specifier with a version has to match whole, while a bare name also matches an entry with a
// version. It does not work the other way round: kawbex-1 does not fall back to the entry kawbex.
TEST_F(Apps, SpecifiersMatchWholeOrByNameOnly) {
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "varqen-24", "varqen-bin"));
    tree.Write("sys1/applications/2.desktop", Entry("VRQX", "varqen-25", "varqen-bin"));
    tree.Write("sys1/applications/3.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    auto installed = Installed();
    auto match = [&](const std::string& specifier) {
        const apps::AppEntry* app = apps::MatchApp(installed, specifier);
        return app ? app->specifier : std::string("none");
    };
    EXPECT_EQ(match("varqen"), "varqen-24");  // the first in precedence order
    EXPECT_EQ(match("varqen-25"), "varqen-25");
    EXPECT_EQ(match("varqen-26"), "none");
    // The start of a name is not enough: the bare name has to reach up to the hyphen of varqen-24,
    // and case counts.
    EXPECT_EQ(match("varq"), "none");
    EXPECT_EQ(match("VARQEN"), "none");
    EXPECT_EQ(match("kawbex"), "kawbex");
    EXPECT_EQ(match("kawbex-1"), "none");
    EXPECT_EQ(match(""), "none");
    EXPECT_EQ(match("-24"), "none");
}

TEST_F(Apps, AnEntryEditedInPlaceIsSeenEvenOnceItWasRead) {
    const std::string path = tree.Write("sys1/applications/y.desktop", Entry("YOSK", "yoskival-1", "varqen-bin"));
    // Files that have not changed for a while are not parsed again; wait
    // until this one is such a file.
    struct stat st;
    // The change time is in whole seconds here. With a file changed at second 100, the loop below
    // ends at 104, when more than three full seconds have passed.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    while (time(nullptr) <= st.st_ctim.tv_sec + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-1");
    // Asked twice, so that the second answer may come from what was remembered of the first; the
    // edit below has to get past exactly that.
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-1");

    // Same file, same size, rewritten where it is.
    {
        // Opening for both reading and writing keeps the file and its contents, so the bytes are
        // overwritten in place. The tree's own Write would rename a new file over it, which is
        // easier to notice.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out << Entry("YOSK", "yoskival-2", "varqen-bin");
    }
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The case only counts if neither the inode nor the size gives the edit away. The two
    // specifiers differ in one digit, so the lengths agree.
    ASSERT_EQ(after.st_ino, st.st_ino);
    ASSERT_EQ(after.st_size, st.st_size);
    // Also once the edit itself is old.
    while (time(nullptr) <= after.st_ctim.tv_sec + 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-2");
}

// The entry itself stays untouched while the program it names appears and goes away again. A check
// result remembered along with the parsed entry would fail the second or third expectation.
TEST_F(Apps, TryExecIsCheckedOnEveryRequest) {
    tree.Write("sys1/applications/t.desktop",
               Entry("YOSK", "yoskival", "varqen-bin", "TryExec=" + tree.Path("bin/late") + "\n"));
    EXPECT_TRUE(Installed().empty());
    tree.Write("bin/late", "#!/bin/sh\n", 0755);
    EXPECT_EQ(Installed().size(), 1u);
    tree.Remove("bin/late");
    EXPECT_TRUE(Installed().empty());
}

struct SplitCase {
    const char* text;
    std::vector<std::string> args;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, FollowsTheDesktopEntryQuotingRules) {
    // Filled beforehand, to show that a successful split replaces the contents rather than adding
    // to them; for an empty text the list must end up empty.
    std::vector<std::string> args{"left over"};
    ASSERT_TRUE(apps::SplitCommandLine(GetParam().text, args));
    EXPECT_EQ(args, GetParam().args);
}

// Inside double quotes a backslash is dropped before a double quote, a backquote, a dollar sign or
// another backslash, and kept before the x; outside quotes it is an ordinary character. Quotes may
// open in the middle of a word, so a"b c"d is the one argument ab cd, and an empty pair gives an
// empty argument. Single quotes and shell operators have no meaning, and a line feed separates
// words only outside quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase{"", {}}, SplitCase{"  \t\n ", {}}, SplitCase{"one \"two words\"  three", {"one", "two words", "three"}},
        SplitCase{"\"say \\\"hi\\\"\"", {"say \"hi\""}}, SplitCase{"\"a;b\" c|d ;", {"a;b", "c|d", ";"}},
        SplitCase{"$(touch x) `id`", {"$(touch", "x)", "`id`"}},
        SplitCase{"\"\\$(touch x)\" \"\\`id\\`\"", {"$(touch x)", "`id`"}},
        SplitCase{"\"line1\nline2\" a\nb", {"line1\nline2", "a", "b"}},
        SplitCase{"'single quoted'", {"'single", "quoted'"}}, SplitCase{"\"\" x", {"", "x"}},
        SplitCase{"a\"b c\"d", {"ab cd"}}, SplitCase{"\"back\\\\slash\" \"\\x\" out\\side", {"back\\slash", "\\x", "out\\side"}},
        SplitCase{"> < & * ? # ~ ( )", {">", "<", "&", "*", "?", "#", "~", "(", ")"}}));

// On failure the caller's list stays as it was. In the second text the last quote is escaped, so
// it belongs to the argument and the opening quote is never closed.
TEST(SplitErrors, AnUnterminatedQuoteIsRefused) {
    std::vector<std::string> args{"kept"};
    EXPECT_FALSE(apps::SplitCommandLine("a \"b c", args));
    EXPECT_FALSE(apps::SplitCommandLine("\"ends in escape\\\"", args));
    EXPECT_EQ(args, std::vector<std::string>{"kept"});
}

// A code that stands alone and has no value takes its argument with it, while --file=%f keeps the
// text around it and becomes --file=. The icon code yields two arguments, or none when the entry
// has no icon.
TEST(Exec, FieldCodesAreExpanded) {
    apps::AppEntry entry;
    entry.name = "Varqen";
    entry.file = "/apps/varqen.desktop";
    struct Case {
        const char* exec;
        const char* icon;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"prog %f --x %U %u %F", "", {"prog", "--x"}},
        {"prog %i", "ic", {"prog", "--icon", "ic"}},
        {"prog %i --y", "", {"prog", "--y"}},
        {"prog %c %k", "", {"prog", "Varqen", "/apps/varqen.desktop"}},
        {"prog 100%% --file=%f", "", {"prog", "100%", "--file="}},
        {"prog %d %D %n %N %v %m", "", {"prog"}},
        {"\"/opt/my app/bin\" \"a b\"", "", {"/opt/my app/bin", "a b"}},
    };
    for (const auto& c : cases) {
        entry.exec = c.exec;
        entry.icon = c.icon;
        std::vector<std::string> args;
        ASSERT_TRUE(apps::ExecArguments(entry, args)) << c.exec;
        EXPECT_EQ(args, c.args) << c.exec;
    }
    // Besides bad quoting, an unknown code and a lone percent sign at the end, a line is refused
    // when it leaves no program to run: %f expands to nothing, and an empty pair of quotes gives
    // an empty name.
    for (const char* bad : {"", "   ", "prog %z", "prog 50%", "\"unterminated", "%f", "\"\" a"}) {
        entry.exec = bad;
        std::vector<std::string> args;
        EXPECT_FALSE(apps::ExecArguments(entry, args)) << bad;
    }
}

// Two layers of escapes are undone in turn. The eight backslashes of this literal are four in the
// file, two once the key file value is read, and one after the quoting rules. The \s in the file
// becomes a space before the line is split, so c and d end up as separate arguments.
TEST_F(Apps, KeyFileEscapesComeBeforeQuoting) {
    // The format's own example: \\\\ in the file is one backslash in the
    // argument.
    tree.Write("sys1/applications/a.desktop", Entry("VRQA", "varqen", "varqen-bin \"a\\\\\\\\b\" c\\sd"));
    auto installed = Installed();
    ASSERT_EQ(installed.size(), 1u);
    std::vector<std::string> args;
    ASSERT_TRUE(apps::ExecArguments(installed[0], args));
    EXPECT_EQ(args, (std::vector<std::string>{"varqen-bin", "a\\b", "c", "d"}));
}

TEST_F(Apps, ProgramsAreFoundOnThePathOrByAbsolutePath) {
    // Lies in a folder of the PATH under the name asked for, so only the missing execute
    // permission can rule it out.
    tree.Write("bin/not-executable", "x", 0644);
    EXPECT_EQ(apps::FindProgram("varqen-bin"), tree.Path("bin/varqen-bin"));
    EXPECT_EQ(apps::FindProgram(tree.Path("bin/varqen-bin")), tree.Path("bin/varqen-bin"));
    EXPECT_EQ(apps::FindProgram("not-executable"), "");
    EXPECT_EQ(apps::FindProgram("bin/varqen-bin"), "");  // relative paths mean nothing here
    EXPECT_EQ(apps::FindProgram("bin"), "");              // a folder is no program
    EXPECT_EQ(apps::FindProgram("no-such-program"), "");
    // An empty PATH element would be the service's working folder.
    env.Set("PATH", ":relative");
    EXPECT_EQ(apps::FindProgram("varqen-bin"), "");
}

TEST_F(Apps, IsAppInstalledAndGetAppPathAnswerForInstalledVersionedAndMissing) {
    tree.Write("sys1/applications/v.desktop", Entry("VRQA", "varqen-24", "varqen-bin --x"));
    tree.Write("bin/kawbex-check", "#!/bin/sh\n", 0755);
    // The Exec line starts a wrapper, /usr/bin/env, and TryExec names the program that matters.
    // The path in the answer must therefore be the latter, looked up on the PATH.
    tree.Write("sys1/applications/k.desktop",
               Entry("KWBX", "kawbex-3", "/usr/bin/env kawbex", "TryExec=kawbex-check\n"));
    // Without a TryExec key the missing program does not make the entry invalid: the application
    // counts as installed and its path is empty.
    tree.Write("sys1/applications/n.desktop", Entry("TLMN", "tolmanic", "no-such-program"));

    struct Case {
        // Each specifier goes through both requests. The one with markup characters also shows
        // that the text is escaped and read back unchanged, in the answer as well as in the fault.
        std::string specifier;
        bool installed;
        std::string path;
    };
    const Case cases[] = {
        {"varqen", true, tree.Path("bin/varqen-bin")},
        {"varqen-24", true, tree.Path("bin/varqen-bin")},
        {"varqen-25", false, ""},
        {"kawbex", true, tree.Path("bin/kawbex-check")},  // TryExec wins
        {"tolmanic", true, ""},                           // installed, program not found
        {"gorsepath", false, ""},
        {"", false, ""},
        {"a<b&c", false, ""},
    };
    for (const auto& c : cases) {
        auto installed = AnswerAppRequest("tarvik.IsAppInstalled", Request(c.specifier));
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].type, "tarvik.IsAppInstalled");
        auto answer = Parse<api::IsAppInstalledMessage>(installed[0]);
        EXPECT_EQ(Specifier(answer), c.specifier);
        EXPECT_EQ(answer.GetResult(), c.installed) << c.specifier;

        auto path = AnswerAppRequest("tarvik.GetAppPath", Request(c.specifier));
        // A path request for an application that is not installed gives two events, the answer
        // itself and then an error message; IsAppInstalled gives just its answer in both cases.
        ASSERT_EQ(path.size(), c.installed ? 1u : 2u) << c.specifier;
        auto pathAnswer = Parse<api::GetAppPathMessage>(path[0]);
        EXPECT_EQ(Specifier(pathAnswer), c.specifier);
        std::string result(pathAnswer.GetResultSize(), '\0');
        pathAnswer.GetResult(&result[0]);
        // Compared as C strings, because the buffer was sized to include the closing NUL and would
        // differ from the plain string by that one character.
        EXPECT_STREQ(result.c_str(), c.path.c_str()) << c.specifier;
        if (!c.installed) {
            EXPECT_EQ(path[1].type, "tarvik.ErrorMessage");
            auto error = Parse<api::ErrorMessage>(path[1]);
            std::string code(error.GetErrorSize(), '\0'), fault(error.GetFaultSize(), '\0');
            error.GetError(&code[0]);
            error.GetFault(&fault[0]);
            EXPECT_STREQ(code.c_str(), "AppNotInstalled");
            // The reader prints an empty element back in the short form.
            std::string named = c.specifier.empty()
                                    ? "<targetSpecifier/>"
                                    : "<targetSpecifier>" + Escape(c.specifier) + "</targetSpecifier>";
            EXPECT_STREQ(fault.c_str(), ("<fault>" + named + "</fault>").c_str());
        }
    }
}

// Files 1 and 3 have different ids and codes but the same specifier, so both are installed and the
// name may appear only once. The entry from the home folder comes first by sorting, and its
// ampersand arrives unescaped.
TEST_F(Apps, TargetSpecifiersAreSortedAndUnique) {
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "varqen-24", "varqen-bin"));
    tree.Write("sys1/applications/2.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    tree.Write("sys2/applications/3.desktop", Entry("VRQX", "varqen-24", "varqen-bin"));
    tree.Write("home/applications/4.desktop", Entry("TLMN", "a&b", "varqen-bin"));
    auto out = AnswerAppRequest("tarvik.GetTargetSpecifiers", "<data><result></result></data>");
    ASSERT_EQ(out.size(), 1u);
    auto answer = Parse<api::GetTargetSpecifiersMessage>(out[0]);
    std::vector<std::string> list;
    for (unsigned long i = 0; i < answer.GetResultCount(); ++i) {
        std::string entry(answer.GetResultSize(i), '\0');
        answer.GetResult(i, &entry[0]);
        list.push_back(entry.substr(0, entry.size() - 1));
    }
    EXPECT_EQ(list, (std::vector<std::string>{"a&b", "kawbex", "varqen-24"}));
}

TEST_F(Apps, OtherTypesAreNoAppRequests) {
    EXPECT_FALSE(IsAppRequest("tarvik.IsAppRunning"));
    EXPECT_FALSE(IsAppRequest("tarvik.GetEndPoints"));
    // Types are compared with their case, so a lower-case spelling is a different type. A type
    // that is no app request gets an empty list rather than an error event.
    EXPECT_FALSE(IsAppRequest("tarvik.isappinstalled"));
    EXPECT_TRUE(AnswerAppRequest("tarvik.HostMessage.x", "<data/>").empty());
    // Unreadable request data reads as an empty specifier: nothing matches.
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    auto out = AnswerAppRequest("tarvik.IsAppInstalled", "<<not xml");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(Parse<api::IsAppInstalledMessage>(out[0]).GetResult());
}

// Launching the recording program.
class Launching : public Apps {
protected:
    std::vector<OutgoingEvent> Launch(const std::string& specifier, const std::string& cmdLine) {
        // The command line is escaped here because Request inserts additional elements unchanged.
        // Focus is sent as true so that a test can tell whether it comes back in the answer.
        return AnswerAppRequest("tarvik.LaunchApp",
                                Request(specifier, "<cmdLine>" + Escape(cmdLine) + "</cmdLine><focus>true</focus>"));
    }
    static bool Result(const std::vector<OutgoingEvent>& out) {
        // An empty list counts as a failed launch; the check comes first, so the first event is
        // read only when there is one.
        return !out.empty() && Parse<api::LaunchAppMessage>(out[0]).GetResult();
    }
};

TEST_F(Launching, HostileCommandLinesArriveAsArgumentsAndRunNothing) {
    tree.Write("sys1/applications/rec.desktop",
               Entry("VRQA", "varqen-24", RECORDER + " " + tree.Path("out") + " --from-exec %U"));
    // Each numbered marker belongs to one construct a shell would act on: a semicolon, a pipe, a
    // quoted $( ), backquotes, escaped backquotes in quotes, and &&. If any of them ran, its file
    // would appear in the tree.
    std::string m = tree.Path("marker");
    std::string cmdLine = "plain \"two words\" \"q\\\"uote\" a;touch " + m + "1 |touch " + m +
                          "2 \"$(touch " + m + "3)\" `touch " + m + "4` \"\\`touch " + m +
                          "5\\`\" \"multi\nline\" && touch " + m + "6 < > 'x'";
    auto out = Launch("varqen", cmdLine);
    ASSERT_EQ(out.size(), 1u);
    auto answer = Parse<api::LaunchAppMessage>(out[0]);
    EXPECT_TRUE(answer.GetResult());
    EXPECT_TRUE(answer.GetFocus());
    EXPECT_EQ(Specifier(answer), "varqen");
    std::string echoed(answer.GetCmdLineSize(), '\0');
    answer.GetCmdLine(&echoed[0]);
    EXPECT_STREQ(echoed.c_str(), cmdLine.c_str());

    ASSERT_TRUE(tree.WaitFor("out"));
    // The arguments of the Exec line come first, with %U gone since there are no files, and then
    // those of the request. The output path is missing because the recorder takes it as its own
    // first argument.
    EXPECT_EQ(SplitRecorded(tree.Read("out")),
              (std::vector<std::string>{"--from-exec", "plain", "two words", "q\"uote", "a;touch",
                                        m + "1", "|touch", m + "2", "$(touch " + m + "3)", "`touch",
                                        m + "4`", "`touch " + m + "5`", "multi\nline", "&&", "touch",
                                        m + "6", "<", ">", "'x'"}));
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(tree.Exists("marker" + std::to_string(i))) << i;
}

TEST_F(Launching, TheProgramIsDetachedWithACleanStart) {
    tree.Write("sys1/applications/rec.desktop", Entry("VRQA", "varqen", RECORDER + " " + tree.Path("out")));
    // What the service might hold: a descriptor without close-on-exec, an
    // ignored and a blocked signal.
    int leaked = open("/dev/null", O_RDONLY);
    // Has to lie above the three standard descriptors, otherwise the list of open ones in the
    // recording could not show that it leaked.
    ASSERT_GE(leaked, 3);
    struct sigaction ignore = {}, oldAction;
    ignore.sa_handler = SIG_IGN;
    // An ignored signal and a blocked one are both kept across exec, so the new program starts
    // without them only if the launcher resets them.
    sigaction(SIGPIPE, &ignore, &oldAction);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &oldMask);

    env.Set("DBUS_STARTER_ADDRESS", "unix:path=/only/for/the/service");
    env.Set("TARVIK_TEST_MARK", "passed on");

    // Only stored for now: a failing ASSERT returns from the test at once, and the signal settings
    // have to be put back before that for the tests that follow in this process.
    bool started = Result(Launch("varqen", ""));

    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldAction, nullptr);
    close(leaked);
    ASSERT_TRUE(started);
    ASSERT_TRUE(tree.WaitFor("out"));
    EXPECT_TRUE(SplitRecorded(tree.Read("out")).empty());
    // Needs no wait of its own, since the recorder finishes this file before the one waited for
    // above.
    std::string info = tree.Read("out.info");
    EXPECT_NE(info.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nfds=0 1 2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nblocked=0000000000000000\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nignored=0000000000000000\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDBUS_STARTER_ADDRESS=(unset)\nTARVIK_TEST_MARK=passed on\n"), std::string::npos) << info;
    // A session of its own, which is not ours.
    size_t at = info.find("sid=");
    ASSERT_NE(at, std::string::npos);
    // The 4 skips the length of "sid=". The check against 0 after this one makes sure that a
    // number was really read, as atol returns 0 for text without digits.
    EXPECT_NE(std::atol(info.c_str() + at + 4), static_cast<long>(getsid(0)));
    EXPECT_NE(std::atol(info.c_str() + at + 4), 0L);
}

TEST_F(Launching, AProgramThatCannotBeExecutedAnswersFalse) {
    // The literal is in two parts because a hex escape takes every hex digit that follows, and the
    // E would otherwise become part of it.
    tree.Write("bin/garbage", "\x7f" "ELF but not really", 0755);    // exec fails: ENOEXEC
    // The script itself exists and is executable; the error comes from the interpreter on its
    // first line.
    tree.Write("bin/script", "#!/nonexistent/interpreter\n", 0755);  // exec fails: ENOENT
    tree.Write("bin/plain", "data", 0644);                           // not executable
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "garbage", "garbage"));
    tree.Write("sys1/applications/2.desktop", Entry("VRQA", "script", tree.Path("bin/script")));
    tree.Write("sys1/applications/3.desktop", Entry("VRQA", "plain", tree.Path("bin/plain")));
    tree.Write("sys1/applications/4.desktop", Entry("VRQA", "nowhere", "no-such-program"));
    // The program is fine here, but its working folder cannot be entered. It must not run
    // somewhere else instead, which the check for the file out confirms further down.
    tree.Write("sys1/applications/5.desktop",
               Entry("VRQA", "workdir", RECORDER + " " + tree.Path("out"), "Path=/nonexistent\n"));
    for (const char* specifier : {"garbage", "script", "plain", "nowhere", "workdir"}) {
        auto out = Launch(specifier, "");
        ASSERT_EQ(out.size(), 1u) << specifier;  // installed: no error notification
        EXPECT_FALSE(Result(out)) << specifier;
    }
    // A command line that does not split is not guessed at.
    tree.Write("sys1/applications/6.desktop", Entry("VRQA", "rec", RECORDER + " " + tree.Path("out")));
    EXPECT_FALSE(Result(Launch("rec", "\"unterminated")));
    EXPECT_FALSE(tree.Exists("out"));

    int error = 0;
    // Even though the program is detached, a failed exec is reported back to the caller, along
    // with the error number of that exec.
    EXPECT_FALSE(apps::LaunchDetached(tree.Path("bin/garbage"), {"garbage"}, "", &error));
    EXPECT_EQ(error, ENOEXEC);
    EXPECT_FALSE(apps::LaunchDetached("relative/path", {"x"}, "", &error));
}

TEST_F(Launching, AMissingApplicationIsNotInstalled) {
    auto out = Launch("varqen", "a b");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(Result(out));
    EXPECT_EQ(out[1].type, "tarvik.ErrorMessage");
    // Searched in the raw text of the event, so this also fixes the order of the elements and the
    // way the specifier is nested inside the fault.
    EXPECT_NE(out[1].data.find("<error>AppNotInstalled</error><fault><targetSpecifier>varqen</targetSpecifier></fault>"),
              std::string::npos);
}

TEST_F(Launching, TheWorkingFolderIsThePathKey) {
    // Written only for its side effect: Write makes the folders above a file, and the working
    // folder has to exist before the launch.
    tree.Write("work/.keep", "");
    tree.Write("sys1/applications/1.desktop",
               Entry("VRQA", "varqen", RECORDER + " out-in-workdir", "Path=" + tree.Path("work") + "\n"));
    ASSERT_TRUE(Result(Launch("varqen", "")));
    EXPECT_TRUE(tree.WaitFor("work/out-in-workdir"));
}
