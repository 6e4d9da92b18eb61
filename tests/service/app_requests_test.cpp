// SPDX-License-Identifier: MIT
// Installed applications from desktop entries, and the answers built on them.
#include "Answers.h"
#include "AppsFixture.h"
#include "DesktopEntries.h"
#include "Launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

using namespace tarvik::service;
using namespace tarvik::test;
namespace api = brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;

namespace {

// Runs the code that scans desktop entries, matches specifiers, splits command lines and starts
// programs against real files in a test tree, then checks answers, scan counters and log lines.
// Apps tests call the scanner directly; Answers tests send request XML through the answerer and
// parse the events that come back, so they also cover the reply format. Tests lay out their files
// first and then scan, because the results come from the state of the tree and the environment at
// that moment. Launch tests start a recorder program, which leaves its arguments and process state
// in files the test then waits for and reads.
const std::string RECORDER = TARVIK_RECORD_ARGS;

class Apps : public AppsTest {
protected:
    // The data folders are worked out again on each call, so a variable changed in the middle of a
    // test counts from the next scan. The scanner itself stays the same, and with it the cache of
    // parsed entries.
    std::vector<apps::AppEntry> Installed() { return installed.Find(apps::DataDirs()); }

    // Keyed by desktop file id, so two entries with the same specifier both stay visible.
    // Comparing the whole map also catches entries that should not have been found.
    std::map<std::string, std::string> Specifiers() {
        std::map<std::string, std::string> out;
        for (const auto& app : Installed()) out[app.id] = app.specifier;
        return out;
    }

    // Describes the latest scan made through the installed member, so call Installed() or
    // Specifiers() first and read this before the next one. Scans by a test's own InstalledApps
    // object do not show here.
    const apps::ScanStats& Stats() const { return installed.LastScan(); }

    // The sink points into log. That is a member of the base class, so it is constructed before
    // this scanner and destroyed after it.
    apps::InstalledApps installed{Settings().scan, log.Sink()};
};

// Answers as the worker makes them, called directly.
class Answers : public Apps {
protected:
    // An empty list means the type is not an application request. Otherwise the answer comes
    // first, and an error notification may follow it as a second event.
    std::vector<OutgoingEvent> Answer(const std::string& type, const std::string& data) {
        return answerer.Answer(type, data);
    }
    // The specifier and command line are XML-escaped into the request, so tests can pass quotes,
    // line breaks and markup characters as they are. The request asks for focus, which the answer
    // should repeat.
    std::vector<OutgoingEvent> Launch(const std::string& specifier, const std::string& cmdLine) {
        return Answer("tarvik.LaunchApp", LaunchRequest(specifier, cmdLine));
    }

    // Built with its own settings and not connected to the installed member, so Stats() says
    // nothing about requests answered here. Its log lines do go to the shared log.
    apps::Answerer answerer{NO_BUS, Settings(), log.Sink(), -1, nullptr};
};

using Launching = Answers;


}  // namespace

// The list is in order of precedence: the user's folder first, then the system folders as they are
// named. Later tests rely on this order to decide which of two files with one id wins.
TEST_F(Apps, DataDirsFollowTheXdgDefaults) {
    env.Set("XDG_DATA_HOME", nullptr);
    env.Set("XDG_DATA_DIRS", nullptr);
    env.Set("HOME", "/home/someone");
    EXPECT_EQ(apps::DataDirs(),
              (std::vector<std::string>{"/home/someone/.local/share", "/usr/local/share", "/usr/share"}));
    // Relative folders are invalid and ignored; empty means the default.
    env.Set("XDG_DATA_HOME", "relative/home");
    // Of the four elements only /a and /b are kept: "relative" is not absolute, and the trailing
    // colon leaves an empty element that is dropped rather than read as the current folder.
    env.Set("XDG_DATA_DIRS", "/a:relative:/b:");
    EXPECT_EQ(apps::DataDirs(), (std::vector<std::string>{"/home/someone/.local/share", "/a", "/b"}));
    env.Set("XDG_DATA_DIRS", "");
    EXPECT_EQ(apps::DataDirs().back(), "/usr/share");
}

