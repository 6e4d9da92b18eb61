// SPDX-License-Identifier: MIT
// The four application request messages: data element, sizes, reading.
#include "TarvikMessageCommon.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace brenlo::tarvik::api;

namespace {

// Pairs the size query with the getter that fills the buffer, so the comparisons below exercise
// both. The size includes the NUL and is 1 for an empty text.
template <typename M>
std::string Specifier(const M& m) {
    return tarvik_test::Read(m.GetTargetSpecifierSize(), [&](char* b) { m.GetTargetSpecifier(b); });
}
std::string Path(const GetAppPathMessage& m) {
    return tarvik_test::Read(m.GetResultSize(), [&](char* b) { m.GetResult(b); });
}
std::string CmdLine(const LaunchAppMessage& m) {
    return tarvik_test::Read(m.GetCmdLineSize(), [&](char* b) { m.GetCmdLine(b); });
}

// The tags take 13 characters for data, 35 for targetSpecifier and 17 for result. "false" and the
// NUL bring this to 71; an empty path leaves 66. LaunchApp adds 19 for cmdLine, 15 for focus and a
// second "false": 110.
TEST(RequestMessages, NewMessagesWriteDefaults) {
    EXPECT_EQ(tarvik_test::Data(IsAppRunningMessage()),
              "<data><targetSpecifier></targetSpecifier><result>false</result></data>");
    EXPECT_EQ(IsAppRunningMessage().GetDataSize(), 71u);
    EXPECT_EQ(tarvik_test::Data(IsAppInstalledMessage()),
              "<data><targetSpecifier></targetSpecifier><result>false</result></data>");
    EXPECT_EQ(IsAppInstalledMessage().GetDataSize(), 71u);
    EXPECT_EQ(tarvik_test::Data(GetAppPathMessage()),
              "<data><targetSpecifier></targetSpecifier><result></result></data>");
    EXPECT_EQ(GetAppPathMessage().GetDataSize(), 66u);
    EXPECT_EQ(tarvik_test::Data(LaunchAppMessage()),
              "<data><targetSpecifier></targetSpecifier><cmdLine></cmdLine><focus>false</focus>"
              "<result>false</result></data>");
    EXPECT_EQ(LaunchAppMessage().GetDataSize(), 110u);
}

TEST(RequestMessages, TypesAndScope) {
    EXPECT_EQ(tarvik_test::Type(GetAppPathMessage()), "tarvik.GetAppPath");
    EXPECT_EQ(tarvik_test::Type(IsAppInstalledMessage()), "tarvik.IsAppInstalled");
    EXPECT_EQ(tarvik_test::Type(IsAppRunningMessage()), "tarvik.IsAppRunning");
    EXPECT_EQ(tarvik_test::Type(LaunchAppMessage()), "tarvik.LaunchApp");
    EXPECT_EQ(LaunchAppMessage().GetScope(), SUITE);
    // A new request has an empty app id, counted as its NUL; the id is set separately through
    // MessageUtil::SetAppId.
    EXPECT_EQ(GetAppPathMessage().GetAppIdSize(), 1u);
}

TEST(RequestMessages, TargetSpecifierSetGetAndNull) {
    IsAppRunningMessage m;
    EXPECT_EQ(m.GetTargetSpecifierSize(), 1u);
    EXPECT_EQ(Specifier(m), "");
    m.SetTargetSpecifier("varqen-2");
    EXPECT_EQ(Specifier(m), "varqen-2");
    // Null clears the specifier, the same as setting an empty text. As an output buffer further
    // down, null is accepted too.
    m.SetTargetSpecifier(nullptr);
    EXPECT_EQ(m.GetTargetSpecifierSize(), 1u);
    EXPECT_EQ(Specifier(m), "");
    m.GetTargetSpecifier(nullptr);
}

TEST(RequestMessages, WrittenTextsAreEscapedAndCounted) {
    LaunchAppMessage m;
    m.SetTargetSpecifier("a<b");
    m.SetCmdLine("--x=\"1\" & 'y' >z");
    m.SetFocus(true);
    const std::string expected =
        "<data><targetSpecifier>a&lt;b</targetSpecifier><cmdLine>--x=&quot;1&quot; &amp; &apos;y&apos; "
        "&gt;z</cmdLine><focus>true</focus><result>false</result></data>";
    EXPECT_EQ(tarvik_test::Data(m), expected);
    using brenlo::tarvik::impl::TarvikMessageCommon;
    // focus true counts 0, result false counts 1.
    EXPECT_EQ(m.GetDataSize(), 108u + 6 + TarvikMessageCommon::GetXmlTextWidth("--x=\"1\" & 'y' >z") + 1);
    // 108 is the 99 tag characters, two words "true" and the NUL. "a&lt;b" takes 6, and the extra
    // 1 is there because "false" is one longer than "true". The 16 characters of the command line
    // grow by 27 through escaping to 43, stated here as a number so that the check does not rest
    // on GetXmlTextWidth alone.
    EXPECT_EQ(m.GetDataSize(), 108u + 6 + 43 + 1);

    IsAppInstalledMessage i;
    i.SetTargetSpecifier("&");
    // 70 is 65 for the tags, 4 for "true" and the NUL; "&amp;" adds 5 and the longer "false" 1.
    // The path message has no such word, so its base is 66, plus 6 for "&apos;".
    EXPECT_EQ(i.GetDataSize(), 70u + 5 + 1);
    GetAppPathMessage p;
    p.SetTargetSpecifier("'");
    EXPECT_EQ(p.GetDataSize(), 66u + 6);
}

// ---------------------------------------------------------------------------
// Reading

TEST(IsAppRunning, ResultIsTrueOnlyForTheExactWord) {
    struct Case {
        const char* text;
        bool result;
    };
    // The comparison sees the text after references are resolved, so "tru&#x65;" counts as "true".
    // Case matters, and spaces around the word are not trimmed.
    const Case cases[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"1", false},
                          {" true", false}, {"true ", false}, {"", false}, {"false", false},
                          {"tru&#x65;", true}};
    for (const Case& c : cases) {
        IsAppRunningMessage m;
        // The targetSpecifier is needed here, because data without one is ignored as a whole.
        m.SetData((std::string("<data><targetSpecifier>t</targetSpecifier><result>") + c.text +
                   "</result></data>").c_str());
        EXPECT_EQ(m.GetResult(), c.result) << c.text;
        // A new message already holds false, so the specifier is what proves that the data was
        // accepted and the false came from the text.
        EXPECT_EQ(Specifier(m), "t");
    }
}

