// SPDX-License-Identifier: MIT
// Payload behaviour shared by HostMessage and SuiteMessage: encoding, decoding
// and the two payload elements of the data element.
#include "TarvikMessageLib.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using brenlo::tarvik::api::HostMessage;
using brenlo::tarvik::api::SuiteMessage;

namespace {

// Independent reference for the payload text: RFC 4648 base64 with a line
// feed after every 18 complete groups and one at the end.
std::string ReferenceText(const std::string& bytes) {
    // Indexed by a 6-bit value from 0 to 63. For "ABC" the 24 bits split into 16, 20, 9 and 3,
    // which select "QUJD".
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t groups = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may have just one or two bytes left; the missing ones stay zero in v and
        // show up as '=' in the text.
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // Going through unsigned char matters where char is signed: a byte of 0x80 or more would
        // otherwise be sign-extended and spoil the higher bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
        // Padded groups do not count towards the line. With 54 bytes the eighteenth full group
        // adds a line feed here and the return adds another, so the text ends in two.
        if (n == 3 && ++groups % 18 == 0) out += '\n';
    }
    return out + '\n';
}

// Bytes of every value, NUL included, in a pattern that does not repeat
// with the group or line length.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    // The values start 0, 131, 6 (262 modulo 256); the i / 7 term shifts the sequence by one more
    // after every seven bytes.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

using tarvik_test::Data;

// The decoded payload without its NUL, read into a buffer of exactly
// GetPayloadSize() bytes so that any write past it is caught by ASan.
template <typename M>
std::string Payload(const M& m) {
    // Filling with a value other than NUL proves that the terminator checked below was written by
    // GetPayload. The size is at least 1 even for an empty payload, so back() has an element to
    // return.
    std::vector<char> buffer(m.GetPayloadSize(), '\x7f');
    m.GetPayload(buffer.data());
    EXPECT_EQ(buffer.back(), '\0');
    // The explicit length keeps NUL bytes inside the payload, which a plain C string conversion
    // would cut off.
    return std::string(buffer.data(), buffer.size() - 1);
}

// The text between <payload> and </payload>.
template <typename M>
std::string PayloadText(const M& m) {
    const std::string data = Data(m);
    // The 9 skips the opening tag. Searching with the closing bracket included keeps the match off
    // "<payloadEncoding>". The text comes back as written, with its escapes still in place.
    const size_t begin = data.find("<payload>") + 9;
    return data.substr(begin, data.find("</payload>") - begin);
}

template <typename M>
std::string EncodingKeyword(const M& m) {
    const std::string data = Data(m);
    // The opening tag is 17 characters long.
    const size_t begin = data.find("<payloadEncoding>") + 17;
    return data.substr(begin, data.find("</payloadEncoding>") - begin);
}

// Both arguments go in unescaped, so a caller can pass character references or stray bytes
// straight to the reader.
std::string DataElement(const std::string& payload, const std::string& encoding) {
    return "<data><payload>" + payload + "</payload><payloadEncoding>" + encoding +
           "</payloadEncoding></data>";
}

template <typename M>
class PayloadTest : public ::testing::Test {
protected:
    // The type matches neither prefix, which the constructors accept; payload handling does not
    // depend on it.
    M Make() { return M("tarvik.x."); }
};

using PayloadMessages = ::testing::Types<HostMessage, SuiteMessage>;
// Has to stand before the typed tests, which then run once for HostMessage and once for
// SuiteMessage.
TYPED_TEST_SUITE(PayloadTest, PayloadMessages);

TYPED_TEST(PayloadTest, EncodesDecodesAndTravelsForManyLengths) {
    // 0 to 4 cover the possible remainders of a three-byte group. 53 to 55 and 107 to 109 lie
    // around one and two full lines of 54 bytes, and the rest check longer payloads.
    for (size_t n : {0, 1, 2, 3, 4, 53, 54, 55, 107, 108, 109, 1023, 1024, 1025, 3072, 5000}) {
        SCOPED_TRACE(n);
        const std::string bytes = Bytes(n);
        // The fixture is a base class that depends on the type parameter, so Make() is found only
        // through this->.
        auto sent = this->Make();
        sent.SetPayload(bytes.data(), bytes.size());
        EXPECT_EQ(PayloadText(sent), ReferenceText(bytes));
        EXPECT_EQ(sent.GetPayloadSize(), n + 1);
        EXPECT_EQ(Payload(sent), bytes);

        auto received = this->Make();
        received.SetData(Data(sent).c_str());
        EXPECT_EQ(received.GetPayloadSize(), n + 1);
        EXPECT_EQ(Payload(received), bytes);
    }
}