// The rejected files each break a single rule and carry a specifier of their own where they have
// one, so a rule that stops working shows up in the map as one recognisable extra entry.
TEST_F(Apps, OnlyValidVisibleEntriesWithOurKeysAreApplications) {
    const std::string exec = "varqen-bin";
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen-24", exec));
    // The id is the path below applications with slashes turned into hyphens, so
    // vendor/sub/nested.desktop is expected as vendor-sub-nested.desktop.
    tree.Write("sys1/applications/vendor/sub/nested.desktop", Entry("KWBX", "kawbex", exec));
    tree.Write("sys1/applications/no-keys.desktop",
               "[Desktop Entry]\nType=Application\nName=X\nExec=varqen-bin\n");
    tree.Write("sys1/applications/no-code.desktop", Entry("", "a", exec));
    tree.Write("sys1/applications/no-specifier.desktop", Entry("AAAA", "", exec));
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
    // An unknown field code rejects the entry during the scan already, not only when somebody
    // tries to launch it.
    tree.Write("sys1/applications/bad-code.desktop", Entry("AAAA", "g", "varqen-bin %z"));
    tree.Write("sys1/applications/try-missing.desktop",
               Entry("AAAA", "h", exec, "TryExec=/nonexistent/program\n"));
    // The group with the right keys is present but comes second. A desktop entry must start with
    // its Desktop Entry group, so this file does not count.
    tree.Write("sys1/applications/group-second.desktop",
               "[Other]\nA=b\n" + Entry("AAAA", "i", exec));
    tree.Write("sys1/applications/garbage.desktop", "\x01\x02 this is no key file [[[\n");
    tree.Write("sys1/applications/not-an-entry.txt", Entry("AAAA", "j", exec));
    tree.Write("sys1/applications/bad-bool.desktop", Entry("AAAA", "k", exec, "Terminal=maybe\n"));
    // D-Bus starts it, so it needs no Exec line.
    tree.Write("sys1/applications/org.example.Bus.desktop",
               "[Desktop Entry]\nType=Application\nName=B\nDBusActivatable=true\n"
               "X-Tarvik-AppCode=BBBB\nX-Tarvik-TargetSpecifier=bus\n");

    // The map must match exactly: three valid files, and nothing from the others in the folder.
    EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"good.desktop", "varqen-24"},
                                                                 {"vendor-sub-nested.desktop", "kawbex"},
                                                                 {"org.example.Bus.desktop", "bus"}}));
}

// Precedence is decided by id before visibility is looked at. If hidden files were dropped first,
// a user could not mask a system entry by placing a hidden one in the home folder.
TEST_F(Apps, TheFirstFileOfADesktopFileIdWinsEvenWhenHidden) {
    tree.Write("sys2/applications/a.desktop", Entry("VRQA", "from-sys2", "varqen-bin"));
    tree.Write("sys1/applications/a.desktop", Entry("VRQA", "from-sys1", "varqen-bin"));
    // vendor/b.desktop and vendor-b.desktop share the id vendor-b.desktop.
    tree.Write("sys1/applications/vendor/b.desktop", Entry("KWBX", "b-sys1", "varqen-bin"));
    tree.Write("home/applications/vendor-b.desktop", Entry("KWBX", "b-home", "varqen-bin"));
    tree.Write("sys2/applications/c.desktop", Entry("TLMN", "c-sys2", "varqen-bin"));
    // This file wins the id c.desktop and is then left out for being hidden, so c-sys2 must not
    // come back in its place.
    tree.Write("home/applications/c.desktop", Entry("TLMN", "c-home", "varqen-bin", "Hidden=true\n"));

    EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"a.desktop", "from-sys1"},
                                                                 {"vendor-b.desktop", "b-home"}}));
}

TEST_F(Apps, ANameOnlySpecifierPicksTheHighestVersion) {
    // The position in this list becomes the file name, so varqen-25 is 1.desktop and the expected
    // text "varqen-25 1" names both the specifier and the exact file. That is what tells the two
    // ecover-24 entries, 5 and 7, apart.
    const char* const specifiers[] = {"varqen-24", "varqen-25", "kawbex", "ecover-23", "ecover-9",
                                      "ecover-24", "ecover", "ecover-24", "nova-1.10", "nova-1.9"};
    for (size_t i = 0; i < sizeof specifiers / sizeof specifiers[0]; ++i)
        tree.Write("sys1/applications/" + std::to_string(i) + ".desktop",
                   Entry("VRQA", specifiers[i], "varqen-bin"));
    auto installed = Installed();
    struct Case {
        const char* specifier;
        const char* matched;  // the specifier and file of the matched entry
    } cases[] = {
        {"varqen", "varqen-25 1"}, {"varqen-24", "varqen-24 0"}, {"varqen-26", "none"},
        {"ecover", "ecover-24 5"},  // the first of two equal versions
        {"ecover-9", "ecover-9 4"}, {"nova", "nova-1.10 8"},  {"kawbex", "kawbex 2"},
        {"kawbex-1", "none"},       {"varq", "none"},          {"VARQEN", "none"},
        {"", "none"},               {"-24", "none"},
    };
    // A bare name takes the highest version by number: ecover gives 24, where a comparison as text
    // would give 9. A specifier with a version must match exactly, so varqen-26 does not fall back
    // to 25. Parts of names and other letter case do not match.
    for (const auto& c : cases) {
        const apps::AppEntry* app = apps::MatchApp(installed, c.specifier);
        EXPECT_EQ(app ? app->specifier + " " + app->id.substr(0, app->id.find('.')) : std::string("none"),
                  c.matched)
            << c.specifier;
    }
}

