// SPDX-License-Identifier: MIT
// The target specifier list message.
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace brenlo::tarvik::api;

namespace {

// Asks for the size of each entry before reading it, with indexes running from 0 to the count less
// one.
std::vector<std::string> Entries(const GetTargetSpecifiersMessage& m) {
    std::vector<std::string> out;
    for (unsigned long i = 0; i < m.GetResultCount(); ++i)
        out.push_back(tarvik_test::Read(m.GetResultSize(i), [&](char* b) { m.GetResult(i, b); }));
    return out;
}

// Entries are inserted unescaped, so a caller has to pass special characters as references. For
// plain entries the result equals what the message writes itself.
std::string Answer(const std::vector<std::string>& entries) {
    std::string s = "<data><result>";
    for (const std::string& e : entries) s += "<targetSpecifier>" + e + "</targetSpecifier>";
    return s + "</result></data>";
}

TEST(GetTargetSpecifiers, NewMessage) {
    const GetTargetSpecifiersMessage m;
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.GetTargetSpecifiers");
    EXPECT_EQ(m.GetResultCount(), 0u);
    // A size of 0 means there is no such entry. An existing empty entry has size 1, for its NUL.
    EXPECT_EQ(m.GetResultSize(0), 0u);
    EXPECT_EQ(tarvik_test::Data(m), "<data><result></result></data>");
    // 13 characters for data, 17 for result and the NUL.
    EXPECT_EQ(m.GetDataSize(), 31u);
    // The filler shows that reading a missing entry leaves the buffer untouched.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    m.GetResult(0, buffer);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(GetTargetSpecifiers, OneEntry) {
    GetTargetSpecifiersMessage m;
    m.SetData(Answer({"abc"}).c_str());
    // One entry adds its 35 tag characters and 3 of text to the 31 of an empty list.
    EXPECT_EQ(m.GetDataSize(), 69u);
    EXPECT_EQ(tarvik_test::Data(m), Answer({"abc"}));
    EXPECT_EQ(m.GetResultSize(0), 4u);
    EXPECT_EQ(m.GetResultSize(1), 0u);  // the index equal to the count
    // The largest unsigned long: a range check that added 1 to the index would wrap to 0 here.
    EXPECT_EQ(m.GetResultSize(~0ul), 0u);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    m.GetResult(1, buffer);
    EXPECT_EQ(buffer[0], 'x');
    m.GetResult(0, nullptr);
}

TEST(GetTargetSpecifiers, ReadsOnlyDirectTargetSpecifierChildren) {
    GetTargetSpecifiersMessage m;
    // The entry nested in x, the one with a capital T and the whole second result are passed over.
    // Repeated entries are kept in document order, and the empty element counts as an entry.
    m.SetData("<data><result><targetSpecifier>varqen</targetSpecifier><other>x</other>"
              "<x><targetSpecifier>deep</targetSpecifier></x><TargetSpecifier>c</TargetSpecifier>"
              "<targetSpecifier>kawbex-2</targetSpecifier><targetSpecifier>varqen</targetSpecifier>"
              "<targetSpecifier/></result><result><targetSpecifier>second result</targetSpecifier></result>"
              "</data>");
    EXPECT_EQ(Entries(m), (std::vector<std::string>{"varqen", "kawbex-2", "varqen", ""}));
    EXPECT_EQ(m.GetResultSize(3), 1u);
}

TEST(GetTargetSpecifiers, ResultElementDecidesWhetherTheListChanges) {
    GetTargetSpecifiersMessage m;
    m.SetData(Answer({"a", "b"}).c_str());
    m.SetData("<data><other/></data>");  // no result: the list stays
    EXPECT_EQ(m.GetResultCount(), 2u);
    for (const char* xml : {static_cast<const char*>(nullptr), "", "<data><result>", "<result/>"}) {
        m.SetData(xml);
        EXPECT_EQ(m.GetResultCount(), 2u) << (xml ? xml : "(null)");
    }
    // A result that is present but empty does clear the list, unlike the missing one above.
    m.SetData("<data><result/></data>");
    EXPECT_EQ(m.GetResultCount(), 0u);
    EXPECT_EQ(m.GetResultSize(0), 0u);
    EXPECT_EQ(m.GetDataSize(), 31u);
}

TEST(GetTargetSpecifiers, WrittenDataReadsBack) {
    GetTargetSpecifiersMessage a;
    // The entry of two spaces reads as empty but keeps its place, while the spaces around x stay.
    a.SetData(Answer({"a&lt;b&amp;c&quot;&apos;&gt;", "  ", " x "}).c_str());
    EXPECT_EQ(Entries(a), (std::vector<std::string>{"a<b&c\"'>", "", " x "}));
    // Three entries take 35 tag characters each. The first text is 3 letters plus 4, 5, 6, 6 and 4
    // for its references, 28 in all; the others add 0 and 3, for a total of 167.
    EXPECT_EQ(a.GetDataSize(), 31u + 35 * 3 + 28 + 0 + 3);
    GetTargetSpecifiersMessage b;
    b.SetData(tarvik_test::Data(a).c_str());
    EXPECT_EQ(Entries(b), Entries(a));
    EXPECT_EQ(tarvik_test::Data(b), tarvik_test::Data(a));
}

TEST(GetTargetSpecifiers, AssignmentAndCopy) {
    GetTargetSpecifiersMessage source;
    source.SetData(Answer({"a", "b"}).c_str());
    MessageUtil::SetAppId(source, "SRC");
    GetTargetSpecifiersMessage target;
    // The old entry shows that assignment replaces the list and does not extend it.
    target.SetData(Answer({"old"}).c_str());
    MessageUtil::SetAppId(target, "DST");
    target = source;
    EXPECT_EQ(Entries(target), Entries(source));
    EXPECT_EQ(tarvik_test::AppId(target), "DST");

    GetTargetSpecifiersMessage copy(source);
    // Emptying the source shows that the copy owns its list.
    source.SetData("<data><result/></data>");
    EXPECT_EQ(Entries(copy), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tarvik_test::AppId(copy), "SRC");

    // Copying and assigning have to work for an empty list too; here the assignment clears the two
    // entries held before.
    const GetTargetSpecifiersMessage empty;
    copy = empty;
    EXPECT_EQ(copy.GetResultCount(), 0u);
    const GetTargetSpecifiersMessage emptyCopy(empty);
    EXPECT_EQ(emptyCopy.GetResultSize(0), 0u);
}

}  // namespace
