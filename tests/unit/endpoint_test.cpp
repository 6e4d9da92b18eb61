// SPDX-License-Identifier: MIT
// Endpoints: the invalid endpoint, XML form, reading, equality, copying,
// and the endpoint list routines.
#include "GetEndPointsMessage.h"
#include "TarvikMessageCommon.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <string>
#include <vector>

using brenlo::tarvik::api::EndPoint;
using brenlo::tarvik::api::SuiteMessage;
using brenlo::tarvik::impl::GetEndPointsMessage;
using brenlo::tarvik::impl::TarvikMessageCommon;
using tarvik_test::EndPointXml;
using tarvik_test::INVALID_XML;
using tarvik_test::MakeEndPoint;

namespace {

// Checks how an endpoint is written to XML, read back, compared and copied, then how lists of
// endpoints are copied and parsed. Create turns text into an endpoint and falls back to the
// invalid endpoint when the text can't be used, which is also the default value, so many tests use
// it to detect untouched or rejected entries. Sizes count the terminator: 8 for "INVALID" and 76
// for the 75 characters of XML. The last list test ties the parts together by requiring the list
// parser and both message readers to agree with Create on the same elements.
TEST(EndPoint, DefaultIsTheInvalidEndPoint) {
    const EndPoint e;
    EXPECT_EQ(tarvik_test::Xml(e), INVALID_XML);
    EXPECT_EQ(e.GetXmlSize(), 76u);
    EXPECT_EQ(e.GetIdSize(), 8u);
    EXPECT_EQ(tarvik_test::Id(e), "INVALID");
    EXPECT_EQ(tarvik_test::AppId(e), "INVALID");
    EXPECT_EQ(e, EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(tarvik_test::Xml(EndPoint::INVALID_ENDPOINT), INVALID_XML);
}

// Null and empty texts give the same XML, the five XML special characters become entities, and
// other bytes, such as the two UTF-8 bytes of an accented letter, pass through unchanged.
// GetXmlSize counts the escaped form plus the terminator, so "<" adds four characters and not one.
TEST(EndPoint, XmlFormEscapesAndCounts) {
    struct Case {
        const char* id;
        const char* appId;
        std::string xml;
    };
    const Case cases[] = {
        {"e1", "GRSP", EndPointXml("e1", "GRSP")},
        {nullptr, nullptr, EndPointXml("", "")},
        {"", "", EndPointXml("", "")},
        {"a<b", "x&'\"y>", EndPointXml("a&lt;b", "x&amp;&apos;&quot;y&gt;")},
        {" sp ", "\xC3\xA9", EndPointXml(" sp ", "\xC3\xA9")},
    };
    for (const Case& c : cases) {
        const EndPoint e = MakeEndPoint(c.id, c.appId);
        EXPECT_EQ(tarvik_test::Xml(e), c.xml);
        EXPECT_EQ(e.GetXmlSize(), c.xml.size() + 1);
    }
    // Null destinations must be accepted by the three text getters; there is no result to check
    // beyond returning normally.
    EndPoint e;
    e.ToXml(nullptr);
    e.GetId(nullptr);
    e.GetAppId(nullptr);
}

// A null id becomes an empty text and does not bring back the default "INVALID". A size of 1 is
// the terminator alone, and a later SetId works normally after a null one.
TEST(EndPoint, SettersAndNull) {
    EndPoint e;
    e.SetId(nullptr);
    EXPECT_EQ(e.GetIdSize(), 1u);
    EXPECT_EQ(tarvik_test::Id(e), "");
    e.SetAppId("");
    EXPECT_EQ(e.GetAppIdSize(), 1u);
    e.SetId("abc");
    EXPECT_EQ(tarvik_test::Id(e), "abc");
}

// One row of the Create table. The name becomes part of the test's name, so it must stay unique
// within the table.
struct CreateCase {
    const char* name;
    std::string xml;
    // When set, the row expects the invalid endpoint, and id and appId below are not looked at.
    bool invalid;
    const char* id;
    const char* appId;
};

class EndPointCreate : public ::testing::TestWithParam<CreateCase> {};

// Invalid rows are checked through the texts as well as through equality, so that a fault in
// operator== alone can't hide a wrong result.
TEST_P(EndPointCreate, Reads) {
    const CreateCase& c = GetParam();
    const EndPoint e = EndPoint::Create(c.xml.c_str());
    if (c.invalid) {
        EXPECT_EQ(e, EndPoint::INVALID_ENDPOINT);
        EXPECT_EQ(tarvik_test::Id(e), "INVALID");
        EXPECT_EQ(tarvik_test::AppId(e), "INVALID");
    } else {
        EXPECT_EQ(tarvik_test::Id(e), c.id);
        EXPECT_EQ(tarvik_test::AppId(e), c.appId);
    }
}

// The rows fix the reading rules. Child order does not matter, unknown children and attributes are
// skipped, and the first endPointId wins over a later one. Blanks around text are kept, but text
// of nothing but white space reads as empty. Both children must be present, though they may be
// empty; names are case-sensitive, and endPoint must be at the top level, where another element
// may come before it.
INSTANTIATE_TEST_SUITE_P(
    Texts, EndPointCreate,
    ::testing::Values(
        CreateCase{"Plain", EndPointXml("e1", "GRSP"), false, "e1", "GRSP"},
        CreateCase{"Invalid", INVALID_XML, true, "", ""},
        CreateCase{"ChildrenSwapped", "<endPoint><appId>A</appId><endPointId>I</endPointId></endPoint>",
                   false, "I", "A"},
        CreateCase{"OtherChildrenAndAttributes",
                   "<endPoint k='v'><x/><endPointId>I</endPointId><appId>A</appId><endPointId>J</endPointId></endPoint>",
                   false, "I", "A"},
        CreateCase{"Empty", EndPointXml("", ""), false, "", ""},
        CreateCase{"SelfClosing", "<endPoint><endPointId/><appId/></endPoint>", false, "", ""},
        CreateCase{"BlanksKept", EndPointXml(" id ", "\tA"), false, " id ", "\tA"},
        CreateCase{"WhiteSpaceOnlyReadsEmpty", EndPointXml("  ", "\n"), false, "", ""},
        CreateCase{"ReferencesDecoded", EndPointXml("a&lt;&#x42;", "&amp;"), false, "a<B", "&"},
        CreateCase{"SecondTopLevel", "<x/>" + EndPointXml("I", "A"), false, "I", "A"},
        CreateCase{"NoEndPointId", "<endPoint><appId>A</appId></endPoint>", true, "", ""},
        CreateCase{"NoAppId", "<endPoint><endPointId>I</endPointId></endPoint>", true, "", ""},
        CreateCase{"CapitalName", "<EndPoint><endPointId>I</endPointId><appId>A</appId></EndPoint>", true,
                   "", ""},
        CreateCase{"CapitalChild", "<endPoint><EndPointId>I</EndPointId><appId>A</appId></endPoint>", true,
                   "", ""},
        CreateCase{"Nested", "<x>" + EndPointXml("I", "A") + "</x>", true, "", ""},
        CreateCase{"Malformed", "<endPoint><endPointId>I</endPointId><appId>A</appId>", true, "", ""},
        CreateCase{"Empty text", "", true, "", ""}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in a parameter name, so "Empty
        // text" becomes "Empty_text", which also stays distinct from "Empty".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(EndPoint, CreateOfNull) { EXPECT_EQ(EndPoint::Create(nullptr), EndPoint::INVALID_ENDPOINT); }

// Present but empty children are a valid endpoint with empty texts; only missing ones lead to the
// invalid endpoint.
TEST(EndPoint, EmptyTextsAreNotInvalid) {
    const EndPoint e = EndPoint::Create(EndPointXml("", "").c_str());
    EXPECT_NE(e, EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(e.GetIdSize(), 1u);
}

TEST(EndPoint, RoundTrip) {
    // Five texts in both positions give 25 pairs, mixing characters that need escaping, outer
    // blanks, UTF-8 and empty text.
    const char* const texts[] = {"id-1", "a<b>&'\"c", "  x  ", "\xC3\xA9t\xC3\xA9", ""};
    for (const char* id : texts) {
        for (const char* appId : texts) {
            const EndPoint e = MakeEndPoint(id, appId);
            const EndPoint back = EndPoint::Create(tarvik_test::Xml(e).c_str());
            EXPECT_EQ(back, e) << id << " / " << appId;
        }
    }
    // Text made of white space alone does not survive the trip, which is why it is tested here and
    // kept out of the table above.
    const EndPoint blank = EndPoint::Create(tarvik_test::Xml(MakeEndPoint(" \t", "A")).c_str());
    EXPECT_EQ(tarvik_test::Id(blank), "");
}

// Comparison is exact on both texts, including case and trailing blanks, and treats null as empty.
// The last check makes sure that equal empty ids don't end the comparison before the app ids are
// compared.
TEST(EndPoint, Equality) {
    const EndPoint a = MakeEndPoint("id", "APP");
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == MakeEndPoint("id", "APP"));
    EXPECT_FALSE(a != MakeEndPoint("id", "APP"));
    EXPECT_NE(a, MakeEndPoint("ID", "APP"));
    EXPECT_NE(a, MakeEndPoint("id", "app"));
    EXPECT_NE(a, MakeEndPoint("id", "APP "));
    EXPECT_EQ(MakeEndPoint(nullptr, "A"), MakeEndPoint("", "A"));
    EXPECT_EQ(MakeEndPoint(nullptr, nullptr), MakeEndPoint("", ""));
    EXPECT_NE(MakeEndPoint(nullptr, "A"), MakeEndPoint("", "B"));
}

TEST(EndPoint, CopyAndAssign) {
    EndPoint a = MakeEndPoint("id", "APP");
    EndPoint copy(a);
    EXPECT_EQ(copy, a);
    // Changing the original after the copy shows whether the two share storage. The same is done
    // with the app id after the assignment below.
    a.SetId("changed");
    EXPECT_EQ(tarvik_test::Id(copy), "id");  // deep copy

    EndPoint target = MakeEndPoint("t", "T");
    target = a;
    EXPECT_EQ(target, a);
    a.SetAppId("other");
    EXPECT_EQ(tarvik_test::AppId(target), "APP");

    // Self-assignment must not release the texts before reading them. By now the target holds
    // "changed", taken over from a.
    tarvik_test::AssignToItself(target);  // keeps the texts
    EXPECT_EQ(tarvik_test::Id(target), "changed");

    // Endpoints built from nulls must copy and assign like empty ones, leaving a size of 1 for the
    // terminator.
    const EndPoint absent = MakeEndPoint(nullptr, nullptr);
    EndPoint fromAbsent(absent);
    EXPECT_EQ(fromAbsent.GetIdSize(), 1u);
    target = absent;
    EXPECT_EQ(target.GetAppIdSize(), 1u);
}

// ---------------------------------------------------------------------------
// Lists

TEST(EndPointList, SetEndPointsCopiesAndReplaces) {
    const EndPoint source[] = {MakeEndPoint("a", "A"), MakeEndPoint("b", "B"), MakeEndPoint("c", "C")};
    // SetEndPoints gets the address of this pointer and stores a new array in it. It must start as
    // null or as an array from an earlier call, since the routine replaces what it finds.
    EndPoint* list = nullptr;
    TarvikMessageCommon::SetEndPoints(source, 3, &list);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i], source[i]);

    TarvikMessageCommon::SetEndPoints(source + 1, 1, &list);
    EXPECT_EQ(list[0], source[1]);

    // A zero count and a null source both end with a null list. The list is filled again in
    // between, so the second case starts from a real array as well.
    TarvikMessageCommon::SetEndPoints(source, 0, &list);
    EXPECT_EQ(list, nullptr);
    TarvikMessageCommon::SetEndPoints(source, 2, &list);
    TarvikMessageCommon::SetEndPoints(nullptr, 2, &list);
    EXPECT_EQ(list, nullptr);
    // A null address for the list is accepted and does nothing visible.
    TarvikMessageCommon::SetEndPoints(source, 2, nullptr);
}

TEST(EndPointList, SetEndPointsFromItsOwnArray) {
    const EndPoint source[] = {MakeEndPoint("a", "A"), MakeEndPoint("b", "B")};
    EndPoint* list = nullptr;
    TarvikMessageCommon::SetEndPoints(source, 2, &list);
    // The source here points into the array being replaced. The new copy must be complete before
    // the old array is released, or "b" would be read from freed memory.
    TarvikMessageCommon::SetEndPoints(list + 1, 1, &list);
    EXPECT_EQ(list[0], source[1]);
    // Setting an empty list puts the pointer back to null, so the test ends without holding an
    // array.
    TarvikMessageCommon::SetEndPoints(nullptr, 0, &list);
}

TEST(EndPointList, GetEndPoints) {
    const EndPoint source[] = {MakeEndPoint("a", "A"), MakeEndPoint("b", "B")};
    // One element more than is copied: out[2] keeps its default value, which shows that the count
    // is respected.
    EndPoint out[3];
    TarvikMessageCommon::GetEndPoints(out, source, 2);
    EXPECT_EQ(out[0], source[0]);
    EXPECT_EQ(out[1], source[1]);
    EXPECT_EQ(out[2], EndPoint::INVALID_ENDPOINT);

    // A zero count or a null source must leave the output as it was, and a null output must be
    // accepted.
    EndPoint untouched[1];
    TarvikMessageCommon::GetEndPoints(untouched, source, 0);
    TarvikMessageCommon::GetEndPoints(untouched, nullptr, 1);
    EXPECT_EQ(untouched[0], EndPoint::INVALID_ENDPOINT);
    TarvikMessageCommon::GetEndPoints(nullptr, source, 2);
}

// Parses the text and returns the endpoints found under its "list" element. The rapidxml nodes
// refer to characters in the buffer, so document and buffer both have to live until the endpoints
// have been built. EXPECT is used because a fatal GoogleTest assertion can't be placed in a
// function that returns a value.
std::vector<EndPoint> ParseList(const std::string& xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    EXPECT_TRUE(TarvikMessageCommon::ParseXml(document, xml.c_str(), buffer));
    return TarvikMessageCommon::ParseEndPointsFromXml(document.first_node("list"));
}

TEST(EndPointList, ParseEndPointsFromXml) {
    std::vector<EndPoint> found =
        ParseList("<list>" + EndPointXml("a", "A") + "<other/>" + EndPointXml("b", "B") + "</list>");
    // The size check is fatal since the lines after it index into the vector.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], MakeEndPoint("a", "A"));
    EXPECT_EQ(found[1], MakeEndPoint("b", "B"));

    // An incomplete endPoint keeps its place as the invalid endpoint.
    found = ParseList("<list>" + EndPointXml("a", "A") + "<endPoint><appId>B</appId></endPoint>" +
                      EndPointXml("c&amp;", "C") + "</list>");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[1], EndPoint::INVALID_ENDPOINT);
    EXPECT_EQ(found[2], MakeEndPoint("c&", "C"));

    // Only direct children, names case-sensitive.
    found = ParseList("<list><x>" + EndPointXml("a", "A") + "</x><EndPoint/></list>");
    EXPECT_TRUE(found.empty());
    found = ParseList("<list/>");
    EXPECT_TRUE(found.empty());
    // A null node gives an empty list, so a caller may pass the result of a failed first_node
    // lookup directly.
    EXPECT_TRUE(TarvikMessageCommon::ParseEndPointsFromXml(nullptr).empty());
}

// Each entry is what Create makes of the element printed back to text.
TEST(EndPointList, EntriesEqualCreateOfThePrintedElement) {
    // Bodies for endPoint elements, chosen where reading a parsed node directly could differ from
    // printing it and parsing it again: white space and NUL given by reference, text beside child
    // elements, CDATA and missing children.
    const std::string children[] = {
        "<endPointId>i</endPointId><appId>a</appId>",
        "<endPointId> i </endPointId><appId>\ta\n</appId>",
        "<endPointId>&#32;</endPointId><appId>&#9;&#10;&#13;</appId>",     // white space by reference
        "<endPointId>&#32;x</endPointId><appId>a&#32;</appId>",
        "<endPointId>text<b/></endPointId><appId>a</appId>",               // text beside a child
        "<endPointId><b>t</b></endPointId><appId>a</appId>",
        "<endPointId>&#0;</endPointId><appId>a</appId>",                   // NUL by reference
        "<endPointId>i</endPointId><appId>a</appId><x v='&#0;'/>",
        "<endPointId>i</endPointId><appId>a</appId><x><y>&#0;</y></x>",
        "<endPointId>i</endPointId><appId>a&#0;b</appId>",
        "<endPointId a='x\"y' b=\"'\">i&amp;&lt;</endPointId><appId>&#x41;</appId>",
        "<endPointId><![CDATA[c]]>t</endPointId><!-- c --><appId/>",
        "<appId>a</appId>",
        "<endPointId>i</endPointId>",
        "<EndPointId>i</EndPointId><appId>a</appId>",
        "",
        // A NUL in the own text of an element with children is not printed.
        "&#0;<endPointId>i</endPointId><appId>a</appId>",
        "<endPointId>i</endPointId><appId>a</appId><w>x&#0;<q/></w>",
        "<endPointId>i</endPointId>&#0;<appId>a</appId>&#0;",
        "<endPointId>i</endPointId><appId>a</appId><w>&#0;</w>",  // printed
    };
    // Two entries per body: the even index has a NUL in an attribute, the odd index has none. Body
    // k is thus at 2k and 2k+1, and i / 2 leads back to it in the failure messages.
    std::vector<std::string> entries;
    for (const std::string& c : children) {
        entries.push_back("<endPoint k='&#0;v'>" + c + "</endPoint>");
        entries.push_back("<endPoint>" + c + "</endPoint>");
    }
    std::string xml = "<list>";
    for (const std::string& entry : entries) xml += entry;
    xml += "</list>";

    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    ASSERT_TRUE(TarvikMessageCommon::ParseXml(document, xml.c_str(), buffer));
    std::vector<EndPoint> expected;
    for (rapidxml::xml_node<char>* n = document.first_node("list")->first_node("endPoint"); n;
         n = n->next_sibling("endPoint")) {
        std::string printed;
        rapidxml::print(std::back_inserter(printed), *n, rapidxml::print_no_indenting);
        // Passing c_str() cuts the printed text at its first NUL. A NUL that gets printed
        // therefore leaves Create with unfinished XML, which yields the invalid endpoint.
        expected.push_back(EndPoint::Create(printed.c_str()));
    }
    const std::vector<EndPoint> found = TarvikMessageCommon::ParseEndPointsFromXml(document.first_node("list"));
    // Sizes must match before the loop indexes both vectors together.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(tarvik_test::Id(found[i]), tarvik_test::Id(expected[i])) << children[i / 2];
        EXPECT_EQ(tarvik_test::AppId(found[i]), tarvik_test::AppId(expected[i])) << children[i / 2];
    }
    // The cases above do exercise both outcomes.
    EXPECT_EQ(found[1], MakeEndPoint("i", "a"));
    // Entry 0 has the same body as entry 1, but its attribute holds a NUL, so the text breaks off
    // inside the opening tag.
    EXPECT_EQ(found[0], EndPoint::INVALID_ENDPOINT);
    // Entry 5 is body 2 without the attribute. Its references decode to plain white space, which
    // is printed as such and then reads as empty.
    EXPECT_EQ(found[5], MakeEndPoint("", ""));
    // Entry 13 is body 6, whose id is a NUL that does get printed.
    EXPECT_EQ(found[13], EndPoint::INVALID_ENDPOINT);
    // Entries 33, 35 and 37 are bodies 16 to 18, where the NUL sits beside child elements and is
    // lost in printing. Entry 39, body 19, has it in a childless element, where it is printed and
    // spoils the entry.
    EXPECT_EQ(found[33], MakeEndPoint("i", "a"));
    EXPECT_EQ(found[35], MakeEndPoint("i", "a"));
    EXPECT_EQ(found[37], MakeEndPoint("i", "a"));
    EXPECT_EQ(found[39], EndPoint::INVALID_ENDPOINT);

