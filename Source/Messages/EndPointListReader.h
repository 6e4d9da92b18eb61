// SPDX-License-Identifier: MIT
// Reading endpoint lists out of parsed XML: each "endPoint" child of an
// element is what EndPoint::Create makes of it printed back to text, read
// straight from the parsed element instead of printing and parsing again.
#ifndef TARVIK_END_POINT_LIST_READER_H
#define TARVIK_END_POINT_LIST_READER_H

#include "TarvikMessageLib.h"

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace impl {

// The two owned texts of an endpoint that a reader has made, before an
// endpoint takes them over. Both are set.
struct EndPointTexts {
    std::unique_ptr<char[]> id;
    std::unique_ptr<char[]> appId;
};

// The texts of the invalid endpoint ("INVALID" twice); may throw.
EndPointTexts InvalidTexts();

// Endpoints that take over texts instead of copying them (in EndPoint.cpp,
// which alone reaches an endpoint's fields).
namespace endpoints {
// Makes the texts of one endpoint after the other; may throw.
class TextSource {
public:
    virtual EndPointTexts Next() = 0;

protected:
    ~TextSource() = default;
};
// Gives target the texts and releases its own.
void Adopt(api::EndPoint& target, EndPointTexts& texts) noexcept;
// A new array of count endpoints whose elements take their texts from
// source, in order. If anything fails, nothing is left.
std::unique_ptr<api::EndPoint[]> NewArray(TextSource& source, size_t count);
}  // namespace endpoints

namespace xml {

// The entries of TarvikMessageCommon::ParseEndPointsFromXml: one per
// "endPoint" child of parent, in document order; none for a null parent.
std::vector<api::EndPoint> EndPointList(rapidxml::xml_node<char>* parent);

// The same entries for the messages' readers, built with their final texts.
// references: whether the parsed text had a character reference (Parse);
// without one no value can hold a NUL. First the texts of a source: the one
// "endPoint" child, or the invalid endpoint when there are none or several ...
EndPointTexts SingleEndPoint(rapidxml::xml_node<char>* parent, bool references);
// ... and a whole list as an owned array (null for none) of *count entries.
std::unique_ptr<api::EndPoint[]> EndPointArray(rapidxml::xml_node<char>* parent, size_t* count,
                                               bool references);

}  // namespace xml
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo

#endif  // TARVIK_END_POINT_LIST_READER_H
