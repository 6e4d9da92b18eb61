// SPDX-License-Identifier: MIT
#include "EndPointListReader.h"

#include "Keywords.h"
#include "TarvikMessageCommon.h"
#include "XmlReader.h"

#include <cstring>

namespace brenlo {
namespace tarvik {
namespace impl {

using api::EndPoint;

EndPointTexts InvalidTexts() {
    // Made one after the other: the first is freed if the second fails.
    std::unique_ptr<char[]> id = Duplicate(keywords::INVALID);
    return {std::move(id), Duplicate(keywords::INVALID)};
}

namespace {

// Name tests without measuring the name on every call, as first_node(name)
// does. With parse_no_data_nodes every child node is an element.
template <size_t N>
bool Named(const rapidxml::xml_node<char>* node, const char (&name)[N]) {
    return node->name_size() == N - 1 && std::memcmp(node->name(), name, N - 1) == 0;
}

const char END_POINT[] = "endPoint";

rapidxml::xml_node<char>* NextEndPoint(rapidxml::xml_node<char>* node) {
    while (node != nullptr && !Named(node, END_POINT)) node = node->next_sibling();
    return node;
}

rapidxml::xml_node<char>* FirstEndPoint(rapidxml::xml_node<char>* parent) {
    return parent != nullptr ? NextEndPoint(parent->first_node()) : nullptr;
}

size_t CountEndPoints(rapidxml::xml_node<char>* parent) {
    size_t count = 0;
    for (rapidxml::xml_node<char>* node = FirstEndPoint(parent); node != nullptr;
         node = NextEndPoint(node->next_sibling()))
        ++count;
    return count;
}

// The length of the text the element has once printed and parsed again: an
// element with child elements is printed without its own text, and a text
// that decoded to white space only is no text at all when read again. Else
// it is the element's whole value (which holds no NUL: see PrintsNul).
size_t LengthAfterReprint(const rapidxml::xml_node<char>* node) {
    if (node->first_node() != nullptr) return 0;
    const char* text = node->value();
    for (size_t i = 0; i < node->value_size(); ++i) {
        if (!xml::IsSpace(text[i])) return node->value_size();
    }
    return 0;
}

// The first length bytes of the element's value as an owned text. rapidxml
// ends every value with a NUL in its buffer, so the byte at length is there
// to be copied and then overwritten.
std::unique_ptr<char[]> ValuePrefix(const rapidxml::xml_node<char>* node, size_t length) {
    std::unique_ptr<char[]> text = Duplicate(node->value(), length + 1);
    text[length] = '\0';
    return text;
}

// The texts of what EndPoint::Create makes of the element printed back to
// text. Only a character reference decodes to a NUL, so a text without one
// (references false) needs no search for it.
EndPointTexts ReadEndPoint(const rapidxml::xml_node<char>* node, bool references) {
    // The first child of each name, in one pass.
    const rapidxml::xml_node<char>* id = nullptr;
    const rapidxml::xml_node<char>* appId = nullptr;
    for (const rapidxml::xml_node<char>* child = node->first_node();
         child != nullptr && (id == nullptr || appId == nullptr); child = child->next_sibling()) {
        if (id == nullptr && Named(child, "endPointId"))
            id = child;
        else if (appId == nullptr && Named(child, "appId"))
            appId = child;
    }
    if (id == nullptr || appId == nullptr || (references && xml::PrintsNul(node))) return InvalidTexts();
    std::unique_ptr<char[]> idText = ValuePrefix(id, LengthAfterReprint(id));
    return {std::move(idText), ValuePrefix(appId, LengthAfterReprint(appId))};
}

}  // namespace

namespace xml {

std::vector<EndPoint> EndPointList(rapidxml::xml_node<char>* parent) {
    std::vector<EndPoint> result;
    result.reserve(CountEndPoints(parent));
    for (rapidxml::xml_node<char>* node = FirstEndPoint(parent); node != nullptr;
         node = NextEndPoint(node->next_sibling())) {
        EndPointTexts texts = ReadEndPoint(node, true);
        result.emplace_back();
        endpoints::Adopt(result.back(), texts);
    }
    return result;
}

EndPointTexts SingleEndPoint(rapidxml::xml_node<char>* parent, bool references) {
    if (CountEndPoints(parent) != 1) return InvalidTexts();
    return ReadEndPoint(FirstEndPoint(parent), references);
}

std::unique_ptr<EndPoint[]> EndPointArray(rapidxml::xml_node<char>* parent, size_t* count,
                                          bool references) {
    *count = CountEndPoints(parent);
    if (*count == 0) return nullptr;
    // The elements read their texts as the array is built, instead of
    // starting as copies of the invalid endpoint.
    class Entries : public endpoints::TextSource {
    public:
        Entries(rapidxml::xml_node<char>* first, bool references) : node(first), references(references) {}
        EndPointTexts Next() override {
            EndPointTexts texts = ReadEndPoint(node, references);
            node = NextEndPoint(node->next_sibling());
            return texts;
        }

    private:
        rapidxml::xml_node<char>* node;
        const bool references;
    } entries(FirstEndPoint(parent), references);
    return endpoints::NewArray(entries, *count);
}

}  // namespace xml
}  // namespace impl
}  // namespace tarvik
}  // namespace brenlo