// Compared as text, "10" would sort before "9" and "1.10" before "1.9"; as numbers both are
// greater. An empty version ranks below a present one, and letters are compared in alphabetical
// order.
TEST(Versions, DigitRunsCompareByValue) {
    struct Case {
        const char* a;
        const char* b;
    } greater[] = {{"24", "23"}, {"10", "9"}, {"1.10", "1.9"}, {"2", ""}, {"2b", "2a"}, {"beta", "alpha"}};
    // Each pair is checked in both directions, since picking a highest version needs the sign to
    // flip when the arguments are swapped.
    for (const auto& c : greater) {
        EXPECT_GT(apps::CompareVersions(c.a, c.b), 0) << c.a << " > " << c.b;
        EXPECT_LT(apps::CompareVersions(c.b, c.a), 0) << c.b << " < " << c.a;
    }
    EXPECT_EQ(apps::CompareVersions("24", "24"), 0);
}

// The parse counter tells a cached answer from a fresh one: 1 for the first scan, 0 for the
// repeat, and 1 again after the edit. The specifier alone could not show that the second scan read
// nothing.
TEST_F(Apps, AnEditedEntryIsReadAgainAndAnUnchangedOneIsNot) {
    const std::string path = tree.Write("sys1/applications/y.desktop", Entry("YOSK", "yoskival-1", "varqen-bin"));
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-1");
    EXPECT_EQ(Stats().parsed, 1u);
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-1");
    EXPECT_EQ(Stats().parsed, 0u);

    // Same file, same size, rewritten where it is, until its change time
    // moved (file times are coarser than the clock).
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Opening for both input and output neither truncates nor replaces the file, so the inode
        // stays. Both specifiers have the same length, so the size stays too, and only the file's
        // times can give the edit away.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out << Entry("YOSK", "yoskival-2", "varqen-bin");
        out.close();
        ASSERT_EQ(stat(path.c_str(), &after), 0);
    } while (after.st_ctim.tv_nsec == before.st_ctim.tv_nsec && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             std::chrono::steady_clock::now() < deadline);
    // If the inode or the size had changed, the cache could notice the edit by that alone, and the
    // test would no longer prove that the change time is compared.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(Specifiers()["y.desktop"], "yoskival-2");
    EXPECT_EQ(Stats().parsed, 1u);
}

TEST_F(Apps, ARecentlyChangedEntryIsAlwaysReadAgain) {
    // Within the margin the cache trusts no file time.
    apps::ScanSettings settings;
    // The file is written moments before the scan, so it is well inside one hour and its times are
    // not relied on. With the zero margin of Settings() the second round would report 0 parsed.
    settings.recentMargin = std::chrono::hours(1);
    apps::InstalledApps wary(settings);
    tree.Write("sys1/applications/y.desktop", Entry("YOSK", "yoskival-1", "varqen-bin"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(wary.Find(apps::DataDirs()).size(), 1u);
        EXPECT_EQ(wary.LastScan().parsed, 1u);
    }
}

// The entry file is not touched between the three scans, so its cached parse stays valid. The
// result may only change because the TryExec program is looked up again each time.
TEST_F(Apps, TryExecIsCheckedOnEveryRequest) {
    tree.Write("sys1/applications/t.desktop",
               Entry("YOSK", "yoskival", "varqen-bin", "TryExec=" + tree.Path("bin/late") + "\n"));
    EXPECT_TRUE(Installed().empty());
    tree.Write("bin/late", "#!/bin/sh\n", 0755);
    EXPECT_EQ(Installed().size(), 1u);
    tree.Remove("bin/late");
    EXPECT_TRUE(Installed().empty());
}

// Each of these could hold up a simple reader: opening a FIFO waits for a writer, /dev/zero never
// ends, and a leased file blocks an ordinary open. The symbolic links check that the target's kind
// counts, not the link's.
TEST_F(Apps, FifosDevicesAndLeasedFilesAreSkippedWithoutWaiting) {
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    ASSERT_EQ(mkfifo(tree.Path("sys1/applications/fifo.desktop").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo.desktop", tree.Path("sys1/applications/to-fifo.desktop").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", tree.Path("sys1/applications/device.desktop").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("sys1/applications/fifo-folder").c_str(), 0644), 0);
    tree.Write("sys1/applications/leased.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    // Taken after the entry has been written and closed, because a write lease is only granted
    // while nobody else has the file open. The lease is a local, so it is given up before the
    // fixture's tree is destroyed.
    Lease lease(tree.Path("sys1/applications/leased.desktop"));
    ASSERT_TRUE(lease.Held());

    // The leased entry is passed over at once, not read once the lease
    // breaks 45 s later.
    EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"good.desktop", "varqen"}}));
}

