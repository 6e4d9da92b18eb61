// SPDX-License-Identifier: MIT
#include "TarvikMessageLib.h"

#include "GetEndPointsMessage.h"
#include "TarvikMessageCommon.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brenlo {
namespace tarvik {
namespace api {

using impl::TarvikMessageCommon;

namespace {

// Compares only the length of the prefix, so a text equal to the prefix matches, and a shorter
// text fails at its terminating NUL.
bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The fixed types are matched in full first and the two open families by prefix last; those get
// the whole type string, since its rest differs per message. Null and unknown types give null.
TarvikMessage* MessageUtil::CreateMessageByType(const char* type) {
    if (type == nullptr) return nullptr;
    if (std::strcmp(type, impl::GetEndPointsMessage::TYPE) == 0) return new impl::GetEndPointsMessage();
    if (std::strcmp(type, GetAppPathMessage::TYPE) == 0) return new GetAppPathMessage();
    if (std::strcmp(type, GetTargetSpecifiersMessage::TYPE) == 0) return new GetTargetSpecifiersMessage();
    if (std::strcmp(type, IsAppInstalledMessage::TYPE) == 0) return new IsAppInstalledMessage();
    if (std::strcmp(type, IsAppRunningMessage::TYPE) == 0) return new IsAppRunningMessage();
    if (std::strcmp(type, LaunchAppMessage::TYPE) == 0) return new LaunchAppMessage();
    if (std::strcmp(type, ErrorMessage::TYPE) == 0) return new ErrorMessage();
    if (StartsWith(type, SuiteMessage::TYPE_PREFIX)) return new SuiteMessage(type);
    if (StartsWith(type, HostMessage::TYPE_PREFIX)) return new HostMessage(type);
    return nullptr;
}

// Parses the envelope, picks the class from its type, then fills in the application id and data.
// Unparsable text, an unknown type or a missing element gives null.
TarvikMessage* MessageUtil::CreateMessage(const char* xml) {
    rapidxml::xml_document<char> document;
    std::vector<char> buffer;
    if (!TarvikMessageCommon::ParseXml(document, xml, buffer)) return nullptr;
    rapidxml::xml_node<char>* envelope = impl::xml::Child(&document, "message");
    rapidxml::xml_node<char>* typeNode = impl::xml::Child(envelope, "type");
    if (typeNode == nullptr) return nullptr;
    // Owned here so that the early returns below and an exception from SetData() free it.
    std::unique_ptr<TarvikMessage> message(CreateMessageByType(impl::xml::Text(typeNode)));
    if (!message) return nullptr;
    rapidxml::xml_node<char>* appIdNode = impl::xml::Child(envelope, "appId");
    rapidxml::xml_node<char>* dataNode = impl::xml::Child(envelope, "data");
    if (appIdNode == nullptr || dataNode == nullptr) return nullptr;
    SetAppId(*message, impl::xml::Text(appIdNode));
    // SetData() takes text, so the parsed element is printed back; the string lives only until
    // this call ends.
    message->SetData(impl::xml::Print(dataNode, buffer.size()).c_str());
    return message.release();
}

// Relies on the friendship with TarvikMessage, whose appId has no public setter.
void MessageUtil::SetAppId(TarvikMessage& message, const char* appId) {
    TarvikMessageCommon::SetString(appId, &message.appId);
}

}  // namespace api
}  // namespace tarvik
}  // namespace brenlo
