// SPDX-License-Identifier: MIT
// Builds a message with the installed library and prints its envelope.
#include <TarvikMessageLib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

int main() {
    using namespace brenlo::tarvik::api;
    IsAppRunningMessage message;
    message.SetTargetSpecifier("varqen");
    MessageUtil::SetAppId(message, "GRSP");

    // GetXmlSize includes the terminating zero, so the buffer needs no extra byte and can be
    // printed with %s.
    std::vector<char> envelope(message.GetXmlSize());
    message.ToXml(envelope.data());
    std::printf("%s\n", envelope.data());

    std::unique_ptr<TarvikMessage> readBack(MessageUtil::CreateMessage(envelope.data()));
    if (!readBack || readBack->GetXmlSize() != envelope.size()) {
        std::fprintf(stderr, "the envelope did not read back\n");
        return 1;
    }
    // An envelope of 200 characters must report 201; a zero byte inside the text would stop strlen
    // early and give exit code 1.
    return std::strlen(envelope.data()) + 1 == envelope.size() ? 0 : 1;
}