// Looking at the file's kind first and opening it afterwards is not enough when the file can
// change in between. A scan that opened the FIFO and waited would hang this loop.
TEST_F(Apps, AFifoSwappedInDuringScansNeverHoldsOne) {
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    FifoSwapper swapper(tree, "sys1/applications/swap.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    ASSERT_TRUE(swapper.Running());
    size_t withGood = 0;
    // Only good.desktop is counted, once per scan at most. Whether swap.desktop shows up in a
    // given round depends on which file was in place at that moment, so nothing is claimed about
    // it here.
    for (int i = 0; i < 300; ++i) withGood += Specifiers().count("good.desktop");
    EXPECT_EQ(withGood, 300u);
    // Joins the swapping thread and leaves the regular file at the path, so the next scan has one
    // certain outcome.
    swapper.Stop();
    EXPECT_EQ(Specifiers().count("swap.desktop"), 1u);
}

TEST_F(Apps, LinksAndLoopsCostOneVisitPerFolderAndAliasesOneParse) {
    tree.Write("sys1/applications/real.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    tree.Write("sys1/applications/sub/x.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    for (const char* loop : {"loop1", "loop2", "loop3", "loop4"})
        ASSERT_EQ(symlink(".", tree.Path(std::string("sys1/applications/") + loop).c_str()), 0);
    // From sub this leads back to applications, a loop over two levels. The links to "." loop
    // within one level.
    ASSERT_EQ(symlink("..", tree.Path("sys1/applications/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("real.desktop", tree.Path("sys1/applications/alias.desktop").c_str()), 0);
    // sys2's folder is sys1's under another name.
    ASSERT_EQ(mkdir(tree.Path("sys2").c_str(), 0755), 0);
    ASSERT_EQ(symlink(tree.Path("sys1/applications").c_str(), tree.Path("sys2/applications").c_str()), 0);

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"alias.desktop", "varqen"},
                                                                     {"real.desktop", "varqen"},
                                                                     {"sub-x.desktop", "kawbex"}}));
        // Just applications and sub count. The four loops, sub/up and the whole of
        // sys2/applications lead to folders already visited, and a repeat visit would add ids such
        // as loop1-real.desktop.
        EXPECT_EQ(Stats().folders, 2u);
        EXPECT_EQ(Stats().entries, 3u);
        // The alias shares real.desktop's parse; the second round reads nothing.
        EXPECT_EQ(Stats().parsed, round == 0 ? 2u : 0u);
    }
}

TEST_F(Apps, OversizedEntriesAreSkippedWithOneLogLine) {
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    // 300 MB, sparse: the size alone turns it away, nothing of it is read.
    const std::string huge = tree.Write("sys1/applications/huge.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    // Only the size changes: the valid entry text is still at the start of the file, so a reader
    // that looked just at the beginning would accept it.
    ASSERT_EQ(truncate(huge.c_str(), 300 << 20), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Specifiers(), (std::map<std::string, std::string>{{"good.desktop", "varqen"}}));
    // Three scans met the same file, but it is reported once. Repeating the line for each request
    // would flood the log for as long as the file stays there.
    EXPECT_EQ(log.Count(huge), 1u) << log.All();

    // At the bound an entry still counts; one byte more and it does not.
    apps::ScanSettings settings;
    settings.maxEntryBytes = 4096;
    for (size_t size : {size_t(4096), size_t(4097)}) {
        std::string text = Entry("TLMN", "tolmanic", "varqen-bin");
        // Brings the file to exactly size bytes with a comment line: "# " takes two and the line
        // break one, so size - text.size() - 3 letters fill the rest. The file sits in home, so it
        // takes precedence over the huge one in sys1, which has the same id.
        tree.Write("home/applications/huge.desktop", text + "# " + std::string(size - text.size() - 3, 'x') + "\n");
        apps::InstalledApps bounded(settings);
        auto found = bounded.Find(apps::DataDirs());
        EXPECT_EQ(apps::MatchApp(found, "tolmanic") != nullptr, size == 4096) << size;
    }
}

// Six nested folders hold one entry each, so folders and entries grow together and a bound shows
// exactly where the scan stopped. Entries found before that point are still returned.
TEST_F(Apps, FolderAndEntryBoundsEndAScan) {
    std::string folder = "sys1/applications";
    for (int depth = 0; depth < 6; ++depth) {
        tree.Write(folder + "/e.desktop", Entry("VRQA", "v" + std::to_string(depth), "varqen-bin"));
        folder += "/z";  // after e.desktop: entries first, then deeper
    }
    struct Case {
        // With at most 2 entries, 3 folders are still counted: the scan has to enter the third one
        // to meet the entry that goes over the bound. With at most 3 folders, each of the three
        // gives its entry.
        size_t maxFolders, maxEntries, folders, entries;
    } cases[] = {{3, 100, 3, 3}, {100, 2, 3, 2}, {100, 100, 6, 6}};
    for (const auto& c : cases) {
        apps::ScanSettings settings;
        settings.maxFolders = c.maxFolders;
        settings.maxEntries = c.maxEntries;
        // Fresh for each case so that counts do not add up across cases, and declared before the
        // scanner, whose sink points into it.
        LogLines lines;
        apps::InstalledApps bounded(settings, lines.Sink());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(bounded.Find(apps::DataDirs()).size(), c.entries);
            EXPECT_EQ(bounded.LastScan().folders, c.folders);
            EXPECT_EQ(bounded.LastScan().entries, c.entries);
        }
        // Once while it lasts, not once per request.
        EXPECT_EQ(lines.Count("the rest is not read"), c.entries < 6 ? 1u : 0u);
    }
}