TYPED_TEST(PayloadTest, LineFeedsAroundTheLineLength) {
    auto m = this->Make();
    // 53 bytes make 17 full groups and one padded group, so no line feed falls inside: 72
    // characters plus the final one. 54 bytes give 72 plus two line feeds, and 55 give 72, a line
    // feed, a padded group of 4 and a line feed: 78.
    m.SetPayload(Bytes(53).data(), 53);
    std::string text = PayloadText(m);
    ASSERT_EQ(text.size(), 73u);
    EXPECT_EQ(text.substr(71), "=\n");

    m.SetPayload(Bytes(54).data(), 54);
    text = PayloadText(m);
    ASSERT_EQ(text.size(), 74u);
    EXPECT_EQ(text.substr(72), "\n\n");
    EXPECT_EQ(text.find('='), std::string::npos);

    m.SetPayload(Bytes(55).data(), 55);
    text = PayloadText(m);
    ASSERT_EQ(text.size(), 78u);
    EXPECT_EQ(text[72], '\n');
    EXPECT_EQ(text.substr(75), "==\n");
}

TYPED_TEST(PayloadTest, NullPayloadClears) {
    auto m = this->Make();
    m.SetPayload("abc");
    // A null pointer clears the payload whatever length comes with it. The element text is then
    // truly empty, unlike that of a present payload of length 0, which is one line feed.
    m.SetPayload(nullptr, 10);
    EXPECT_EQ(m.GetPayloadSize(), 1u);
    EXPECT_EQ(Payload(m), "");
    EXPECT_EQ(PayloadText(m), "");
    EXPECT_EQ(EncodingKeyword(m), "BASE64");

    m.SetPayload("abc");
    m.SetPayload(nullptr);
    EXPECT_EQ(PayloadText(m), "");
    EXPECT_EQ(m.GetPayloadSize(), 1u);
}

TYPED_TEST(PayloadTest, EmptyPayloadIsOneLineFeed) {
    const char data[] = "xyz";
    auto a = this->Make();
    a.SetPayload(data, 0);
    auto b = this->Make();
    b.SetPayload("");
    for (auto* m : {&a, &b}) {
        EXPECT_EQ(PayloadText(*m), "\n");
        EXPECT_EQ(m->GetPayloadSize(), 1u);
        EXPECT_EQ(Payload(*m), "");
    }
    // The reader drops white-space-only text: the receiver holds an empty,
    // present text, which decodes to nothing as well.
    auto received = this->Make();
    received.SetData(Data(a).c_str());
    EXPECT_EQ(PayloadText(received), "");
    EXPECT_EQ(received.GetPayloadSize(), 1u);
}

TYPED_TEST(PayloadTest, TextFormStopsAtTheFirstNul) {
    auto m = this->Make();
    m.SetPayload("ab\0cd");
    EXPECT_EQ(Payload(m), "ab");
    // The form with a length takes all five bytes, NUL included. The expected string needs its own
    // length for the same reason, or it would end after "ab".
    m.SetPayload("ab\0cd", 5);
    EXPECT_EQ(Payload(m), std::string("ab\0cd", 5));
}

TYPED_TEST(PayloadTest, OpaqueEncodingIsCarriedButNotDecoded) {
    auto m = this->Make();
    // The text would decode to "ABC" under BASE64. With the opaque keyword it is kept to the last
    // line feed but offers no decoded bytes, so the size is just the NUL. Setting a payload later
    // brings the keyword back to BASE64.
    m.SetData(DataElement("QUJD\n", "BINX_BASE64").c_str());
    EXPECT_EQ(m.GetPayloadSize(), 1u);
    EXPECT_EQ(Payload(m), "");
    EXPECT_EQ(PayloadText(m), "QUJD\n");
    EXPECT_EQ(EncodingKeyword(m), "BINX_BASE64");

    m.SetPayload("ABC");
    EXPECT_EQ(EncodingKeyword(m), "BASE64");
    EXPECT_EQ(Payload(m), "ABC");
}

