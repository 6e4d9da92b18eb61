// SPDX-License-Identifier: MIT
// Host and suite messages apart from their payload: types and prefixes,
// scope, the suite message's endpoints, copy and assignment.
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace brenlo::tarvik::api;
using tarvik_test::EndPointXml;
using tarvik_test::INVALID_XML;
using tarvik_test::MakeEndPoint;

namespace {

// Both payload elements are written even when no payload was set: 19 characters for the empty
// payload element and 41 for the encoding element with its default keyword.
const char EMPTY_PAYLOAD[] = "<payload></payload><payloadEncoding>BASE64</payloadEncoding>";

TEST(HostMessage, ConstructionKeepsTheTypeAsGiven) {
    const HostMessage m("tarvik.HostMessage.note");
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.HostMessage.note");
    EXPECT_EQ(m.GetScope(), HOST);
    EXPECT_EQ(m.GetAppIdSize(), 1u);
    EXPECT_EQ(tarvik_test::Data(m), std::string("<data>") + EMPTY_PAYLOAD + "</data>");
    // The tags alone take 67 characters: 13 for data, 19 for payload and 35 for payloadEncoding.
    // BASE64 adds 6 and the closing NUL 1, which gives 74.
    EXPECT_EQ(m.GetDataSize(), 67u + 6 + 1);

    const HostMessage other("no.prefix");
    EXPECT_EQ(tarvik_test::Type(other), "no.prefix");
    EXPECT_FALSE(HostMessage::IsHostMessage(other));
    // The constructor accepts a type without a known prefix, but creating a message from the same
    // type string yields null.
    EXPECT_EQ(MessageUtil::CreateMessageByType("no.prefix"), nullptr);

    const HostMessage none(nullptr);
    // A null type is held as an empty one, so the size counts just the NUL.
    EXPECT_EQ(none.GetTypeSize(), 1u);
    EXPECT_FALSE(HostMessage::IsHostMessage(none));
}

// One type string with the answer expected from each of the two prefix checks.
struct PrefixCase {
    const char* type;
    bool host;
    bool suite;
};

// The prefix has to start at the first character, match in case and include its final dot. Nothing
// needs to follow the dot, so "tarvik.HostMessage." passes while "tarvik.HostMessage" fails.
TEST(FreeForm, PrefixTests) {
    const PrefixCase cases[] = {
        {"tarvik.HostMessage.", true, false},
        {"tarvik.HostMessage.x.y", true, false},
        {"tarvik.HostMessage", false, false},
        {"xtarvik.HostMessage.a", false, false},
        {"Tarvik.HostMessage.a", false, false},
        {"tarvik.SuiteMessage.", false, true},
        {"tarvik.SuiteMessage.chat", false, true},
        {"tarvik.SuiteMessage", false, false},
        {" tarvik.SuiteMessage.a", false, false},
        {"", false, false},
        {"tarvik.", false, false},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.type);
        // The same type goes into both classes, so that each check is tried on an object of the
        // other class too.
        const HostMessage h(c.type);
        const SuiteMessage s(c.type);
        EXPECT_EQ(HostMessage::IsHostMessage(h), c.host);
        EXPECT_EQ(HostMessage::IsHostMessage(s), c.host);  // the class does not matter
        EXPECT_EQ(SuiteMessage::IsSuiteMessage(h), c.suite);
        EXPECT_EQ(SuiteMessage::IsSuiteMessage(s), c.suite);
    }
    // This message's type, "tarvik.IsAppRunning", shares no more than "tarvik." with the two
    // prefixes. The null type below behaves like an empty one.
    EXPECT_FALSE(HostMessage::IsHostMessage(IsAppRunningMessage()));
    EXPECT_FALSE(SuiteMessage::IsSuiteMessage(SuiteMessage(nullptr)));
}

TEST(HostMessage, AssignmentTakesPayloadKeepsEnvelope) {
    HostMessage source("tarvik.HostMessage.a");
    // An opaque encoding in the source makes the later comparison of the data elements cover the
    // keyword as well as the text, since the target starts with an ordinary BASE64 payload.
    source.SetData("<data><payload>opaque</payload><payloadEncoding>BINX_BASE64</payloadEncoding></data>");
    HostMessage target("tarvik.HostMessage.b");
    MessageUtil::SetAppId(target, "DST");
    target.SetPayload("old");
    target = source;
    EXPECT_EQ(tarvik_test::Type(target), "tarvik.HostMessage.b");
    EXPECT_EQ(tarvik_test::AppId(target), "DST");
    EXPECT_EQ(tarvik_test::Data(target), tarvik_test::Data(source));
    EXPECT_EQ(target.GetScope(), HOST);
}

// ---------------------------------------------------------------------------
// Suite message