// Texts that must leave a filled message exactly as it was.
const char* const UNUSABLE[] = {
    nullptr,
    "",
    "<data><targetSpecifier>x</targetSpecifier></data>",
    "<data><result>true</result></data>",
    "<data><TargetSpecifier>x</TargetSpecifier><result>true</result></data>",
    "<data><x><targetSpecifier>x</targetSpecifier><result>true</result></x></data>",
    "<message><data><targetSpecifier>x</targetSpecifier><result>true</result></data></message>",
    "<Data><targetSpecifier>x</targetSpecifier><result>true</result></Data>",
    "<data><targetSpecifier>x</targetSpecifier><result>true</result>",
    "junk<data><targetSpecifier>x</targetSpecifier><result>true</result></data>",
};

// The message must be filled beforehand with values unlike those in the list; on a new message
// some wrongly accepted texts could be harder to notice. The full written data is compared, so a
// change to any written field shows.
template <typename M>
void ExpectUnusableChangesNothing(M& m) {
    const std::string before = tarvik_test::Data(m);
    for (const char* xml : UNUSABLE) {
        m.SetData(xml);
        EXPECT_EQ(tarvik_test::Data(m), before) << (xml ? xml : "(null)");
    }
}

TEST(RequestMessages, UnusableDataChangesNothing) {
    // One text serves three classes: the two query messages pass over cmdLine and focus, which
    // they do not use.
    const char* filled = "<data><targetSpecifier>old</targetSpecifier><cmdLine>c</cmdLine><focus>true</focus>"
                         "<result>true</result></data>";
    IsAppRunningMessage running;
    running.SetData(filled);
    // Makes sure the filling itself worked; otherwise the helper would merely compare defaults
    // with defaults.
    ASSERT_TRUE(running.GetResult());
    ExpectUnusableChangesNothing(running);
    IsAppInstalledMessage installed;
    installed.SetData(filled);
    ExpectUnusableChangesNothing(installed);
    LaunchAppMessage launch;
    launch.SetData(filled);
    ASSERT_TRUE(launch.GetFocus());
    ExpectUnusableChangesNothing(launch);
    GetAppPathMessage path;
    // For this message the result is a path and not a truth value, so it gets a text of its own.
    path.SetData("<data><targetSpecifier>old</targetSpecifier><result>/p</result></data>");
    ExpectUnusableChangesNothing(path);
}

TEST(RequestMessages, ChildrenInAnyOrderFirstOfANameWins) {
    IsAppInstalledMessage m;
    // The later result and targetSpecifier are ignored, leaving true and " a ". Spaces around
    // other characters are kept, although text made of white space alone is dropped.
    m.SetData("<data><x/><result>true</result><result>false</result><targetSpecifier> a </targetSpecifier>"
              "<targetSpecifier>b</targetSpecifier></data>");
    EXPECT_TRUE(m.GetResult());
    EXPECT_EQ(Specifier(m), " a ");

    // A second top-level element before data is skipped.
    m.SetData("<other/><data><targetSpecifier>c</targetSpecifier><result>false</result></data>");
    EXPECT_FALSE(m.GetResult());
    EXPECT_EQ(Specifier(m), "c");
}