    // The messages' readers build their lists their own way; they must
    // give the same entries.
    const std::string list = xml.substr(6, xml.size() - 6 - 7);
    SuiteMessage suite("tarvik.SuiteMessage.t");
    suite.SetData(("<data><destinations>" + list + "</destinations></data>").c_str());
    // The reply reader needs the flag, result, source and endPoints elements to be present before
    // it takes over a list, so the empty ones are spelled out here.
    GetEndPointsMessage reply;
    reply.SetData(("<data><checkServiceOnly/><result><source/><endPoints>" + list +
                   "</endPoints></result></data>").c_str());
    ASSERT_EQ(suite.GetDestinationCount(), expected.size());
    ASSERT_EQ(reply.GetResultCount(), expected.size());
    // Both getters fill arrays supplied by the caller, so these are sized first; the counts were
    // checked to match just above.
    std::vector<EndPoint> destinations(expected.size()), results(expected.size());
    suite.GetDestinations(destinations.data());
    reply.GetResult(results.data());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tarvik_test::Id(destinations[i]), tarvik_test::Id(expected[i])) << children[i / 2];
        EXPECT_EQ(tarvik_test::AppId(destinations[i]), tarvik_test::AppId(expected[i])) << children[i / 2];
        EXPECT_EQ(tarvik_test::Id(results[i]), tarvik_test::Id(expected[i])) << children[i / 2];
        EXPECT_EQ(tarvik_test::AppId(results[i]), tarvik_test::AppId(expected[i])) << children[i / 2];
    }

    // A source is read the same way, from its one "endPoint" child.
    for (size_t i = 0; i < entries.size(); ++i) {
        suite.SetData(("<data><source>" + entries[i] + "</source></data>").c_str());
        reply.SetData(("<data><checkServiceOnly/><result><source>" + entries[i] +
                       "</source><endPoints/></result></data>").c_str());
        EXPECT_EQ(tarvik_test::Xml(suite.GetSource()), tarvik_test::Xml(expected[i])) << entries[i];
        EXPECT_EQ(tarvik_test::Xml(reply.GetSourceEndPoint()), tarvik_test::Xml(expected[i])) << entries[i];
    }
}

}  // namespace
