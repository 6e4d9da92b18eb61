// SPDX-License-Identifier: MIT
// Owned texts, keywords, the parser and the written width of texts.
#include "TarvikMessageCommon.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using brenlo::tarvik::api::BASE64;
using brenlo::tarvik::api::BINX_BASE64;
using brenlo::tarvik::api::ErrorMessage;
using brenlo::tarvik::api::HOST;
using brenlo::tarvik::api::SUITE;
using brenlo::tarvik::impl::TarvikMessageCommon;
using Document = rapidxml::xml_document<char>;

namespace {

TEST(OwnedText, SetStringCopiesTheGivenBytes) {
    char* t = nullptr;
    TarvikMessageCommon::SetString("abc", &t);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "abc");

    // An empty text is a present one-byte buffer.
    TarvikMessageCommon::SetString("", &t);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], '\0');
    EXPECT_EQ(TarvikMessageCommon::GetStringSize(t, true), 1u);

    TarvikMessageCommon::SetString(nullptr, &t);
    EXPECT_EQ(t, nullptr);

    // Exactly size bytes, nothing appended.
    TarvikMessageCommon::SetString("a\0b", 3, &t);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::memcmp(t, "a\0b", 3), 0);

    TarvikMessageCommon::SetString("abc", 0, &t);
    EXPECT_EQ(t, nullptr);

    TarvikMessageCommon::SetString("abc", 4, nullptr);  // no target: nothing happens
}

TEST(OwnedText, SetStringFromInsideTheReplacedBuffer) {
    char* t = nullptr;
    TarvikMessageCommon::SetString("abcdef", &t);
    TarvikMessageCommon::SetString(t + 2, &t);
    EXPECT_STREQ(t, "cdef");
    TarvikMessageCommon::SetString(nullptr, &t);
}

TEST(OwnedText, GetStringConvention) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    TarvikMessageCommon::GetString(nullptr, "abc");
    TarvikMessageCommon::GetString(buffer, nullptr);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    TarvikMessageCommon::GetString(buffer, "abc");
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    TarvikMessageCommon::GetString(buffer, "abcdef", 3);
    EXPECT_EQ(std::string(buffer, 4), "abcx");  // no NUL appended

    std::memset(buffer, 'x', sizeof buffer);
    TarvikMessageCommon::GetString(buffer, "abc", 0);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0x", 2));
    TarvikMessageCommon::GetString(buffer, nullptr, 3);
    EXPECT_EQ(buffer[0], '\0');
    TarvikMessageCommon::GetString(nullptr, "abc", 3);
}

TEST(OwnedText, Sizes) {
    EXPECT_EQ(TarvikMessageCommon::GetStringSize(nullptr, true), 1u);
    EXPECT_EQ(TarvikMessageCommon::GetStringSize(nullptr, false), 0u);
    EXPECT_EQ(TarvikMessageCommon::GetStringSize("abc", true), 4u);
    EXPECT_EQ(TarvikMessageCommon::GetStringSize("abc", false), 3u);
    EXPECT_EQ(TarvikMessageCommon::GetStlString(nullptr), "");
    char text[] = "a b";
    EXPECT_EQ(TarvikMessageCommon::GetStlString(text), "a b");
}

TEST(Keywords, ScopeAndEncoding) {
    char buffer[16];
    TarvikMessageCommon::ToScopeStr(HOST, buffer);
    EXPECT_STREQ(buffer, "HOST");
    TarvikMessageCommon::ToScopeStr(SUITE, buffer);
    EXPECT_STREQ(buffer, "SUITE");
    TarvikMessageCommon::ToScopeStr(static_cast<brenlo::tarvik::api::MessageScope>(7), buffer);
    EXPECT_STREQ(buffer, "SUITE");
    EXPECT_EQ(TarvikMessageCommon::GetScopeStrSize(HOST), 5u);
    EXPECT_EQ(TarvikMessageCommon::GetScopeStrSize(SUITE), 6u);

    TarvikMessageCommon::ToEncodingFormatStr(BINX_BASE64, buffer);
    EXPECT_STREQ(buffer, "BINX_BASE64");
    TarvikMessageCommon::ToEncodingFormatStr(BASE64, buffer);
    EXPECT_STREQ(buffer, "BASE64");
    TarvikMessageCommon::ToEncodingFormatStr(static_cast<brenlo::tarvik::api::EncodingFormat>(9), buffer);
    EXPECT_STREQ(buffer, "BASE64");
    EXPECT_EQ(TarvikMessageCommon::GetEncodingFormatStrSize(BINX_BASE64), 12u);
    EXPECT_EQ(TarvikMessageCommon::GetEncodingFormatStrSize(BASE64), 7u);
    TarvikMessageCommon::ToScopeStr(HOST, nullptr);
    TarvikMessageCommon::ToEncodingFormatStr(BASE64, nullptr);
}

