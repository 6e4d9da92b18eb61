// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"
#include "TargetSpecifiersRequest.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Holds a list of target specifiers as an owned array of owned C strings and converts it to and
// from a data element. NewList builds every list, for copying as well as for SetData, and FreeList
// releases it with the same count. The array is null exactly when the count is zero, so an empty
// list needs no allocation. Callers read the count, then size and fetch the entries by index.
const char* const GetTargetSpecifiersMessage::TYPE = "tarvik.GetTargetSpecifiers";

namespace {

// The count must be the one the list was made with. Null entries are fine, since delete[] ignores
// them.
void FreeList(char** list, size_t count) {
    if (list == nullptr) return;
    for (size_t i = 0; i < count; ++i) delete[] list[i];
    delete[] list;
}

// Owns a list and its entries while it is being built.
struct ListOwner {
    size_t count;
    void operator()(char** list) const { FreeList(list, count); }
};

// A new list of count owned copies of the texts that next() gives in turn
// (null for none); on a failure nothing is left.
template <typename Next>
char** NewList(size_t count, Next next) {
    if (count == 0) return nullptr;
    // The parentheses zero all slots, so a half-built list can be freed. With a count of 3 and a
    // failure on the second text, slot 0 is freed and slots 1 and 2 are still null.
    std::unique_ptr<char*[], ListOwner> list(new char*[count](), ListOwner{count});
    for (size_t i = 0; i < count; ++i) list[i] = impl::Duplicate(next()).release();
    return list.release();
}

}  // namespace

GetTargetSpecifiersMessage::GetTargetSpecifiersMessage() : results(nullptr), resultCount(0) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

GetTargetSpecifiersMessage::GetTargetSpecifiersMessage(const GetTargetSpecifiersMessage& other)
    : TarvikMessage(other), results(nullptr), resultCount(0) {
    if (other.results == nullptr) return;
    char* const* next = other.results;
    // NewList calls the lambda once per slot in order, so next walks the other list and stops just
    // past its end.
    results = NewList(other.resultCount, [&] { return *next++; });
    resultCount = other.resultCount;
}

GetTargetSpecifiersMessage& GetTargetSpecifiersMessage::operator=(
    const GetTargetSpecifiersMessage& other) {
    if (this == &other) return *this;
    GetTargetSpecifiersMessage copy(other);
    std::swap(results, copy.results);
    std::swap(resultCount, copy.resultCount);
    return *this;
}

GetTargetSpecifiersMessage::~GetTargetSpecifiersMessage() { FreeList(results, resultCount); }

TarvikMessage* GetTargetSpecifiersMessage::Clone() const {
    return new GetTargetSpecifiersMessage(*this);
}

size_t GetTargetSpecifiersMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    // Begin and end of a half-open range; for an empty message this is null plus zero, an empty
    // range.
    return impl::specifiers::WriteData(counter, results, results + resultCount);
}

void GetTargetSpecifiersMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::specifiers::WriteData(writer, results, results + resultCount);
}

void GetTargetSpecifiersMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* resultNode =
        impl::xml::Child(impl::xml::Child(&document, "data"), "result");
    if (resultNode == nullptr) return;

    const char* const name = "targetSpecifier";
    size_t count = 0;
    // Counts with the same name filter as the second walk below, so the number of slots matches
    // the number of texts. Other child elements are skipped by both.
    for (rapidxml::xml_node<char>* node = resultNode->first_node(name); node != nullptr;
         node = node->next_sibling(name))
        ++count;

    // The new list is complete before the old one goes.
    rapidxml::xml_node<char>* node = resultNode->first_node(name);
    // The text is read before node moves on. For two elements the second call leaves node null,
    // and no third call follows. With no such element the list becomes null, so a result element
    // without entries empties the message.
    char** list = NewList(count, [&] {
        const char* text = impl::xml::Text(node);
        node = node->next_sibling(name);
        return text;
    });
    // Needs the old count, so it must come before resultCount is assigned.
    FreeList(results, resultCount);
    results = list;
    resultCount = count;
}

size_t GetTargetSpecifiersMessage::GetResultCount() const { return resultCount; }

size_t GetTargetSpecifiersMessage::GetResultSize(unsigned long index) const {
    if (results == nullptr || index >= resultCount) return 0;
    return TarvikMessageCommon::GetStringSize(results[index], true);
}

void GetTargetSpecifiersMessage::GetResult(unsigned long index, char* buffer) const {
    // An index out of range leaves the buffer untouched, not even terminated; compare with
    // GetResultCount first.
    if (results == nullptr || index >= resultCount) return;
    TarvikMessageCommon::GetString(buffer, results[index]);
}

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