// A suite message's data with an empty payload.
std::string SuiteData(const std::string& source, const std::string& destinations) {
    return tarvik::test::SuiteData("", source, destinations);
}

TEST(SuiteMessage, NewMessage) {
    const SuiteMessage m("tarvik.SuiteMessage.chat");
    EXPECT_EQ(m.GetScope(), SUITE);
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.SuiteMessage.chat");
    EXPECT_EQ(m.GetDestinationCount(), 0u);
    EXPECT_EQ(m.GetSource(), EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(tarvik_test::Data(m), SuiteData(INVALID_XML, ""));
    // The 67 tag characters of a host message grow by 17 for source and 29 for destinations to
    // 113. Then come 6 for BASE64, 75 for the invalid endpoint written as source, and the NUL: 195
    // in all.
    EXPECT_EQ(m.GetDataSize(), 113u + 6 + 75 + 1);
}

TEST(SuiteMessage, DestinationsAreReplacedWhole) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    // The id "c<" needs escaping, so the written form checked below has "c&lt;" while the object
    // read back still compares equal to the original.
    const EndPoint three[] = {MakeEndPoint("a", "A"), MakeEndPoint("b", "B"), MakeEndPoint("c<", "C")};
    m.SetDestinations(three, 3);
    // GetDestinations takes no buffer length, so the caller must supply room for
    // GetDestinationCount() entries. The assertion ends the test before a wrong count could
    // overrun the array.
    ASSERT_EQ(m.GetDestinationCount(), 3u);
    EndPoint out[3];
    m.GetDestinations(out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], three[i]);
    EXPECT_EQ(tarvik_test::Data(m),
              SuiteData(INVALID_XML, EndPointXml("a", "A") + EndPointXml("b", "B") + EndPointXml("c&lt;", "C")));

    m.SetDestination(three[1]);
    ASSERT_EQ(m.GetDestinationCount(), 1u);
    EndPoint one[1];
    m.GetDestinations(one);
    EXPECT_EQ(one[0], three[1]);

    // A count of 0 clears the list even with a valid pointer. The two destinations set next give
    // the null pointer something to clear; its count of 3 is disregarded.
    m.SetDestinations(three, 0);
    EXPECT_EQ(m.GetDestinationCount(), 0u);
    m.SetDestinations(three, 2);
    m.SetDestinations(nullptr, 3);
    EXPECT_EQ(m.GetDestinationCount(), 0u);
    EXPECT_NE(tarvik_test::Data(m).find("<destinations></destinations>"), std::string::npos);

    // With an empty list nothing is written, so the element keeps its default value, which equals
    // INVALID_ENDPOINT. A null buffer is accepted as well.
    EndPoint untouched[1];
    m.GetDestinations(untouched);
    m.GetDestinations(nullptr);
    EXPECT_EQ(untouched[0], EndPoint::INVALID_ENDPOINT);
}

TEST(SuiteMessage, SourceIsACopy) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    EndPoint s = MakeEndPoint("s", "S");
    m.SetSource(s);
    // Changing the caller's endpoint after the call must not reach the message, which holds its
    // own value.
    s.SetId("changed");
    EXPECT_EQ(m.GetSource(), MakeEndPoint("s", "S"));
}

TEST(SuiteMessage, DataSizeForSeveralLists) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    m.SetPayload("payload bytes");
    // The ampersand here and the apostrophe in the ids below are longer in the text than in
    // memory, so a size that counted unescaped characters would come out too small.
    m.SetSource(MakeEndPoint("src&", "S"));
    for (size_t n : {0, 1, 2, 5}) {
        std::vector<EndPoint> list;
        for (size_t i = 0; i < n; ++i) list.push_back(MakeEndPoint(("'" + std::to_string(i)).c_str(), "A"));
        m.SetDestinations(list.data(), list.size());
        tarvik_test::Data(m);  // checks the size against the text
    }
}

TEST(SuiteMessage, ReadsSourceAndDestinations) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    // Unknown elements are passed over in both lists. The middle endPoint has nothing but an
    // endPointId, so it reads as invalid, yet it keeps its place: the count is three, and "c"
    // stays at index 2.
    m.SetData(SuiteData("<other/>" + EndPointXml("s", "S"),
                        EndPointXml("a", "A") + "<endPoint><endPointId>b</endPointId></endPoint><x/>" +
                            EndPointXml("c", "C"))
                  .c_str());
    EXPECT_EQ(m.GetSource(), MakeEndPoint("s", "S"));
    ASSERT_EQ(m.GetDestinationCount(), 3u);
    EndPoint out[3];
    m.GetDestinations(out);
    EXPECT_EQ(out[0], MakeEndPoint("a", "A"));
    EXPECT_EQ(out[1], EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(out[2], MakeEndPoint("c", "C"));
}

