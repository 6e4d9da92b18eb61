// SPDX-License-Identifier: MIT
// The one XML writer of the message model: every envelope, endpoint and
// data element is written by it, and every size function runs the same
// code only counting, so that a size and its text cannot disagree.
#ifndef TARVIK_XML_WRITER_H
#define TARVIK_XML_WRITER_H

#include "CopyOut.h"
#include "Keywords.h"
#include "TarvikMessageLib.h"

#include <cstddef>
#include <string>

namespace brenlo {
namespace tarvik {
namespace impl {

// Writes XML into a caller's buffer, or only counts when the buffer is null.
class XmlWriter {
public:
    explicit XmlWriter(char* out) : out_(out) {}

    // Markup, keywords or text that is already XML: copied unchanged.
    void Raw(const char* text, size_t length);
    void Raw(const char* text);
    template <size_t N>
    void Tag(const char (&tag)[N]) { Raw(tag, N - 1); }
    // A text value, with the five reserved characters as entity references.
    void Text(const char* text);
    void Bool(bool value) { value ? Tag(keywords::BOOL_TRUE) : Tag(keywords::BOOL_FALSE); }
    // A text element: <name>text</name>.
    template <size_t N1, size_t N2>
    void Element(const char (&open)[N1], const char* text, const char (&close)[N2]) {
        Tag(open);
        Text(text);
        Tag(close);
    }

    // An endpoint's XML form, from its two texts.
    void EndPointElement(const char* id, const char* appId) {
        Tag("<endPoint>");
        Element("<endPointId>", id, "</endPointId>");
        Element("<appId>", appId, "</appId>");
        Tag("</endPoint>");
    }

    // Text that is already XML, written in place by its owner: a message's
    // <data> element or an endpoint's XML form.
    void Embed(const api::TarvikMessage& message);
    void Embed(const api::EndPoint& endPoint);

    size_t Length() const { return length_; }
    // Appends the final NUL (when writing) and returns the bytes written.
    size_t Finish();

private:
    // Text that write(at) puts at at with its NUL, of size bytes with it.
    template <typename Size, typename Write>
    void EmbedWritten(Size size, Write write);

    char* out_;
    size_t length_ = 0;
};

// What write(writer) writes, ending with writer.Finish(), as a string object:
// counted first, then written in place. For the programs around the
// library (the service, the launcher), which keep their texts as strings.
template <typename Write>
std::string WriteString(Write write) {
    XmlWriter counter(nullptr);
    return CopyOut(write(counter), [&](char* buffer) {
        XmlWriter writer(buffer);
        write(writer);
    });
}

}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_XML_WRITER_H