TEST(Keywords, StringToEncodingFormat) {
    EXPECT_EQ(TarvikMessageCommon::StringToEncodingFormat("BINX_BASE64"), BINX_BASE64);
    for (const char* other : {"binx_base64", "BASE64", "", "BINX_BASE64 ", "BINX_BASE6"})
        EXPECT_EQ(TarvikMessageCommon::StringToEncodingFormat(other), BASE64) << other;
    EXPECT_EQ(TarvikMessageCommon::StringToEncodingFormat(nullptr), BASE64);
}

TEST(WrittenWidth, ReservedCharactersCountAsTheirReferences) {
    struct Case {
        const char* text;
        size_t width;
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},   {"abc", 3}, {"'", 6},    {"\"", 6},
        {"&", 5},     {"<", 4},  {">", 4},   {"a<b&c", 12}, {" \n\t", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TarvikMessageCommon::GetXmlTextWidth(c.text), c.width) << (c.text ? c.text : "(null)");
}

// Byte by byte, as the written form of a text is defined.
std::string Escaped(const std::string& text) { return tarvik::test::XmlText(text); }

// Texts are written by runs: short ones by table, long ones by a wider scan.
// Reserved characters on either side of the switch between the two, at the
// ends and in a row, and a long run with none, all come out as when written
// byte by byte, in the written text and in its width.
TEST(WrittenWidth, LongTextsAsWrittenByteByByte) {
    std::vector<std::string> texts;
    for (size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 63, 64}) {
        for (char c : {'&', '<', '>', '"', '\''}) {
            std::string text(70, 'x');
            text[at] = c;
            texts.push_back(text);
        }
    }
    texts.push_back(std::string(40, 'a') + "\"'&<>" + std::string(17, 'b') + "&&" + std::string(100, 'c') + "<");
    texts.push_back(std::string(100000, '&'));
    std::string payloadLike;
    for (size_t i = 0; i < 300000; ++i) payloadLike += "AZaz09+/\n="[i % 10];
    texts.push_back(payloadLike + ">");
    texts.push_back("\x80\xff\x01\t\r " + payloadLike);

    brenlo::tarvik::api::IsAppRunningMessage sample;
    sample.SetTargetSpecifier("@");
    const std::string data = tarvik_test::Data(sample);
    const size_t at = data.find('@');
    ASSERT_NE(at, std::string::npos);
    for (const std::string& text : texts) {
        const std::string expected = Escaped(text);
        EXPECT_EQ(TarvikMessageCommon::GetXmlTextWidth(text.c_str()), expected.size());
        brenlo::tarvik::api::IsAppRunningMessage m;
        m.SetTargetSpecifier(text.c_str());
        const std::string written = tarvik_test::Data(m);
        EXPECT_TRUE(written.compare(0, at, data, 0, at) == 0 && written.compare(at, expected.size(), expected) == 0 &&
                    written.compare(at + expected.size(), std::string::npos, data, at + 1, std::string::npos) == 0)
            << text.substr(0, 80);
    }
}

// ---------------------------------------------------------------------------
// Parsing

bool Parses(const char* xml) {
    Document document;
    std::vector<char> buffer;
    return TarvikMessageCommon::ParseXml(document, xml, buffer);
}

// The text of the first top-level element "e".
std::string TextOfE(const std::string& xml) {
    Document document;
    std::vector<char> buffer;
    EXPECT_TRUE(TarvikMessageCommon::ParseXml(document, xml.c_str(), buffer)) << xml;
    rapidxml::xml_node<char>* e = document.first_node("e");
    EXPECT_NE(e, nullptr) << xml;
    return e ? std::string(e->value(), e->value_size()) : std::string("(none)");
}

struct ParseCase {
    const char* xml;
    bool parses;
};

class ParseXmlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseXmlTest, Result) { EXPECT_EQ(Parses(GetParam().xml), GetParam().parses); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseXmlTest,
    ::testing::Values(ParseCase{"", true}, ParseCase{"  \n", true}, ParseCase{"<a/>", true},
                      ParseCase{"<a></b>", true},  // closing names are not compared
                      ParseCase{"<a/><b/>", true}, ParseCase{"\xEF\xBB\xBF<a/>", true},
                      ParseCase{"<?xml version=\"1.0\"?><!-- c --><!DOCTYPE a [<!ENTITY x \"y\">]><a/>", true},
                      ParseCase{"<a><![CDATA[<b>]]></a>", true},
                      ParseCase{"<a>", false}, ParseCase{"x<a/>", false}, ParseCase{"<a/>x", false},
                      ParseCase{"<a><!-- open </a>", false}, ParseCase{"<a>&#65</a>", false},
                      ParseCase{"<a>&#x110000;</a>", false}, ParseCase{"<a>&#X41;</a>", false}, ParseCase{"</a>", false},
                      ParseCase{"<a b='1></a>", false}, ParseCase{"<", false}, ParseCase{"<!", false},
                      ParseCase{"<a><![CDATA[", false}, ParseCase{"<?pi", false}));

TEST(ParseXml, NullTextFails) { EXPECT_FALSE(Parses(nullptr)); }

TEST(ParseXml, EmptyTextHasNoElement) {
    Document document;
    std::vector<char> buffer;
    ASSERT_TRUE(TarvikMessageCommon::ParseXml(document, "", buffer));
    EXPECT_EQ(document.first_node(), nullptr);
}

TEST(ParseXml, ElementTexts) {
    EXPECT_EQ(TextOfE("<e>  x </e>"), "  x ");
    EXPECT_EQ(TextOfE("<e> \t\r\n</e>"), "");
    EXPECT_EQ(TextOfE("<e><![CDATA[abc]]></e>"), "");
    EXPECT_EQ(TextOfE("<e/>"), "");
    EXPECT_EQ(TextOfE("<e>&amp;&#x41;</e>"), "&A");
    EXPECT_EQ(TextOfE("<e>&lt;&gt;&quot;&apos;&#66;</e>"), "<>\"'B");
    EXPECT_EQ(TextOfE("<e>&#xE9;</e>"), "\xC3\xA9");
    EXPECT_EQ(TextOfE("<e>&nbsp;&amp x</e>"), "&nbsp;&amp x");  // unknown sequences stay
    EXPECT_EQ(TextOfE("<e> <c/>first<d/>second</e>"), "first");
    EXPECT_EQ(TextOfE("<e>a<!-- c -->b</e>"), "a");
}

TEST(ParseXml, FirstChildOfANameWinsAndNamesAreCaseSensitive) {
    Document document;
    std::vector<char> buffer;
    ASSERT_TRUE(TarvikMessageCommon::ParseXml(document, "<r><E>0</E><e>1</e><e>2</e></r>", buffer));
    rapidxml::xml_node<char>* e = document.first_node("r")->first_node("e");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value(), "1");
    EXPECT_STREQ(e->next_sibling("e")->value(), "2");
}

// ---------------------------------------------------------------------------
// Nesting bound: a text nested deeper than the bound is a parse error, so a
// hostile sender cannot exhaust the receiver's stack.

TEST(ParseXmlDepth, BoundIsInclusive) {
    const size_t bound = TarvikMessageCommon::MAX_XML_DEPTH;
    EXPECT_TRUE(Parses(tarvik_test::Nested(bound).c_str()));
    EXPECT_FALSE(Parses(tarvik_test::Nested(bound + 1).c_str()));
    // Self-closing elements open no level.
    EXPECT_TRUE(Parses(tarvik_test::Nested(bound, "<b/>").c_str()));
    EXPECT_FALSE(Parses(tarvik_test::Nested(bound, "<b></b>").c_str()));
    // Many siblings are not nesting.
    std::string wide = "<r>";
    for (int i = 0; i < 100000; ++i) wide += "<a></a>";
    EXPECT_TRUE(Parses((wide + "</r>").c_str()));
}

