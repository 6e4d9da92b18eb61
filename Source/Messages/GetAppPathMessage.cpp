// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "AppPathRequest.h"
#include "TarvikMessageCommon.h"

#include <memory>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Carries a target specifier and a result text as two owned C strings and converts them to and
// from a data element. Only the specifier has a setter; the result arrives through SetData,
// copying or assignment and is null in a new message. GetDataSize and GetData run the same writing
// function, first counting and then filling the caller's buffer, so the message must not change
// between the two calls.
const char* const GetAppPathMessage::TYPE = "tarvik.GetAppPath";

GetAppPathMessage::GetAppPathMessage() : result(nullptr), targetSpecifier(nullptr) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

GetAppPathMessage::GetAppPathMessage(const GetAppPathMessage& other)
    : TarvikMessage(other), result(nullptr), targetSpecifier(nullptr) {
    // Both pointers are null before this call, so there is no old text of this object to lose.
    impl::SetStringPair(other.result, &result, other.targetSpecifier, &targetSpecifier);
}

// The copy does all the allocating before this object is touched; the swaps cannot fail, and the
// old strings are freed with the copy.
GetAppPathMessage& GetAppPathMessage::operator=(const GetAppPathMessage& other) {
    if (this == &other) return *this;
    GetAppPathMessage copy(other);
    std::swap(result, copy.result);
    std::swap(targetSpecifier, copy.targetSpecifier);
    return *this;
}

GetAppPathMessage::~GetAppPathMessage() {
    delete[] result;
    delete[] targetSpecifier;
}

TarvikMessage* GetAppPathMessage::Clone() const { return new GetAppPathMessage(*this); }

size_t GetAppPathMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return impl::apppath::WriteData(counter, targetSpecifier, result);
}

void GetAppPathMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::apppath::WriteData(writer, targetSpecifier, result);
}

void GetAppPathMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    rapidxml::xml_node<char>* specifierNode = impl::xml::Child(data, "targetSpecifier");
    rapidxml::xml_node<char>* resultNode = impl::xml::Child(data, "result");
    // Both elements must be there, even if one has no text. Otherwise neither field changes.
    if (specifierNode == nullptr || resultNode == nullptr) return;
    // Each source text stands directly before the address of the field it goes to; keep the pairs
    // together when editing.
    impl::SetStringPair(impl::xml::Text(specifierNode), &targetSpecifier, impl::xml::Text(resultNode),
                        &result);
}

void GetAppPathMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t GetAppPathMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

void GetAppPathMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

size_t GetAppPathMessage::GetResultSize() const {
    return TarvikMessageCommon::GetStringSize(result, true);
}

// No length is passed along, so the buffer must have the size that GetResultSize gives.
void GetAppPathMessage::GetResult(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, result);
}

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
