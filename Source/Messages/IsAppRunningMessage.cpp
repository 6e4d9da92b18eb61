#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"

#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

const char* const IsAppRunningMessage::TYPE = "tarvik.IsAppRunning";

namespace {

// Sizing and writing both run this, so the two cannot disagree.
size_t WriteData(XmlWriter& writer, const char* targetSpecifier, bool result) {
    writer.Tag("<data>");
    writer.Element("<targetSpecifier>", targetSpecifier, "</targetSpecifier>");
    writer.Tag("<result>");
    writer.Bool(result);
    writer.Tag("</result></data>");
    return writer.Finish();
}

}  // namespace

IsAppRunningMessage::IsAppRunningMessage() : targetSpecifier(nullptr), result(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

IsAppRunningMessage::IsAppRunningMessage(const IsAppRunningMessage& other)
    : TarvikMessage(other), targetSpecifier(nullptr), result(other.result) {
    TarvikMessageCommon::SetString(other.targetSpecifier, &targetSpecifier);
}

IsAppRunningMessage& IsAppRunningMessage::operator=(const IsAppRunningMessage& other) {
    if (this == &other) return *this;
    IsAppRunningMessage copy(other);
    std::swap(targetSpecifier, copy.targetSpecifier);
    std::swap(result, copy.result);
    return *this;
}

IsAppRunningMessage::~IsAppRunningMessage() { delete[] targetSpecifier; }

TarvikMessage* IsAppRunningMessage::Clone() const { return new IsAppRunningMessage(*this); }

size_t IsAppRunningMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return WriteData(counter, targetSpecifier, result);
}

void IsAppRunningMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteData(writer, targetSpecifier, result);
}

void IsAppRunningMessage::SetData(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return;
    rapidxml::xml_node<char>* data = impl::xml::Child(&document, "data");
    rapidxml::xml_node<char>* specifierNode = impl::xml::Child(data, "targetSpecifier");
    rapidxml::xml_node<char>* resultNode = impl::xml::Child(data, "result");
    if (specifierNode == nullptr || resultNode == nullptr) return;
    TarvikMessageCommon::SetString(impl::xml::Text(specifierNode), &targetSpecifier);
    result = impl::xml::IsTrue(resultNode);
}

void IsAppRunningMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t IsAppRunningMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

void IsAppRunningMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

bool IsAppRunningMessage::GetResult() const { return result; }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