// Markup that the parser skips without opening a level must not hide levels
// from the bound, and must not be counted as levels either.
TEST(ParseXmlDepth, SkippedMarkupIsWalkedLikeTheParserWalksIt) {
    const size_t bound = TarvikMessageCommon::MAX_XML_DEPTH;
    const char* const fillers[] = {
        "<!-- <a> -->", "<![CDATA[<a>]]>", "<?pi <a> ?>", "<!DOCTYPE d [<!ENTITY e '<a>'>]>",
        "text &amp; more", "<b x='>' y=\"/>\"/>",
        // End tags that are not markup: a count that took them as closing
        // levels would see too few.
        "<!-- </a></a> -->", "<![CDATA[</a></a>]]>", "<?pi </a></a> ?>", "<b x='</a></a>'/>",
        "<b x=\"</a></a>\"/>",
    };
    for (const char* filler : fillers) {
        SCOPED_TRACE(filler);
        std::string ok, deep;
        for (size_t i = 0; i < bound; ++i) ok += std::string("<a>") + filler;
        for (size_t i = 0; i < bound; ++i) ok += "</a>";
        EXPECT_TRUE(Parses(ok.c_str()));
        for (size_t i = 0; i <= bound; ++i) deep += std::string("<a>") + filler;
        for (size_t i = 0; i <= bound; ++i) deep += "</a>";
        EXPECT_FALSE(Parses(deep.c_str()));
    }
    // An attribute value that looks like a tag end is not one.
    std::string attrs;
    for (size_t i = 0; i <= bound; ++i) attrs += "<a v='/>'>";
    for (size_t i = 0; i <= bound; ++i) attrs += "</a>";
    EXPECT_FALSE(Parses(attrs.c_str()));
}

// The guard's quick bound may answer "within" only where its full walk does,
// whatever the text: tags that straddle the bound's 16-byte steps, end tags
// that are no markup (in comments, CDATA, processing instructions,
// attribute values), stray end tags.
TEST(ParseXmlDepth, QuickBoundNeverPassesWhatTheWalkRefuses) {
    namespace xml = brenlo::tarvik::impl::xml;
    const std::string pieces[] = {
        "<a>", "<a>", "<a>", "</a>", "</a>", "<b/>", "x", std::string(13, 'x'), std::string(250, 'p'),
        " ", "<a v='</a>'>", "<a v=\"</a></a>\">", "<!-- </a> -->", "<![CDATA[</a>]]>", "<?p </a>?>",
        "&#60;", "'", "\"",
    };
    unsigned state = 12345;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    size_t quickPasses = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        const size_t count = 1 + next() % 60;
        for (size_t i = 0; i < count; ++i) text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        for (size_t limit = 0; limit <= 8; ++limit) {
            if (!xml::QuickNestingWithin(text.c_str(), text.size(), limit)) continue;
            ++quickPasses;
            ASSERT_TRUE(xml::NestingWithin(text.c_str(), limit)) << "limit " << limit << ": " << text;
        }
    }
    // The bound does its work, so the property was put to the test.
    EXPECT_GT(quickPasses, 1000u);
    const std::string deep = tarvik_test::Nested(150);  // 300 '<' in 1050 bytes
    EXPECT_TRUE(xml::QuickNestingWithin(deep.c_str(), deep.size(), 300));
    EXPECT_FALSE(xml::QuickNestingWithin(deep.c_str(), deep.size(), 299));
}

// A million levels: every reader of the library answers "unusable" and
// none crashes, also on a small thread stack.
void ReadMillionLevels() {
    const std::string deep = tarvik_test::Nested(1000000);
    const std::string deepData = "<data>" + deep + "</data>";
    EXPECT_FALSE(Parses(deep.c_str()));
    // Never closed: the parser would descend all the way before it saw the
    // missing end tags.
    std::string open;
    for (int i = 0; i < 1000000; ++i) open += i % 3 ? "<a>" : "<b k='v'>";
    EXPECT_FALSE(Parses(open.c_str()));
    EXPECT_EQ(brenlo::tarvik::api::MessageUtil::CreateMessage(deep.c_str()), nullptr);
    const std::string envelope =
        "<message><type>tarvik.ErrorMessage</type><appId/>" + deepData + "</message>";
    EXPECT_EQ(brenlo::tarvik::api::MessageUtil::CreateMessage(envelope.c_str()), nullptr);
    EXPECT_EQ(brenlo::tarvik::api::EndPoint::Create(deep.c_str()),
              brenlo::tarvik::api::EndPoint::INVALID_ENDPOINT);
    ErrorMessage error;
    error.SetData(deepData.c_str());
    EXPECT_EQ(error.GetErrorSize(), 1u);
}

