// SPDX-License-Identifier: MIT
#include "XmlWriter.h"

#include <cstring>

namespace brenlo {
namespace tarvik {
namespace impl {

namespace {

// The characters that XML text writes as entity references (MARKUP), and
// the NUL that ends a C string (END). Built at compile time, so writers that
// run during static initialisation find it complete.
enum : unsigned char { MARKUP = 1, END = 2 };
struct CharacterTable {
    unsigned char kind[256];
    constexpr CharacterTable() : kind() {
        kind[static_cast<unsigned char>('&')] = MARKUP;
        kind[static_cast<unsigned char>('<')] = MARKUP;
        kind[static_cast<unsigned char>('>')] = MARKUP;
        kind[static_cast<unsigned char>('"')] = MARKUP;
        kind[static_cast<unsigned char>('\'')] = MARKUP;
        kind[0] = END;
    }
};
constexpr CharacterTable CHARACTERS;

// Runs shorter than this (names, keywords, texts full of markup) are
// scanned by table; longer ones (a payload) by a wider scan, which would cost
// more than it saves on a short run.
constexpr size_t SHORT_RUN = 16;

// The length of the run of bytes at text that XmlWriter::Text copies
// unchanged: up to the first markup character or the NUL. glibc's strcspn
// scans 16 bytes at a time.
size_t PlainRun(const char* text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t n = 0; n < SHORT_RUN; ++n)
        if (CHARACTERS.kind[bytes[n]] != 0) return n;
    return SHORT_RUN + std::strcspn(text + SHORT_RUN, "&<>\"'");
}

void WriteEntity(XmlWriter& out, char c) {
    switch (c) {
        case '&': out.Tag("&amp;"); break;
        case '<': out.Tag("&lt;"); break;
        case '>': out.Tag("&gt;"); break;
        case '"': out.Tag("&quot;"); break;
        default: out.Tag("&apos;"); break;
    }
}

}  // namespace

void XmlWriter::Raw(const char* text, size_t length) {
    if (out_ != nullptr && length > 0) std::memcpy(out_ + length_, text, length);
    length_ += length;
}

void XmlWriter::Raw(const char* text) {
    if (text != nullptr) Raw(text, std::strlen(text));
}

void XmlWriter::Text(const char* text) {
    if (text == nullptr) return;
    for (;;) {
        const size_t run = PlainRun(text);
        Raw(text, run);
        text += run;
        if (*text == '\0') return;
        WriteEntity(*this, *text++);
    }
}

template <typename Size, typename Write>
void XmlWriter::EmbedWritten(Size size, Write write) {
    // Measured only when counting, and not again when writing.
    if (out_ == nullptr) {
        length_ += size() - 1;
        return;
    }
    // The part writes its NUL too; the next piece, or Finish, overwrites it.
    write(out_ + length_);
    length_ += std::strlen(out_ + length_);
}

void XmlWriter::Embed(const api::TarvikMessage& message) {
    EmbedWritten([&] { return message.GetDataSize(); }, [&](char* at) { message.GetData(at); });
}

void XmlWriter::Embed(const api::EndPoint& endPoint) {
    EmbedWritten([&] { return endPoint.GetXmlSize(); }, [&](char* at) { endPoint.ToXml(at); });
}

size_t XmlWriter::Finish() {
    if (out_ != nullptr) out_[length_] = '\0';
    return length_ + 1;
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