struct SplitCase {
    const char* text;
    std::vector<std::string> args;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// The expected arguments are also quoted and split again. Whatever the splitter can produce,
// QuoteArgument must be able to express, including empty arguments, line breaks and backslashes.
TEST_P(Split, FollowsTheDesktopEntryQuotingRulesAndQuotingGivesTheArgumentsBack) {
    // Starts with an old value to show that a successful split replaces the contents instead of
    // appending to them.
    std::vector<std::string> args{"left over"};
    ASSERT_TRUE(apps::SplitCommandLine(GetParam().text, args));
    EXPECT_EQ(args, GetParam().args);
    std::string quoted;
    for (const auto& arg : args) quoted += apps::QuoteArgument(arg) + " ";
    std::vector<std::string> again;
    ASSERT_TRUE(apps::SplitCommandLine(quoted, again)) << quoted;
    EXPECT_EQ(again, args) << quoted;
}

// Quotes may open in the middle of a word, so a"b c"d is the single argument "ab cd". Inside
// quotes a backslash is dropped only before a character that needs escaping, so \x keeps it;
// outside quotes it is an ordinary character. Single quotes, pipes and dollar signs have no
// meaning at all.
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

TEST(SplitErrors, AnUnterminatedQuoteIsRefused) {
    std::vector<std::string> args{"kept"};
    EXPECT_FALSE(apps::SplitCommandLine("a \"b c", args));
    // The backslash makes the last quote part of the text, so the quoted section never closes.
    EXPECT_FALSE(apps::SplitCommandLine("\"ends in escape\\\"", args));
    // A refused line leaves the output as it was, so after a failure the contents are the caller's
    // old ones and not half a result.
    EXPECT_EQ(args, std::vector<std::string>{"kept"});
}

TEST(Exec, FieldCodesAreExpanded) {
    apps::AppEntry entry;
    entry.name = "Varqen";
    entry.file = "/apps/varqen.desktop";
    struct Case {
        const char* exec;
        const char* icon;
        std::vector<std::string> args;
    };
    // File and URL codes expand to nothing: alone they vanish as an argument, but in --file=%f the
    // rest of the word remains. %i becomes two arguments when there is an icon and none otherwise,
    // and %% is a plain percent sign.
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
    // "%f" fails because nothing is left to run once it has expanded, and the last case because
    // its program name is empty. A lone % at the end is as invalid as an unknown code.
    for (const char* bad : {"", "   ", "prog %z", "prog 50%", "\"unterminated", "%f", "\"\" a"}) {
        entry.exec = bad;
        std::vector<std::string> args;
        EXPECT_FALSE(apps::ExecArguments(entry, args)) << bad;
    }
}

// The file holds four backslashes; reading the key file halves them to two, and splitting the
// quoted text leaves one. Likewise \s turns into a space first, so c\sd arrives as the two
// arguments c and d. In the other order it would stay one argument.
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

TEST_F(Answers, IsAppInstalledAndGetAppPathAnswerForInstalledVersionedAndMissing) {
    tree.Write("sys1/applications/v.desktop", Entry("VRQA", "varqen-24", "varqen-bin --x"));
    tree.Write("bin/kawbex-check", "#!/bin/sh\n", 0755);
    tree.Write("sys1/applications/k.desktop",
               Entry("KWBX", "kawbex-3", "/usr/bin/env kawbex", "TryExec=kawbex-check\n"));
    // There is no TryExec key, so the entry counts as installed although its program does not
    // exist. The missing program only shows as an empty path.
    tree.Write("sys1/applications/n.desktop", Entry("TLMN", "tolmanic", "no-such-program"));

    struct Case {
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
        auto installed = Answer("tarvik.IsAppInstalled", Request(c.specifier));
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].type, "tarvik.IsAppInstalled");
        auto answer = Parse<api::IsAppInstalledMessage>(installed[0]);
        // The answer repeats the specifier as it was asked for, not the one that matched: a
        // request for varqen gets varqen back even though the entry says varqen-24.
        EXPECT_EQ(Specifier(answer), c.specifier);
        EXPECT_EQ(answer.GetResult(), c.installed) << c.specifier;

