// Answers to the application requests from the installed desktop entries,
// read afresh for every request so that a changed entry counts at once.
#include "AppRequests.h"

#include "DesktopEntries.h"
#include "Launch.h"
#include "TarvikMessageLib.h"

#include <set>

namespace tarvik {
namespace service {

namespace api = brenlo::tarvik::api;

namespace {

const std::string IS_APP_INSTALLED = "tarvik.IsAppInstalled";
const std::string GET_APP_PATH = "tarvik.GetAppPath";
const std::string LAUNCH_APP = "tarvik.LaunchApp";
const std::string GET_TARGET_SPECIFIERS = "tarvik.GetTargetSpecifiers";
const std::string ERROR_MESSAGE = "tarvik.ErrorMessage";

}  // namespace

std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The answers have no result setters, so their <data> is written here, in
// the library's own form.
std::string Element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + XmlEscape(text) + "</" + name + ">";
}

std::string Bool(const char* name, bool value) { return Element(name, value ? "true" : "false"); }

// The message getters write the text and a NUL.
template <typename Get>
std::string ReadText(size_t size, Get get) {
    std::string text(size, '\0');
    get(&text[0]);
    text.resize(size - 1);
    return text;
}

template <typename Message>
std::string Specifier(const Message& message) {
    return ReadText(message.GetTargetSpecifierSize(),
                    [&](char* buffer) { message.GetTargetSpecifier(buffer); });
}

OutgoingEvent NotInstalled(const std::string& specifier) {
    return {ERROR_MESSAGE, "<data>" + Element("error", api::ErrorMessage::APP_NOT_INSTALLED_ERROR) +
                               "<fault>" + Element("targetSpecifier", specifier) + "</fault></data>"};
}

bool Launch(const apps::AppEntry& entry, const std::string& cmdLine) {
    std::vector<std::string> args;
    std::vector<std::string> extra;
    // A command line that does not split is not guessed at.
    if (!apps::ExecArguments(entry, args) || !apps::SplitCommandLine(cmdLine, extra)) return false;
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = apps::FindProgram(args[0]);
    if (program.empty()) return false;
    return apps::LaunchDetached(program, args, entry.workDir, nullptr);
}

}  // namespace

bool IsAppRequest(const std::string& type) {
    return type == IS_APP_INSTALLED || type == GET_APP_PATH || type == LAUNCH_APP ||
           type == GET_TARGET_SPECIFIERS;
}

std::vector<OutgoingEvent> AnswerAppRequest(const std::string& type, const std::string& data) {
    std::vector<OutgoingEvent> out;
    if (!IsAppRequest(type)) return out;
    const std::vector<apps::AppEntry> installed = apps::FindInstalledApps(apps::DataDirs());

    if (type == IS_APP_INSTALLED) {
        api::IsAppInstalledMessage request;
        request.SetData(data.c_str());
        std::string specifier = Specifier(request);
        bool found = apps::MatchApp(installed, specifier) != nullptr;
        out.push_back({type, "<data>" + Element("targetSpecifier", specifier) +
                                 Bool("result", found) + "</data>"});
    } else if (type == GET_APP_PATH) {
        api::GetAppPathMessage request;
        request.SetData(data.c_str());
        std::string specifier = Specifier(request);
        const apps::AppEntry* app = apps::MatchApp(installed, specifier);
        std::string path = app ? apps::AppPath(*app) : std::string();
        out.push_back({type, "<data>" + Element("targetSpecifier", specifier) +
                                 Element("result", path) + "</data>"});
        if (!app) out.push_back(NotInstalled(specifier));
    } else if (type == LAUNCH_APP) {
        api::LaunchAppMessage request;
        request.SetData(data.c_str());
        std::string specifier = Specifier(request);
        std::string cmdLine =
            ReadText(request.GetCmdLineSize(), [&](char* buffer) { request.GetCmdLine(buffer); });
        const apps::AppEntry* app = apps::MatchApp(installed, specifier);
        bool started = app && Launch(*app, cmdLine);
        out.push_back({type, "<data>" + Element("targetSpecifier", specifier) +
                                 Element("cmdLine", cmdLine) + Bool("focus", request.GetFocus()) +
                                 Bool("result", started) + "</data>"});
        if (!app) out.push_back(NotInstalled(specifier));
    } else {
        std::set<std::string> specifiers;
        for (const auto& app : installed) specifiers.insert(app.specifier);
        std::string list;
        for (const auto& specifier : specifiers) list += Element("targetSpecifier", specifier);
        out.push_back({type, "<data><result>" + list + "</result></data>"});
    }
    return out;
}

}  // namespace service
}  // namespace tarvik
