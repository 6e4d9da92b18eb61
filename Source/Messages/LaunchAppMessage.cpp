// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "LaunchAppRequest.h"
#include "TarvikMessageCommon.h"

#include <memory>
#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

// Carries a launch request and its answer in one message: a target specifier, a command line, a
// focus flag and a result. The caller sets the first three; the result has no setter and is false
// until SetData, copying or assignment brings another value. Both texts are owned C strings, and
// the command line is kept as a single text, not split into arguments. Sizing and writing pass the
// same four fields to one function.
const char* const LaunchAppMessage::TYPE = "tarvik.LaunchApp";

LaunchAppMessage::LaunchAppMessage()
    : targetSpecifier(nullptr), cmdLine(nullptr), focus(false), result(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

LaunchAppMessage::LaunchAppMessage(const LaunchAppMessage& other)
    : TarvikMessage(other),
      targetSpecifier(nullptr),
      cmdLine(nullptr),
      focus(other.focus),
      result(other.result) {
    impl::SetStringPair(other.targetSpecifier, &targetSpecifier, other.cmdLine, &cmdLine);
}

// Swapping starts only after the copy owns both new strings, so a failed allocation leaves all
// four fields as they were. A field added to the class needs a swap here as well as a place in the
// copy constructor.
LaunchAppMessage& LaunchAppMessage::operator=(const LaunchAppMessage& other) {
    if (this == &other) return *this;
    LaunchAppMessage copy(other);
    std::swap(targetSpecifier, copy.targetSpecifier);
    std::swap(cmdLine, copy.cmdLine);
    std::swap(focus, copy.focus);
    std::swap(result, copy.result);
    return *this;
}

LaunchAppMessage::~LaunchAppMessage() {
    delete[] targetSpecifier;
    delete[] cmdLine;
}

TarvikMessage* LaunchAppMessage::Clone() const { return new LaunchAppMessage(*this); }

size_t LaunchAppMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return impl::launchapp::WriteData(counter, targetSpecifier, cmdLine, focus, result);
}

void LaunchAppMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    impl::launchapp::WriteData(writer, targetSpecifier, cmdLine, focus, result);
}

void LaunchAppMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    rapidxml::xml_node<char>* specifierNode = impl::xml::Child(data, "targetSpecifier");
    rapidxml::xml_node<char>* resultNode = impl::xml::Child(data, "result");
    // Only the specifier and the result are required. The command line and the focus flag are
    // looked up after this check because they may be absent.
    if (specifierNode == nullptr || resultNode == nullptr) return;
    rapidxml::xml_node<char>* cmdLineNode = impl::xml::Child(data, "cmdLine");
    rapidxml::xml_node<char>* focusNode = impl::xml::Child(data, "focus");
    // A missing command line replaces the old one with null instead of keeping it, so nothing is
    // left over from earlier contents.
    impl::SetStringPair(impl::xml::Text(specifierNode), &targetSpecifier,
                        cmdLineNode ? impl::xml::Text(cmdLineNode) : nullptr, &cmdLine);
    // The null test comes first so that IsTrue is not given a missing node; absent means false.
    focus = focusNode != nullptr && impl::xml::IsTrue(focusNode);
    result = impl::xml::IsTrue(resultNode);
}

void LaunchAppMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t LaunchAppMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

void LaunchAppMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

void LaunchAppMessage::SetCmdLine(const char* text) { TarvikMessageCommon::SetString(text, &cmdLine); }

// Gives the buffer size for GetCmdLine; ask again after SetCmdLine or SetData.
size_t LaunchAppMessage::GetCmdLineSize() const {
    return TarvikMessageCommon::GetStringSize(cmdLine, true);
}

void LaunchAppMessage::GetCmdLine(char* buffer) const { TarvikMessageCommon::GetString(buffer, cmdLine); }

void LaunchAppMessage::SetFocus(bool value) { focus = value; }

bool LaunchAppMessage::GetFocus() const { return focus; }

bool LaunchAppMessage::GetResult() const { return result; }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