        auto path = Answer("tarvik.GetAppPath", Request(c.specifier));
        // An application that is not installed gets its ordinary answer first and an ErrorMessage
        // second. Installed with no program found is no error, so tolmanic gets one event with an
        // empty path.
        ASSERT_EQ(path.size(), c.installed ? 1u : 2u) << c.specifier;
        auto pathAnswer = Parse<api::GetAppPathMessage>(path[0]);
        EXPECT_EQ(Specifier(pathAnswer), c.specifier);
        const std::string result = CopyOut(pathAnswer.GetResultSize(), [&](char* b) { pathAnswer.GetResult(b); });
        EXPECT_STREQ(result.c_str(), c.path.c_str()) << c.specifier;
        if (!c.installed) {
            EXPECT_EQ(path[1].type, "tarvik.ErrorMessage");
            auto error = Parse<api::ErrorMessage>(path[1]);
            const std::string code = CopyOut(error.GetErrorSize(), [&](char* b) { error.GetError(b); });
            const std::string fault = CopyOut(error.GetFaultSize(), [&](char* b) { error.GetFault(b); });
            EXPECT_STREQ(code.c_str(), "AppNotInstalled");
            // The reader prints an empty element back in the short form.
            std::string named = c.specifier.empty()
                                    ? "<targetSpecifier/>"
                                    : "<targetSpecifier>" + XmlText(c.specifier) + "</targetSpecifier>";
            EXPECT_STREQ(fault.c_str(), ("<fault>" + named + "</fault>").c_str());
        }
    }
}

// Files 1 and 3 share varqen-24 under different codes and must give one item. The name a&b also
// has to survive being escaped in the answer and read back.
TEST_F(Answers, TargetSpecifiersAreSortedAndUnique) {
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "varqen-24", "varqen-bin"));
    tree.Write("sys1/applications/2.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    tree.Write("sys2/applications/3.desktop", Entry("VRQX", "varqen-24", "varqen-bin"));
    tree.Write("home/applications/4.desktop", Entry("TLMN", "a&b", "varqen-bin"));
    auto out = Answer("tarvik.GetTargetSpecifiers", "<data><result></result></data>");
    ASSERT_EQ(out.size(), 1u);
    auto answer = Parse<api::GetTargetSpecifiersMessage>(out[0]);
    std::vector<std::string> list;
    for (unsigned long i = 0; i < answer.GetResultCount(); ++i) {
        list.push_back(CopyOut(answer.GetResultSize(i), [&](char* b) { answer.GetResult(i, b); }));
    }
    EXPECT_EQ(list, (std::vector<std::string>{"a&b", "kawbex", "varqen-24"}));
}

TEST_F(Answers, OtherTypesAreNoAppRequests) {
    EXPECT_FALSE(IsAppRequest("tarvik.IsAppRunning"));
    EXPECT_FALSE(IsAppRequest("tarvik.GetEndPoints"));
    EXPECT_FALSE(IsAppRequest("tarvik.isappinstalled"));
    // An unknown type gives no events at all, not an error, so the caller can tell that the
    // request was not meant for this code.
    EXPECT_TRUE(Answer("tarvik.HostMessage.x", "<data/>").empty());
    // Unreadable request data reads as an empty specifier: nothing matches.
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    auto out = Answer("tarvik.IsAppInstalled", "<<not xml");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(Parse<api::IsAppInstalledMessage>(out[0]).GetResult());
}