TEST(GetAppPath, ReadsPathAndSpecifier) {
    GetAppPathMessage m;
    m.SetData("<data><result>/opt/a &amp; b</result><targetSpecifier>kawbex</targetSpecifier></data>");
    EXPECT_EQ(Path(m), "/opt/a & b");
    EXPECT_EQ(Specifier(m), "kawbex");
    // Empty elements give empty texts.
    m.SetData("<data><result/><targetSpecifier></targetSpecifier></data>");
    EXPECT_EQ(m.GetResultSize(), 1u);
    EXPECT_EQ(m.GetTargetSpecifierSize(), 1u);
    m.GetResult(nullptr);
}

TEST(LaunchApp, MissingOptionalElementsClearTheirFields) {
    LaunchAppMessage m;
    m.SetCmdLine("--old");
    m.SetFocus(true);
    // Only targetSpecifier and result are required. The data is accepted without the other two,
    // and their old values are reset to an empty text and false, not carried over.
    m.SetData("<data><targetSpecifier>t</targetSpecifier><result>true</result></data>");
    EXPECT_EQ(m.GetCmdLineSize(), 1u);
    EXPECT_EQ(CmdLine(m), "");
    EXPECT_FALSE(m.GetFocus());
    EXPECT_TRUE(m.GetResult());

    // An empty result still counts as present, so the data is taken, and it reads as false because
    // it is not the word "true".
    m.SetData("<data><targetSpecifier>t</targetSpecifier><cmdLine/><focus>true</focus><result/></data>");
    EXPECT_EQ(m.GetCmdLineSize(), 1u);
    EXPECT_TRUE(m.GetFocus());
    EXPECT_FALSE(m.GetResult());
    m.SetCmdLine(nullptr);
    EXPECT_EQ(m.GetCmdLineSize(), 1u);
    m.GetCmdLine(nullptr);
}

TEST(RequestMessages, WrittenDataReadsBackIntoAnotherMessage) {
    // The texts cover no escaping, the characters that need it, bytes outside ASCII with spaces at
    // both ends, and the empty text.
    const char* const texts[] = {"plain", "a<b>&c\"'d", " \xC3\xA9 x ", ""};
    for (const char* t : texts) {
        LaunchAppMessage a;
        a.SetTargetSpecifier(t);
        a.SetCmdLine(t);
        a.SetFocus(true);
        LaunchAppMessage b;
        b.SetData(tarvik_test::Data(a).c_str());
        EXPECT_EQ(Specifier(b), t);
        EXPECT_EQ(CmdLine(b), t);
        EXPECT_TRUE(b.GetFocus());
        EXPECT_EQ(tarvik_test::Data(b), tarvik_test::Data(a));

        GetAppPathMessage p;
        // The data element is inserted without escaping, so it becomes a nested element inside
        // result and not part of its text.
        p.SetData((std::string("<data><targetSpecifier>s</targetSpecifier><result>") + tarvik_test::Data(a) +
                   "</result></data>").c_str());  // element children, no text: empty path
        EXPECT_EQ(p.GetResultSize(), 1u);
    }
    // White space only reads back empty.
    IsAppRunningMessage w;
    // The tab and spaces are written as they are; the loss happens in the reader, which drops text
    // made of white space alone.
    w.SetTargetSpecifier(" \t ");
    IsAppRunningMessage back;
    back.SetData(tarvik_test::Data(w).c_str());
    EXPECT_EQ(back.GetTargetSpecifierSize(), 1u);
}

TEST(RequestMessages, AssignmentCarriesOwnFieldsOnly) {
    IsAppRunningMessage source;
    source.SetData("<data><targetSpecifier>src</targetSpecifier><result>true</result></data>");
    MessageUtil::SetAppId(source, "SRC");
    IsAppRunningMessage target;
    MessageUtil::SetAppId(target, "DST");
    // The specifier and result move across while the target keeps its app id. The copy constructor
    // below takes the source's app id as well.
    target = source;
    EXPECT_EQ(Specifier(target), "src");
    EXPECT_TRUE(target.GetResult());
    EXPECT_EQ(tarvik_test::AppId(target), "DST");

    const IsAppRunningMessage copy(source);
    EXPECT_EQ(tarvik_test::AppId(copy), "SRC");
    EXPECT_TRUE(copy.GetResult());
}

}  // namespace