// At the bound the recursive parser and printer still run: a fault element
// whose innermost text sits exactly MAX_XML_DEPTH levels down, read through
// the factory (which parses and prints the data element) and printed back.
void ReadAtTheBound() {
    const size_t bound = TarvikMessageCommon::MAX_XML_DEPTH;
    // message, data and fault open three levels; Nested() the rest.
    const std::string fault = "<fault>" + tarvik_test::Nested(bound - 3, "x") + "</fault>";
    const std::string envelope = "<message><type>tarvik.ErrorMessage</type><appId/><data><error>e</error>" +
                                 fault + "</data></message>";
    std::unique_ptr<brenlo::tarvik::api::TarvikMessage> m(
        brenlo::tarvik::api::MessageUtil::CreateMessage(envelope.c_str()));
    ASSERT_NE(m, nullptr);
    auto& error = static_cast<ErrorMessage&>(*m);
    EXPECT_EQ(tarvik_test::Read(error.GetFaultSize(), [&](char* b) { error.GetFault(b); }), fault);

    // One level more is refused.
    const std::string deeper = "<message><type>tarvik.ErrorMessage</type><appId/><data><error>e</error>"
                               "<fault>" + tarvik_test::Nested(bound - 2, "x") + "</fault></data></message>";
    EXPECT_EQ(brenlo::tarvik::api::MessageUtil::CreateMessage(deeper.c_str()), nullptr);
}

void RunOnThread(size_t stackSize, void (*body)()) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
                  reinterpret_cast<void (*)()>(f)();
                  return nullptr;
              }, reinterpret_cast<void*>(body)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

#if defined(__SANITIZE_ADDRESS__)
#define TARVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIK_TEST_ASAN 1
#endif
#endif

// AddressSanitizer's redzones make each of the parser's and printer's frames
// several times larger; the 256 KiB figure holds for ordinary builds.
#ifdef TARVIK_TEST_ASAN
constexpr size_t BOUND_STACK = 1024 * 1024;
#else
constexpr size_t BOUND_STACK = 256 * 1024;
#endif

TEST(ParseXmlDepth, MillionLevelsOnTheMainStack) { ReadMillionLevels(); }

TEST(ParseXmlDepth, MillionLevelsOnA256KiBThreadStack) { RunOnThread(256 * 1024, ReadMillionLevels); }

TEST(ParseXmlDepth, AtTheBoundOnASmallThreadStack) { RunOnThread(BOUND_STACK, ReadAtTheBound); }

// ---------------------------------------------------------------------------
// Printing an element back (seen through the fault of an error message).

std::string PrintedFault(const std::string& fault) {
    ErrorMessage m;
    m.SetData(("<data><error/>" + fault + "</data>").c_str());
    return tarvik_test::Read(m.GetFaultSize(), [&](char* b) { m.GetFault(b); });
}

TEST(PrintElement, CompactForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<fault></fault>", "<fault/>"},
        {"<fault>  </fault>", "<fault/>"},
        {"<fault a=\"1\"/>", "<fault a=\"1\"/>"},
        {"<fault a='x\"y'/>", "<fault a='x\"y'/>"},
        {"<fault a=\"x'y\"/>", "<fault a=\"x'y\"/>"},
        {"<fault a=\"&lt;&amp;\" b='2'>t</fault>", "<fault a=\"&lt;&amp;\" b=\"2\">t</fault>"},
        {"<fault>\n  text\n  <c k='v'>\n <d/> </c>\n</fault>", "<fault><c k=\"v\"><d/></c></fault>"},
        {"<fault>a&lt;b&amp;c&gt;d&quot;e&apos;f</fault>", "<fault>a&lt;b&amp;c&gt;d&quot;e&apos;f</fault>"},
        {"<fault><!-- c --><?p i?><![CDATA[z]]>t</fault>", "<fault>t</fault>"},
    };
    for (const Case& c : cases) EXPECT_EQ(PrintedFault(c.in), c.out) << c.in;
}

// Long values are scanned in wide steps after their first bytes: every
// reserved character is found there too, in texts and in attribute values.
TEST(PrintElement, LongValues) {
    const std::string x(20, 'x');
    std::string in = "<fault a='" + x + "&quot;" + x + "&lt;' b=\"" + x + "&apos;" + x + "&amp;\">";
    std::string out = "<fault a='" + x + "\"" + x + "&lt;' b=\"" + x + "'" + x + "&amp;\">";
    for (const char* reference : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        in += x + reference;
        out += x + reference;
    }
    in += x + "</fault>";
    out += x + "</fault>";
    EXPECT_EQ(PrintedFault(in), out);
}

}  // namespace
