// SPDX-License-Identifier: MIT
// Builds one message of each of the nine classes, prints its envelope, reads
// the envelope back with the factory and tells whether the message read back
// writes the same envelope. Exits with status 1 if any of them differs.
#include "CopyOut.h"
#include "TarvikMessageLib.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace brenlo::tarvik::api;
using brenlo::tarvik::impl::CopyOut;

namespace {

std::string Envelope(const TarvikMessage& message) {
    return CopyOut(message.GetXmlSize(), [&](char* buffer) { message.ToXml(buffer); });
}

// The endpoint-list message's class is internal to the library, so its type
// has no public constant.
const char* const END_POINT_LIST_TYPE = "tarvik.GetEndPoints";

// Fields that only an answer carries have no setter: fill them the way a
// received answer is filled, from its data element.
void Answer(TarvikMessage& message, const char* data) { message.SetData(data); }

std::vector<std::unique_ptr<TarvikMessage>> BuildMessages() {
    std::vector<std::unique_ptr<TarvikMessage>> messages;

    auto appPath = std::make_unique<GetAppPathMessage>();
    Answer(*appPath,
           "<data><targetSpecifier>varqen</targetSpecifier>"
           "<result>/opt/brenlo/varqen/bin/varqen</result></data>");
    messages.push_back(std::move(appPath));

    auto installed = std::make_unique<IsAppInstalledMessage>();
    installed->SetTargetSpecifier("kawbex");
    messages.push_back(std::move(installed));

    auto running = std::make_unique<IsAppRunningMessage>();
    Answer(*running, "<data><targetSpecifier>tolmanic-2</targetSpecifier><result>true</result></data>");
    messages.push_back(std::move(running));

    auto launch = std::make_unique<LaunchAppMessage>();
    launch->SetTargetSpecifier("jentaro");
    launch->SetCmdLine("--open \"notes & plans.txt\"");
    launch->SetFocus(true);
    messages.push_back(std::move(launch));

    auto error = std::make_unique<ErrorMessage>();
    Answer(*error, (std::string("<data><error>") + ErrorMessage::APP_NOT_INSTALLED_ERROR +
                    "</error><fault><reason code=\"404\">yoskival is not installed</reason></fault></data>")
                       .c_str());
    messages.push_back(std::move(error));

    auto host = std::make_unique<HostMessage>((std::string(HostMessage::TYPE_PREFIX) + "clipboard").c_str());
    const char bytes[] = {'c', 'l', 'i', 'p', '\0', '\x01', '\xff'};
    host->SetPayload(bytes, sizeof bytes);
    messages.push_back(std::move(host));

    auto suite = std::make_unique<SuiteMessage>((std::string(SuiteMessage::TYPE_PREFIX) + "chat").c_str());
    suite->SetPayload("hello from gorsepath");
    EndPoint source;
    source.SetId("endpoint-1");
    source.SetAppId("GRSP");
    suite->SetSource(source);
    EndPoint destinations[2];
    destinations[0].SetId("endpoint-2");
    destinations[0].SetAppId("VRQA");
    destinations[1].SetId("endpoint-3");
    destinations[1].SetAppId("VRQX");
    suite->SetDestinations(destinations, 2);
    messages.push_back(std::move(suite));

    auto specifiers = std::make_unique<GetTargetSpecifiersMessage>();
    Answer(*specifiers,
           "<data><result><targetSpecifier>varqen</targetSpecifier>"
           "<targetSpecifier>moverte-lite</targetSpecifier></result></data>");
    messages.push_back(std::move(specifiers));

    // The endpoint-list message is internal to the library; the factory
    // makes it from its type.
    std::unique_ptr<TarvikMessage> endPoints(MessageUtil::CreateMessageByType(END_POINT_LIST_TYPE));
    if (endPoints) {
        Answer(*endPoints,
               "<data><checkServiceOnly>false</checkServiceOnly><result>"
               "<source><endPoint><endPointId>endpoint-1</endPointId><appId>GRSP</appId></endPoint></source>"
               "<endPoints><endPoint><endPointId>endpoint-2</endPointId><appId>VRQA</appId></endPoint>"
               "</endPoints></result></data>");
        messages.push_back(std::move(endPoints));
    }

    for (auto& message : messages) MessageUtil::SetAppId(*message, "GRSP");
    return messages;
}

}  // namespace

int main() {
    auto messages = BuildMessages();
    int differing = 0;
    if (messages.size() != 9) {
        std::printf("the factory made no message of type %s\n", END_POINT_LIST_TYPE);
        ++differing;
    }
    for (const auto& message : messages) {
        const std::string type =
            CopyOut(message->GetTypeSize(), [&](char* buffer) { message->GetType(buffer); });
        const std::string envelope = Envelope(*message);
        std::printf("%s (%zu bytes)\n%s\n", type.c_str(), message->GetXmlSize(), envelope.c_str());

        std::unique_ptr<TarvikMessage> readBack(MessageUtil::CreateMessage(envelope.c_str()));
        if (!readBack) {
            std::printf("read back: failed\n\n");
            ++differing;
            continue;
        }
        const std::string again = Envelope(*readBack);
        if (again == envelope) {
            std::printf("read back: identical\n\n");
        } else {
            std::printf("read back: different\n%s\n\n", again.c_str());
            ++differing;
        }
    }
    std::printf("%zu messages, %d differing\n", messages.size(), differing);
    return differing == 0 ? 0 : 1;
}