TEST(SuiteMessage, SourceNeedsExactlyOneEndPoint) {
    for (const std::string& source : {EndPointXml("a", "A") + EndPointXml("b", "B"), std::string()}) {
        SuiteMessage m("tarvik.SuiteMessage.x");
        // An earlier source shows that two endpoints, or none, replace it with the invalid one and
        // do not leave it standing.
        m.SetSource(MakeEndPoint("old", "O"));
        m.SetData(SuiteData(source, "").c_str());
        EXPECT_EQ(m.GetSource(), EndPoint::INVALID_ENDPOINT) << source;
    }
}

TEST(SuiteMessage, DataWithoutChildrenResetsEverything) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    m.SetPayload("abc");
    m.SetSource(MakeEndPoint("s", "S"));
    m.SetDestination(MakeEndPoint("d", "D"));
    m.SetData("<data><payload>QUJD</payload></data>");  // no destinations: cleared
    EXPECT_EQ(m.GetDestinationCount(), 0u);
    EXPECT_EQ(m.GetSource(), EndPoint::INVALID_ENDPOINT);
    // An empty data element is still usable data: it also drops the payload read one step before,
    // and the message then writes the same data as a new one.
    m.SetData("<data/>");
    EXPECT_EQ(tarvik_test::Data(m), SuiteData(INVALID_XML, ""));
}

TEST(SuiteMessage, UnusableDataChangesNothing) {
    SuiteMessage m("tarvik.SuiteMessage.x");
    m.SetPayload("abc");
    m.SetSource(MakeEndPoint("s", "S"));
    m.SetDestination(MakeEndPoint("d", "D"));
    const std::string before = tarvik_test::Data(m);
    // The cast gives the braced list a single element type; a bare nullptr beside string literals
    // would not compile. Unlike "<data/>" alone, the same element followed by junk is rejected
    // whole.
    for (const char* xml : {static_cast<const char*>(nullptr), "", "<Data/>", "<message><data/></message>",
                            "<data><source>", "<data/>junk"}) {
        m.SetData(xml);
        EXPECT_EQ(tarvik_test::Data(m), before) << (xml ? xml : "(null)");
    }
}

TEST(SuiteMessage, WrittenDataReadsBack) {
    SuiteMessage a("tarvik.SuiteMessage.x");
    // Passing the length 9 keeps the leading NUL, which would otherwise end the string at once.
    // The payload size checked at the end is these 9 bytes plus the added NUL.
    a.SetPayload(std::string("\0\1\2 bytes", 9).data(), 9);
    a.SetSource(MakeEndPoint("s<1>", "GRSP"));
    const EndPoint d[] = {MakeEndPoint("d&1", "KWBX"), MakeEndPoint("d'2", "VRQ\"A")};
    a.SetDestinations(d, 2);
    SuiteMessage b("tarvik.SuiteMessage.y");
    b.SetData(tarvik_test::Data(a).c_str());
    EXPECT_EQ(tarvik_test::Data(b), tarvik_test::Data(a));
    EXPECT_EQ(b.GetSource(), a.GetSource());
    ASSERT_EQ(b.GetDestinationCount(), 2u);
    EndPoint out[2];
    b.GetDestinations(out);
    EXPECT_EQ(out[0], d[0]);
    EXPECT_EQ(out[1], d[1]);
    EXPECT_EQ(b.GetPayloadSize(), 10u);
}

TEST(SuiteMessage, AssignmentAndCopy) {
    SuiteMessage source("tarvik.SuiteMessage.a");
    source.SetPayload("p");
    source.SetSource(MakeEndPoint("s", "S"));
    source.SetDestination(MakeEndPoint("d", "D"));
    MessageUtil::SetAppId(source, "SRC");

    SuiteMessage target("tarvik.SuiteMessage.b");
    MessageUtil::SetAppId(target, "DST");
    const EndPoint many[] = {MakeEndPoint("1", "1"), MakeEndPoint("2", "2")};
    // Two destinations beforehand show that assignment replaces the list and does not append to
    // it: one remains afterwards.
    target.SetDestinations(many, 2);
    target = source;
    EXPECT_EQ(tarvik_test::Type(target), "tarvik.SuiteMessage.b");
    EXPECT_EQ(tarvik_test::AppId(target), "DST");
    EXPECT_EQ(tarvik_test::Data(target), tarvik_test::Data(source));
    EXPECT_EQ(target.GetDestinationCount(), 1u);

    // Copy construction takes the type and app id along with the data, so the whole XML matches,
    // whereas assignment kept the target's own. Emptying the source afterwards leaves the copy's
    // list intact.
    const SuiteMessage copy(source);
    EXPECT_EQ(tarvik_test::Xml(copy), tarvik_test::Xml(source));
    source.SetDestinations(nullptr, 0);
    EXPECT_EQ(copy.GetDestinationCount(), 1u);
}

}  // namespace