// Each touch would create its own numbered marker if any part of the line reached a shell, so a
// marker that exists tells which construct was run. The same text must also arrive unchanged as
// arguments.
TEST_F(Launching, HostileCommandLinesArriveAsArgumentsAndRunNothing) {
    tree.Write("sys1/applications/rec.desktop",
               Entry("VRQA", "varqen-24", RECORDER + " " + tree.Path("out") + " --from-exec %U"));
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
    const std::string echoed = CopyOut(answer.GetCmdLineSize(), [&](char* b) { answer.GetCmdLine(b); });
    EXPECT_STREQ(echoed.c_str(), cmdLine.c_str());

    // A true answer means the program was started, not that it has finished its work, so its
    // output has to be waited for.
    ASSERT_TRUE(tree.WaitFor("out"));
    // The Exec line's own arguments come first and the request's follow. An unquoted semicolon or
    // backtick neither ends a word nor groups one, so a;touch is one argument while `touch and the
    // path after it are two.
    EXPECT_EQ(SplitRecorded(tree.Read("out")),
              (std::vector<std::string>{"--from-exec", "plain", "two words", "q\"uote", "a;touch",
                                        m + "1", "|touch", m + "2", "$(touch " + m + "3)", "`touch",
                                        m + "4`", "`touch " + m + "5`", "multi\nline", "&&", "touch",
                                        m + "6", "<", ">", "'x'"}));
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(tree.Exists("marker" + std::to_string(i))) << i;
}

// Open descriptors, ignored signals and the blocked mask all pass through fork and exec unless
// they are reset. The test sets up one of each in its own process and reads from the recorder what
// was left.
TEST_F(Launching, TheProgramIsDetachedWithACleanStart) {
    tree.Write("sys1/applications/rec.desktop", Entry("VRQA", "varqen", RECORDER + " " + tree.Path("out")));
    // What the service might hold: a descriptor without close-on-exec, an
    // ignored and a blocked signal.
    int leaked = open("/dev/null", O_RDONLY);
    // A lower number would be one of the standard descriptors, which the program is expected to
    // have, and the check for leaks would then prove nothing.
    ASSERT_GE(leaked, 3);
    struct sigaction ignore = {}, oldAction;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldAction);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &oldMask);

    env.Set("DBUS_STARTER_ADDRESS", "unix:path=/only/for/the/service");
    env.Set("TARVIK_TEST_MARK", "passed on");

    // Only stored here: a failing ASSERT returns from the test at once, which would leave the
    // signal state changed for later tests in this process. It is therefore checked after
    // everything has been put back.
    bool started = LaunchResult(Launch("varqen", ""));

    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldAction, nullptr);
    close(leaked);
    ASSERT_TRUE(started);
    ASSERT_TRUE(tree.WaitFor("out"));
    EXPECT_TRUE(SplitRecorded(tree.Read("out")).empty());
    std::string info = tree.Read("out.info");
    EXPECT_NE(info.find("fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nfds=0 1 2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nblocked=0000000000000000\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nignored=0000000000000000\n"), std::string::npos) << info;
    // The starter address belongs to the service itself and is removed, while an ordinary variable
    // must still reach the program.
    EXPECT_NE(info.find("\nDBUS_STARTER_ADDRESS=(unset)\nTARVIK_TEST_MARK=passed on\n"), std::string::npos) << info;
    // A session of its own, which is not ours.
    size_t at = info.find("sid=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(std::atol(info.c_str() + at + 4), static_cast<long>(getsid(0)));
    // The number after "sid=" reads as 0 when it is missing or not numeric, which would pass the
    // comparison above without showing anything.
    EXPECT_NE(std::atol(info.c_str() + at + 4), 0L);
}

TEST_F(Launching, AProgramThatCannotBeExecutedAnswersFalse) {
    tree.Write("bin/garbage", "\x7f" "ELF but not really", 0755);    // exec fails: ENOEXEC
    tree.Write("bin/script", "#!/nonexistent/interpreter\n", 0755);  // exec fails: ENOENT
    tree.Write("bin/plain", "data", 0644);                           // not executable
    tree.Write("sys1/applications/1.desktop", Entry("VRQA", "garbage", "garbage"));
    tree.Write("sys1/applications/2.desktop", Entry("VRQA", "script", tree.Path("bin/script")));
    tree.Write("sys1/applications/3.desktop", Entry("VRQA", "plain", tree.Path("bin/plain")));
    tree.Write("sys1/applications/4.desktop", Entry("VRQA", "nowhere", "no-such-program"));
    tree.Write("sys1/applications/5.desktop",
               Entry("VRQA", "workdir", RECORDER + " " + tree.Path("out"), "Path=/nonexistent\n"));
    // The failures come at different stages: garbage and script are found and fail in exec, plain
    // and nowhere are not accepted as programs at all, and workdir has a good program but no
    // folder to start it in. All must look the same to the requester: one event with a false
    // result.
    for (const char* specifier : {"garbage", "script", "plain", "nowhere", "workdir"}) {
        auto out = Launch(specifier, "");
        ASSERT_EQ(out.size(), 1u) << specifier;  // installed: no error notification
        EXPECT_FALSE(LaunchResult(out)) << specifier;
    }
    // A command line that does not split is not guessed at.
    tree.Write("sys1/applications/6.desktop", Entry("VRQA", "rec", RECORDER + " " + tree.Path("out")));
    EXPECT_FALSE(LaunchResult(Launch("rec", "\"unterminated")));
    EXPECT_FALSE(tree.Exists("out"));

    // Each failure names its cause.
    for (const char* line : {"bin/garbage for 1.desktop: Exec format error",
                             "bin/script for 2.desktop: No such file or directory",
                             "3.desktop: no program", "4.desktop: no program",
                             "for 5.desktop: No such file or directory", "6.desktop: its command line"})
        EXPECT_EQ(log.Count(line), 1u) << line << "\n" << log.All();

    // Called directly, the launcher returns the errno value of the failed step. A relative path is
    // refused with ENOENT, so callers have to resolve names with FindProgram first.
    EXPECT_EQ(apps::LaunchDetached(tree.Path("bin/garbage"), {"garbage"}, ""), ENOEXEC);
    EXPECT_EQ(apps::LaunchDetached("relative/path", {"x"}, ""), ENOENT);
}

