// SPDX-License-Identifier: MIT
// The error message: data element, reading the error and the fault element.
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace brenlo::tarvik::api;

namespace {

// The size getter tells the buffer length, NUL included, and the lambda fills the buffer, so tests
// can compare plain strings.
std::string Error(const ErrorMessage& m) {
    return tarvik_test::Read(m.GetErrorSize(), [&](char* b) { m.GetError(b); });
}
std::string Fault(const ErrorMessage& m) {
    return tarvik_test::Read(m.GetFaultSize(), [&](char* b) { m.GetFault(b); });
}

TEST(ErrorMessage, NewMessage) {
    const ErrorMessage m;
    EXPECT_EQ(tarvik_test::Data(m), "<data><error></error></data>");
    // The 28 characters of the empty data element and the NUL give 29, the base of the size sums
    // in later tests. No fault element is written until one has been read.
    EXPECT_EQ(m.GetDataSize(), 29u);
    EXPECT_EQ(m.GetErrorSize(), 1u);
    EXPECT_EQ(m.GetFaultSize(), 1u);
    EXPECT_EQ(Error(m), "");
    EXPECT_EQ(Fault(m), "");
    EXPECT_EQ(tarvik_test::Type(m), "tarvik.ErrorMessage");
    EXPECT_EQ(m.GetScope(), SUITE);
    m.GetError(nullptr);
    m.GetFault(nullptr);
}

TEST(ErrorMessage, ItsOwnDataLacksTheFaultAndChangesNothing) {
    ErrorMessage m;
    m.SetData("<data><error>AppNotInstalled</error><fault/></data>");
    ErrorMessage fresh;
    // SetData needs both error and fault. A new message writes only the error, so its own output
    // is refused and the earlier values stay.
    m.SetData(tarvik_test::Data(fresh).c_str());
    EXPECT_EQ(Error(m), "AppNotInstalled");
}

TEST(ErrorMessage, EmptyFaultIsStoredSelfClosing) {
    ErrorMessage m;
    m.SetData("<data><error>AppNotInstalled</error><fault></fault></data>");
    EXPECT_EQ(Error(m), "AppNotInstalled");
    EXPECT_EQ(Fault(m), "<fault/>");
    EXPECT_EQ(m.GetFaultSize(), 9u);
    EXPECT_EQ(tarvik_test::Data(m), "<data><error>AppNotInstalled</error><fault/></data>");
    // Start from 29, add 15 for AppNotInstalled and 8 for the self-closing fault: 52. The fault
    // size above is the same 8 plus the NUL.
    EXPECT_EQ(m.GetDataSize(), 29u + 15 + 8);
}

TEST(ErrorMessage, FaultIsPrintedCompactly) {
    ErrorMessage m;
    // Fault may come before error. The text directly in fault is dropped because fault has a child
    // element, while detail has none and keeps its text with line breaks and blanks. Attribute
    // values come out in double quotes, and the single quotes inside note stay as they are.
    m.SetData("<data>\n  <fault>\n    text first\n    <detail code='42' note=\"a 'b'\">\n      x &amp; y\n"
              "    </detail>\n  </fault>\n  <error> DestinationUnreachable </error>\n</data>");
    EXPECT_EQ(Error(m), " DestinationUnreachable ");
    EXPECT_EQ(Fault(m), "<fault><detail code=\"42\" note=\"a 'b'\">\n      x &amp; y\n    </detail></fault>");
}

TEST(ErrorMessage, ErrorTextIsEscapedFaultIsCopied) {
    ErrorMessage m;
    m.SetData("<data><error>a&lt;b&amp;</error><fault><c v=\"&quot;\"/></fault></data>");
    EXPECT_EQ(Error(m), "a<b&");
    // A value holding a double quote is printed between single quotes. The fault is stored as
    // finished XML, so the data element takes it over without a second escape, while the error is
    // escaped from 4 characters to 11.
    EXPECT_EQ(Fault(m), "<fault><c v='\"'/></fault>");
    const std::string data = tarvik_test::Data(m);
    EXPECT_EQ(data, "<data><error>a&lt;b&amp;</error><fault><c v='\"'/></fault></data>");
    EXPECT_EQ(m.GetDataSize(), 29u + 11 + Fault(m).size());
}

TEST(ErrorMessage, UnusableDataChangesNothing) {
    const char* const unusable[] = {
        nullptr,
        "",
        "<data><error>E</error></data>",
        "<data><fault/></data>",
        "<data><x><error>E</error><fault/></x></data>",
        "<data><Error>E</Error><fault/></data>",
        "<message><data><error>E</error><fault/></data></message>",
        "<data><error>E</error><fault>",
        // A NUL by reference would cut the stored fault short of its end
        // tags, and the message would write XML that does not read back.
        "<data><error>E</error><fault><g>a&#x;b</g></fault></data>",
        "<data><error>E</error><fault k='&#0;'/></data>",
        "<data><error>E</error><fault>&#0;</fault></data>",
        "<data><error>E</error><fault><w><q k='&#0;'/></w></fault></data>",
        "<data><error>E</error><fault>t<w>&#0;</w></fault></data>",
    };
    ErrorMessage m;
    // Old values are set first, so that refused input can be told from input that clears the
    // message. The message serves all cases, so one wrongly accepted text makes the following
    // cases fail too.
    m.SetData("<data><error>old</error><fault><f/></fault></data>");
    const std::string before = tarvik_test::Data(m);
    for (const char* xml : unusable) {
        m.SetData(xml);
        EXPECT_EQ(tarvik_test::Data(m), before) << (xml ? xml : "(null)");
    }
}

// The fault is read as it prints: the own text of an element with children
// is left out, so a NUL there costs neither the fault nor the error.
TEST(ErrorMessage, NulThatPrintingLeavesOutIsNoFault) {
    // The NUL sits in the text of an element that has children, before or between them, and goes
    // away with that text. In the last case the inner text t stays, because its element has no
    // children of its own.
    const struct {
        const char* xml;
        const char* fault;
    } cases[] = {
        {"<data><error>E</error><fault>&#0;<a/></fault></data>", "<fault><a/></fault>"},
        {"<data><error>E</error><fault><w>x&#0;<q/></w></fault></data>", "<fault><w><q/></w></fault>"},
        {"<data><error>E</error><fault k='v'><a>t</a>&#0;&#0;<b/></fault></data>",
         "<fault k=\"v\"><a>t</a><b/></fault>"},
    };
    for (const auto& c : cases) {
        ErrorMessage m;
        m.SetData(c.xml);
        EXPECT_EQ(Error(m), "E") << c.xml;
        EXPECT_EQ(Fault(m), c.fault) << c.xml;
    }
}

TEST(ErrorMessage, WrittenDataReadsBack) {
    ErrorMessage a;
    // Only the first error counts, and the XML comment is gone after printing.
    a.SetData("<data><error>x'y\"z</error><fault k='v'>t<!--c--></fault><error>second</error></data>");
    ErrorMessage b;
    b.SetData(tarvik_test::Data(a).c_str());
    EXPECT_EQ(Error(b), "x'y\"z");
    EXPECT_EQ(Fault(b), Fault(a));
    EXPECT_EQ(Fault(b), "<fault k=\"v\">t</fault>");
}

TEST(ErrorMessage, AssignmentAndCopy) {
    ErrorMessage source;
    source.SetData("<data><error>E</error><fault/></data>");
    MessageUtil::SetAppId(source, "SRC");
    ErrorMessage target;
    MessageUtil::SetAppId(target, "DST");
    // Assignment brings over error and fault but leaves the id; the copy constructor below takes
    // the id as well.
    target = source;
    EXPECT_EQ(Error(target), "E");
    EXPECT_EQ(Fault(target), "<fault/>");
    EXPECT_EQ(tarvik_test::AppId(target), "DST");
    const ErrorMessage copy(source);
    EXPECT_EQ(tarvik_test::Xml(copy), tarvik_test::Xml(source));
}

}  // namespace
