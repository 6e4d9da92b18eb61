#include "TarvikMessageLib.h"

#include "TarvikMessageCommon.h"

#include <utility>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;
using impl::XmlWriter;

const char* const IsAppInstalledMessage::TYPE = "tarvik.IsAppInstalled";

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

IsAppInstalledMessage::IsAppInstalledMessage() : targetSpecifier(nullptr), result(false) {
    TarvikMessageCommon::SetString(TYPE, &type);
}

IsAppInstalledMessage::IsAppInstalledMessage(const IsAppInstalledMessage& other)
    : TarvikMessage(other), targetSpecifier(nullptr), result(other.result) {
    TarvikMessageCommon::SetString(other.targetSpecifier, &targetSpecifier);
}

IsAppInstalledMessage& IsAppInstalledMessage::operator=(const IsAppInstalledMessage& other) {
    if (this == &other) return *this;
    IsAppInstalledMessage copy(other);
    std::swap(targetSpecifier, copy.targetSpecifier);
    std::swap(result, copy.result);
    return *this;
}

IsAppInstalledMessage::~IsAppInstalledMessage() { delete[] targetSpecifier; }

TarvikMessage* IsAppInstalledMessage::Clone() const { return new IsAppInstalledMessage(*this); }

size_t IsAppInstalledMessage::GetDataSize() const {
    XmlWriter counter(nullptr);
    return WriteData(counter, targetSpecifier, result);
}

void IsAppInstalledMessage::GetData(char* buffer) const {
    if (buffer == nullptr) return;
    XmlWriter writer(buffer);
    WriteData(writer, targetSpecifier, result);
}

void IsAppInstalledMessage::SetData(const char* xml) {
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

void IsAppInstalledMessage::SetTargetSpecifier(const char* specifier) {
    TarvikMessageCommon::SetString(specifier, &targetSpecifier);
}

size_t IsAppInstalledMessage::GetTargetSpecifierSize() const {
    return TarvikMessageCommon::GetStringSize(targetSpecifier, true);
}

void IsAppInstalledMessage::GetTargetSpecifier(char* buffer) const {
    TarvikMessageCommon::GetString(buffer, targetSpecifier);
}

bool IsAppInstalledMessage::GetResult() const { return result; }

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