TEST_F(Launching, WaitingForAProgramEndsAtTheLimitOrWhenCancelled) {
    // A program whose exec waits for a lease: what a slow file system does.
    const std::string program = tree.Write("bin/slow", "#!/bin/sh\nexit 0\n", 0755);
    // Exec has to open the file, and that waits while the lease is held. The program itself would
    // exit at once, so any delay seen here comes from the exec.
    Lease lease(program);
    ASSERT_TRUE(lease.Held());
    EXPECT_EQ(apps::LaunchDetached(program, {"slow"}, "", std::chrono::milliseconds(100)), ETIMEDOUT);
    int cancel[2];
    ASSERT_EQ(pipe2(cancel, O_CLOEXEC), 0);
    ASSERT_EQ(write(cancel[1], "x", 1), 1);
    // The byte is already in the pipe, so the descriptor is readable when the wait begins. The 60
    // second limit is far away, which makes cancelling the only quick way out.
    EXPECT_EQ(apps::LaunchDetached(program, {"slow"}, "", std::chrono::seconds(60), cancel[0]), ECANCELED);
    close(cancel[0]);
    close(cancel[1]);
}

TEST_F(Launching, AMissingApplicationIsNotInstalled) {
    auto out = Launch("varqen", "a b");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(LaunchResult(out));
    EXPECT_EQ(out[1].type, "tarvik.ErrorMessage");
    EXPECT_NE(out[1].data.find("<error>AppNotInstalled</error><fault><targetSpecifier>varqen</targetSpecifier></fault>"),
              std::string::npos);
}

// The recorder gets a relative output path, so the file can only appear under work if the program
// was started with that folder as its current one.
TEST_F(Launching, TheWorkingFolderIsThePathKey) {
    tree.Write("work/.keep", "");
    tree.Write("sys1/applications/1.desktop",
               Entry("VRQA", "varqen", RECORDER + " out-in-workdir", "Path=" + tree.Path("work") + "\n"));
    ASSERT_TRUE(LaunchResult(Launch("varqen", "")));
    EXPECT_TRUE(tree.WaitFor("work/out-in-workdir"));
}

TEST_F(Launching, TerminalEntriesRunInTheUsersTerminal) {
    tree.Write("sys1/applications/t.desktop",
               Entry("VRQA", "varqen", "varqen-bin --x", "Terminal=true\n"));
    EXPECT_FALSE(LaunchResult(Launch("varqen", "a")));
    EXPECT_EQ(log.Count("t.desktop: it runs in a terminal, and there is no x-terminal-emulator"), 1u) << log.All();

    // Stands in for the terminal and passes its arguments on to the recorder; "$@" keeps them
    // separate, so "b c" stays one. The script appears after a failed launch, which shows that the
    // terminal is looked up for each launch.
    tree.Write("bin/x-terminal-emulator", "#!/bin/sh\nexec '" + RECORDER + "' '" + tree.Path("out") + "' \"$@\"\n", 0755);
    ASSERT_TRUE(LaunchResult(Launch("varqen", "a \"b c\"")));
    ASSERT_TRUE(tree.WaitFor("out"));
    // The terminal gets -e, then the program as a full path, then the Exec and request arguments
    // as separate items, not joined into one command string that would have to be split again.
    EXPECT_EQ(SplitRecorded(tree.Read("out")),
              (std::vector<std::string>{"-e", tree.Path("bin/varqen-bin"), "--x", "a", "b c"}));
}