TYPED_TEST(PayloadTest, OnlyTheExactKeywordSelectsOpaque) {
    const char* const other[] = {"base64", "", "binx_base64", "BINX_BASE64 ", " BINX_BASE64"};
    for (const char* keyword : other) {
        SCOPED_TRACE(keyword);
        auto m = this->Make();
        // Starting from the opaque state shows that an unknown, empty, differently cased or
        // space-padded keyword actively returns to BASE64 and does not leave the earlier keyword
        // in force.
        m.SetData(DataElement("QUJD", "BINX_BASE64").c_str());
        m.SetData(DataElement("QUJD", keyword).c_str());
        EXPECT_EQ(EncodingKeyword(m), "BASE64");
        EXPECT_EQ(Payload(m), "ABC");
    }
    auto m = this->Make();
    m.SetData("<data><payload>QUJD</payload></data>");
    EXPECT_EQ(EncodingKeyword(m), "BASE64");
    EXPECT_EQ(Payload(m), "ABC");
}

// The decoder skips everything outside the alphabet and drops a last
// incomplete byte; the size query must agree with it.
TYPED_TEST(PayloadTest, DecodesWhateverTheAlphabetCharactersGive) {
    // The expected bytes are a std::string and not a C string because one case decodes to three
    // NULs.
    struct Case {
        const char* text;
        std::string bytes;
    };
    // Each alphabet character adds 6 bits. "QUJDR" has 30 and gives 3 bytes with 6 bits dropped;
    // "QUJDREU" has 42 and gives 5. A '=' is skipped and does not end the text, so "QUJD====RA"
    // still yields the fourth byte.
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"Q U\r\nJ\tD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJD====RA", "ABCD"},
        {"QUJDR", "ABC"},
        {"QUJDREU", "ABCDE"},
        {"!!!", ""},
        {"Q\xc3\xa9UJD\xff", "ABC"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = this->Make();
        m.SetData(DataElement(c.text, "BASE64").c_str());
        EXPECT_EQ(m.GetPayloadSize(), c.bytes.size() + 1);
        EXPECT_EQ(Payload(m), c.bytes);
    }
}

TYPED_TEST(PayloadTest, ReceivedTextIsReadWithReferencesAndWrittenBackEscaped) {
    auto m = this->Make();
    // References are resolved on reading, so &#x41; is stored as a plain A and written that way,
    // while the five special characters are escaped again.
    m.SetData(DataElement("a&amp;b&lt;c&gt;d&quot;e&apos;f&#x41;", "BINX_BASE64").c_str());
    EXPECT_EQ(PayloadText(m), "a&amp;b&lt;c&gt;d&quot;e&apos;fA");
    // Data() has checked that GetDataSize counts the longer written form.
}

TYPED_TEST(PayloadTest, EmptyOrMissingPayloadElement) {
    auto m = this->Make();
    m.SetPayload("abc");
    m.SetData(DataElement("", "BASE64").c_str());
    EXPECT_EQ(PayloadText(m), "");
    EXPECT_EQ(m.GetPayloadSize(), 1u);

    // A payload element that is present but empty leads to the same written data as a payload
    // cleared with null.
    auto none = this->Make();
    none.SetPayload(nullptr);
    EXPECT_EQ(Data(m), Data(none));

    // A data element with neither child resets to no payload and BASE64.
    m.SetData(DataElement("QUJD", "BINX_BASE64").c_str());
    m.SetData("<data><other>x</other></data>");
    EXPECT_EQ(PayloadText(m), "");
    EXPECT_EQ(EncodingKeyword(m), "BASE64");
    EXPECT_EQ(m.GetPayloadSize(), 1u);
}

TYPED_TEST(PayloadTest, UnusableDataChangesNothing) {
    const char* const unusable[] = {
        nullptr,
        "<data><payload>QUJD</payload>",
        "text<data><payload>QUJD</payload></data>",
        "<Data><payload>QUJD</payload></Data>",
        "<message><data><payload>QUJD</payload></data></message>",
        "",
    };
    for (const char* xml : unusable) {
        SCOPED_TRACE(xml ? xml : "(null)");
        auto m = this->Make();
        // "QUJE" and the opaque keyword differ from what the unusable texts contain, so applying
        // one even in part would change the data.
        m.SetData(DataElement("QUJE", "BINX_BASE64").c_str());
        const std::string before = Data(m);
        m.SetData(xml);
        EXPECT_EQ(Data(m), before);
    }
}

TYPED_TEST(PayloadTest, NullBufferReceivesNothing) {
    auto m = this->Make();
    m.SetPayload("abc");
    // A null buffer is accepted by both getters, and the calls leave the stored payload as it was.
    m.GetPayload(nullptr);
    m.GetData(nullptr);
    EXPECT_EQ(Payload(m), "abc");
}

}  // namespace
