// SPDX-License-Identifier: MIT
// The endpoint list request and reply.
#include "GetEndPointsMessage.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using brenlo::tarvik::api::EndPoint;
using brenlo::tarvik::api::MessageUtil;
using brenlo::tarvik::api::SUITE;
using brenlo::tarvik::impl::GetEndPointsMessage;
using tarvik_test::EndPointXml;
using tarvik_test::INVALID_XML;
using tarvik_test::MakeEndPoint;

namespace {

// Exercises the endpoint list message as a request, as a parsed reply, and through copying. The
// Reply helper puts a flag text, a source and a list into the message's data form, which serves
// both as the expected output of a fresh message and as input for SetData. After parsing, the
// tests look at the getters, at the array filled through Results, or at the data text written
// back. Comparing that text before and after a SetData call shows whether a rejected input left
// the message's state alone.
std::string Reply(const char* flag, const std::string& source, const std::string& list) {
    return tarvik::test::EndPointListData(flag, source, list);
}

// The count has to be read first, because GetResult takes a bare array with no length. The vector
// is sized from GetResultCount, so the array has room for the whole list.
std::vector<EndPoint> Results(const GetEndPointsMessage& m) {
    std::vector<EndPoint> out(m.GetResultCount());
    m.GetResult(out.data());
    return out;
}

TEST(GetEndPointsMessage, RequestForm) {
    GetEndPointsMessage m;
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.GetEndPoints");
    EXPECT_EQ(m.GetScope(), SUITE);
    EXPECT_EQ(tarvik_test::Data(m), Reply("false", INVALID_XML, ""));
    // 107 is the length of the fixed tags, 5 is "false", 75 is the invalid endpoint's XML and 1 is
    // the terminator, giving 188. With "true" the flag is one character shorter, giving 187.
    EXPECT_EQ(m.GetDataSize(), 107u + 5 + 75 + 1);
    EXPECT_FALSE(m.GetCheckServiceOnly());
    EXPECT_EQ(m.GetSourceEndPoint(), EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(m.GetResultCount(), 0u);

    m.SetCheckServiceOnly();
    EXPECT_TRUE(m.GetCheckServiceOnly());
    EXPECT_EQ(tarvik_test::Data(m), Reply("true", INVALID_XML, ""));
    EXPECT_EQ(m.GetDataSize(), 107u + 4 + 75 + 1);
}

// The list holds two full endpoints, a foreign element between them and an endpoint without an
// appId. The foreign element is skipped, while the incomplete endpoint keeps its slot as the
// invalid endpoint, so the count is 3 and not 2.
TEST(GetEndPointsMessage, ReadsAReply) {
    GetEndPointsMessage m;
    m.SetData(Reply("false", EndPointXml("self", "GRSP"),
                    EndPointXml("a", "KWBX") + "<x/>" + EndPointXml("b", "VRQA") +
                        "<endPoint><endPointId>c</endPointId></endPoint>")
                  .c_str());
    EXPECT_FALSE(m.GetCheckServiceOnly());
    EXPECT_EQ(m.GetSourceEndPoint(), MakeEndPoint("self", "GRSP"));
    const std::vector<EndPoint> results = Results(m);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], MakeEndPoint("a", "KWBX"));
    EXPECT_EQ(results[1], MakeEndPoint("b", "VRQA"));
    EXPECT_EQ(results[2], EndPoint::INVALID_ENDPOINT);
}

TEST(GetEndPointsMessage, FlagIsTrueOnlyForTheExactWord) {
    for (const char* flag : {"TRUE", "1", "", " true"}) {
        GetEndPointsMessage m;
        // Setting the flag first makes the check meaningful: SetData must actively turn it back to
        // false. A fresh message is false already and would pass even if the text were ignored.
        m.SetCheckServiceOnly();
        m.SetData(Reply(flag, INVALID_XML, "").c_str());
        EXPECT_FALSE(m.GetCheckServiceOnly()) << flag;
    }
}

