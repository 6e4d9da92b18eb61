// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "ErrorNotification.h"
#include "TarvikMessageCommon.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Keeps an error code and a fault as two owned C strings and turns them into a data element and
// back. There are no setters for them here: the strings change only through SetData, copying or
// assignment. The fault is held as ready XML text, its own tags included, which is why SetData
// prints the parsed node and the writer puts it out raw. To read any of it, ask the matching size
// method first, then pass a buffer of that size.
const char* const ErrorMessage::TYPE = "tarvik.ErrorMessage";
const char* const ErrorMessage::APP_NOT_INSTALLED_ERROR = "AppNotInstalled";
const char* const ErrorMessage::DESTINATION_UNREACHABLE_ERROR = "DestinationUnreachable";

ErrorMessage::ErrorMessage() : error(nullptr), fault(nullptr) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

ErrorMessage::ErrorMessage(const ErrorMessage& other)
    : TarvikMessage(other), error(nullptr), fault(nullptr) {
    impl::SetStringPair(other.error, &error, other.fault, &fault);
}

// Copy and swap: the allocations happen in the local copy, so if one throws this object is
// unchanged. Afterwards the copy holds the old strings and frees them on return. Base class fields
// are not swapped.
ErrorMessage& ErrorMessage::operator=(const ErrorMessage& other) {
    if (this == &other) return *this;
    ErrorMessage copy(other);
    std::swap(error, copy.error);
    std::swap(fault, copy.fault);
    return *this;
}

ErrorMessage::~ErrorMessage() {
    delete[] error;
    delete[] fault;
}

TarvikMessage* ErrorMessage::Clone() const { return new ErrorMessage(*this); }

size_t ErrorMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return impl::error::WriteData(counter, error, fault);
}

void ErrorMessage::GetData(char* buffer) const {
    // A writer on null only counts, as in GetDataSize, so there would be nothing to deliver.
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::error::WriteData(writer, error, fault);
}

void ErrorMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    bool references;
    if (!impl::xml::Parse(document, xml, buffer, &references)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    rapidxml::xml_node<char>* errorNode = impl::xml::Child(data, "error");
    rapidxml::xml_node<char>* faultNode = impl::xml::Child(data, "fault");
    // Both elements are required; without either, the message keeps its old contents.
    if (errorNode == nullptr || faultNode == nullptr) return;
    // A fault printed with a NUL would be cut short there, and would be XML
    // that does not read back.
    if (references && impl::xml::PrintsNul(faultNode)) return;
    // Printed before anything is assigned, so a failure changes nothing.
    const std::string printed = impl::xml::Print(faultNode, buffer.size());
    // The fault goes in with its enclosing tags, the form that WriteData later emits unescaped.
    impl::SetStringPair(impl::xml::Text(errorNode), &error, printed.c_str(), &fault);
}

size_t ErrorMessage::GetErrorSize() const { return TarvikMessageCommon::GetStringSize(error, true); }

void ErrorMessage::GetError(char* buffer) const { TarvikMessageCommon::GetString(buffer, error); }

size_t ErrorMessage::GetFaultSize() const { return TarvikMessageCommon::GetStringSize(fault, true); }

void ErrorMessage::GetFault(char* buffer) const { TarvikMessageCommon::GetString(buffer, fault); }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