// Two endPoint children make the source the invalid endpoint instead of picking the first. The
// rest of the reply is still taken, so the list keeps its one entry.
TEST(GetEndPointsMessage, SourceNeedsExactlyOneEndPoint) {
    GetEndPointsMessage m;
    m.SetData(Reply("false", EndPointXml("a", "A") + EndPointXml("b", "B"), EndPointXml("c", "C")).c_str());
    EXPECT_EQ(m.GetSourceEndPoint(), EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(m.GetResultCount(), 1u);
}

TEST(GetEndPointsMessage, EmptyListClearsThePrevious) {
    GetEndPointsMessage m;
    m.SetData(Reply("false", INVALID_XML, EndPointXml("a", "A")).c_str());
    ASSERT_EQ(m.GetResultCount(), 1u);
    m.SetData(Reply("false", INVALID_XML, "").c_str());
    EXPECT_EQ(m.GetResultCount(), 0u);
    // A default EndPoint equals INVALID_ENDPOINT, so a stray write from the empty list would show
    // here. With a count of 0 a null array is accepted too.
    EndPoint untouched[1];
    m.GetResult(untouched);
    m.GetResult(nullptr);
    EXPECT_EQ(untouched[0], EndPoint::INVALID_ENDPOINT);
}

TEST(GetEndPointsMessage, MisplacedOrMissingElementsChangeNothing) {
    const std::string src = "<source>" + EndPointXml("s", "S") + "</source>";
    const std::string list = "<endPoints>" + EndPointXml("n", "N") + "</endPoints>";
    // In order: no flag, flag inside result, source outside result, list outside result, no
    // result, an extra outer element, a capitalised Result, a missing first "<", and empty text.
    const std::string unusable[] = {
        "<data><result>" + src + list + "</result></data>",
        "<data><result><checkServiceOnly>true</checkServiceOnly>" + src + list + "</result></data>",
        "<data><checkServiceOnly>true</checkServiceOnly>" + src + "<result>" + list + "</result></data>",
        "<data><checkServiceOnly>true</checkServiceOnly>" + list + "<result>" + src + "</result></data>",
        "<data><checkServiceOnly>true</checkServiceOnly>" + src + list + "</data>",
        "<message>" + Reply("true", EndPointXml("s", "S"), "") + "</message>",
        "<data><checkServiceOnly>true</checkServiceOnly><Result>" + src + list + "</Result></data>",
        Reply("true", "", "").substr(1),
        "",
    };
    GetEndPointsMessage m;
    // The starting state differs from what the unusable texts carry, for example flag false
    // against true and source "old" against "s". A partly applied text would therefore change the
    // written data.
    m.SetData(Reply("false", EndPointXml("old", "O"), EndPointXml("o", "O")).c_str());
    const std::string before = tarvik_test::Data(m);
    for (const std::string& xml : unusable) {
        m.SetData(xml.c_str());
        EXPECT_EQ(tarvik_test::Data(m), before) << xml;
    }
    m.SetData(nullptr);
    EXPECT_EQ(tarvik_test::Data(m), before);
}

TEST(GetEndPointsMessage, WrittenDataReadsBackForSeveralListSizes) {
    // The sizes cover empty, single and longer lists, and their parity picks the flag: 0 and 2
    // send "false", 1 and 7 send "true". The "&" in the ids makes the list depend on escaping when
    // written and decoding when read.
    for (size_t n : {0, 1, 2, 7}) {
        GetEndPointsMessage a;
        std::vector<EndPoint> list;
        for (size_t i = 0; i < n; ++i) list.push_back(MakeEndPoint(("id&" + std::to_string(i)).c_str(), "APP"));
        a.SetData(Reply(n % 2 ? "true" : "false", EndPointXml("me", "ME"), [&] {
                      std::string s;
                      for (const EndPoint& e : list) s += tarvik_test::Xml(e);
                      return s;
                  }()).c_str());
        // Checking the count on the first message separates a failure to read the built text from
        // a failure in the write and read back that follows.
        ASSERT_EQ(a.GetResultCount(), n);
        GetEndPointsMessage b;
        b.SetData(tarvik_test::Data(a).c_str());
        EXPECT_EQ(tarvik_test::Data(b), tarvik_test::Data(a));
        EXPECT_EQ(b.GetCheckServiceOnly(), n % 2 == 1);
        EXPECT_EQ(b.GetSourceEndPoint(), MakeEndPoint("me", "ME"));
        EXPECT_EQ(Results(b), list);
    }
}

TEST(GetEndPointsMessage, AssignmentAndCopy) {
    GetEndPointsMessage source;
    source.SetData(Reply("true", EndPointXml("s", "S"), EndPointXml("a", "A")).c_str());
    MessageUtil::SetAppId(source, "SRC");
    GetEndPointsMessage target;
    MessageUtil::SetAppId(target, "DST");
    // Assignment carries over the flag, source and list but leaves the target's own app id, so
    // "DST" survives. The copy constructor below instead reproduces the complete message XML.
    target = source;
    EXPECT_EQ(tarvik_test::AppId(target), "DST");
    EXPECT_TRUE(target.GetCheckServiceOnly());
    EXPECT_EQ(target.GetSourceEndPoint(), MakeEndPoint("s", "S"));
    EXPECT_EQ(Results(target), Results(source));

    const GetEndPointsMessage copy(source);
    EXPECT_EQ(tarvik_test::Xml(copy), tarvik_test::Xml(source));
}

}  // namespace
