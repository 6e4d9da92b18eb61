#include "Answers.h"

#include "Launch.h"
#include "TarvikMessageLib.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace tarvik {
namespace service {

namespace api = brenlo::tarvik::api;

namespace {

// Plain texts, not string objects: a worker left stuck at exit may still run
// while static objects are destroyed.
constexpr const char* IS_APP_INSTALLED = "tarvik.IsAppInstalled";
constexpr const char* GET_APP_PATH = "tarvik.GetAppPath";
constexpr const char* LAUNCH_APP = "tarvik.LaunchApp";
constexpr const char* GET_TARGET_SPECIFIERS = "tarvik.GetTargetSpecifiers";
constexpr const char* IS_APP_RUNNING = "tarvik.IsAppRunning";
constexpr const char* ERROR_MESSAGE = "tarvik.ErrorMessage";
constexpr const char* SERVICE_BUSY = "ServiceBusy";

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

template <typename Message>
std::string SpecifierOf(const std::string& data) {
    Message request;
    request.SetData(data.c_str());
    return Specifier(request);
}

// An error notification; inner is the content of its fault element.
OutgoingEvent Failure(const char* error, const std::string& inner) {
    return {ERROR_MESSAGE, "<data>" + Element("error", error) + "<fault>" + inner + "</fault></data>"};
}

OutgoingEvent NotInstalled(const std::string& specifier) {
    return Failure(api::ErrorMessage::APP_NOT_INSTALLED_ERROR, Element("targetSpecifier", specifier));
}

// The answer of each request type, with its result given.
std::string YesNo(const std::string& specifier, bool result) {
    return "<data>" + Element("targetSpecifier", specifier) + Bool("result", result) + "</data>";
}

std::string PathAnswer(const std::string& specifier, const std::string& path) {
    return "<data>" + Element("targetSpecifier", specifier) + Element("result", path) + "</data>";
}

std::string LaunchAnswer(const apps::AppRequest& request, bool started) {
    return "<data>" + Element("targetSpecifier", request.specifier) +
           Element("cmdLine", request.cmdLine) + Bool("focus", request.focus) +
           Bool("result", started) + "</data>";
}

std::string SpecifierList(const std::set<std::string>& specifiers) {
    std::string list;
    for (const auto& specifier : specifiers) list += Element("targetSpecifier", specifier);
    return "<data><result>" + list + "</result></data>";
}

// The application id of a desktop-file id, as D-Bus and systemd name it.
std::string AppIdOf(const std::string& desktopId) {
    const size_t n = std::strlen(".desktop");
    return desktopId.size() > n && desktopId.compare(desktopId.size() - n, n, ".desktop") == 0
               ? desktopId.substr(0, desktopId.size() - n)
               : desktopId;
}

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

bool IsAppRequest(const std::string& type) {
    return type == IS_APP_INSTALLED || type == GET_APP_PATH || type == LAUNCH_APP ||
           type == GET_TARGET_SPECIFIERS;
}

namespace apps {

AppRequest ReadAppRequest(const std::string& type, const std::string& data) {
    AppRequest out;
    if (type == IS_APP_INSTALLED) {
        out.specifier = SpecifierOf<api::IsAppInstalledMessage>(data);
    } else if (type == IS_APP_RUNNING) {
        out.specifier = SpecifierOf<api::IsAppRunningMessage>(data);
    } else if (type == GET_APP_PATH) {
        out.specifier = SpecifierOf<api::GetAppPathMessage>(data);
    } else if (type == LAUNCH_APP) {
        api::LaunchAppMessage request;
        request.SetData(data.c_str());
        out.specifier = Specifier(request);
        out.cmdLine = ReadText(request.GetCmdLineSize(), [&](char* buffer) { request.GetCmdLine(buffer); });
        out.focus = request.GetFocus();
    }
    return out;
}

std::vector<OutgoingEvent> RefusedAnswer(const std::string& type, const std::string& data,
                                         const std::string& why) {
    AppRequest request = ReadAppRequest(type, data);
    std::string answer;
    if (type == IS_APP_INSTALLED || type == IS_APP_RUNNING)
        answer = YesNo(request.specifier, false);
    else if (type == GET_APP_PATH)
        answer = PathAnswer(request.specifier, "");
    else if (type == LAUNCH_APP)
        answer = LaunchAnswer(request, false);
    else if (type == GET_TARGET_SPECIFIERS)
        answer = SpecifierList({});
    else
        return {};
    std::string inner =
        type == GET_TARGET_SPECIFIERS ? std::string() : Element("targetSpecifier", request.specifier);
    return {{type, answer}, Failure(SERVICE_BUSY, inner + Element("text", why))};
}

Answerer::Answerer(std::string busAddress, const AppRequestSettings& settings, Log log, int cancelFd,
                   const std::atomic<bool>* stop)
    : settings_(settings),
      log_(std::move(log)),
      cancelFd_(cancelFd),
      stop_(stop),
      installed_(settings.scan, log_),
      bus_(std::move(busAddress), cancelFd, settings.busTimeout) {}

void Answerer::Say(const std::string& line) const {
    if (log_) log_(line);
}

std::vector<AppEntry> Answerer::Installed() { return installed_.Find(DataDirs(), stop_); }

std::vector<OutgoingEvent> Answerer::Answer(const std::string& type, const std::string& data) {
    std::vector<OutgoingEvent> out;
    if (!IsAppRequest(type)) return out;
    const std::vector<AppEntry> installed = Installed();
    const AppRequest request = ReadAppRequest(type, data);

    if (type == GET_TARGET_SPECIFIERS) {
        std::set<std::string> specifiers;
        for (const auto& app : installed) specifiers.insert(app.specifier);
        out.push_back({type, SpecifierList(specifiers)});
        return out;
    }
    const AppEntry* app = MatchApp(installed, request.specifier);
    if (type == IS_APP_INSTALLED) {
        out.push_back({type, YesNo(request.specifier, app != nullptr)});
        return out;
    }
    if (type == GET_APP_PATH)
        out.push_back({type, PathAnswer(request.specifier, app ? AppPath(*app) : std::string())});
    else
        out.push_back({type, LaunchAnswer(request, app && Start(*app, request.cmdLine))});
    if (!app) out.push_back(NotInstalled(request.specifier));
    return out;
}

std::vector<OutgoingEvent> Answerer::AnswerIsAppRunning(const std::string& data,
                                                        const std::vector<LiveApp>& live) {
    const std::string specifier = ReadAppRequest(IS_APP_RUNNING, data).specifier;
    // An empty name (an empty specifier, or one that begins with a hyphen)
    // names no application, although every unknown code also maps to it.
    const std::string name = SpecifierName(specifier);
    bool running = false;
    for (const auto& app : live) running = running || (!name.empty() && app.second == name);
    if (!running && !name.empty() && !live.empty()) {
        // Applications that the library's table does not know declare their
        // code in their own desktop entries.
        std::set<std::string> codes;
        for (const auto& entry : Installed())
            if (SpecifierName(entry.specifier) == name) codes.insert(entry.appCode);
        for (const auto& app : live) running = running || codes.count(app.first) > 0;
    }
    return {{IS_APP_RUNNING, YesNo(specifier, running)}};
}

bool Answerer::Start(const AppEntry& app, const std::string& cmdLine) {
    std::vector<std::string> extra;
    // A command line that does not split is not guessed at.
    if (!SplitCommandLine(cmdLine, extra)) {
        Say("not starting " + app.id + ": its command line has an unterminated quote");
        return false;
    }
    if (app.dbusActivatable && (extra.empty() || app.exec.empty())) {
        if (extra.empty()) return Activate(app);
        Say("not starting " + app.id + ": D-Bus starts it, so it cannot be given arguments");
        return false;
    }
    std::vector<std::string> args;
    return LaunchArguments(app, cmdLine, args) && Spawn(app, std::move(args));
}

bool Answerer::Activate(const AppEntry& app) {
    std::string error = bus_.Activate(AppIdOf(app.id));
    if (!error.empty()) Say("cannot activate " + app.id + ": " + error);
    return error.empty();
}

bool Answerer::Spawn(const AppEntry& app, std::vector<std::string> args) {
    std::string program = FindProgram(args[0]);
    if (program.empty()) {
        Say("cannot start " + app.id + ": no program " + args[0]);
        return false;
    }
    if (app.terminal) {
        // Debian's name for the user's terminal emulator, which runs what
        // follows -e.
        std::string terminal = FindProgram("x-terminal-emulator");
        if (terminal.empty()) {
            Say("cannot start " + app.id + ": it runs in a terminal, and there is no x-terminal-emulator");
            return false;
        }
        args[0] = program;
        args.insert(args.begin(), {"x-terminal-emulator", "-e"});
        program = terminal;
    }

    Launch launch(program, std::move(args), app.workDir);
    int error = launch.Prepare();
    if (!error) error = launch.Child();
    if (!error) {
        // In a scope of its own, the application outlives a restart of the
        // service's unit. Without a user manager it runs as it is.
        std::string scope = bus_.StartScope(ScopeName(AppIdOf(app.id), launch.Pid()), app.name, launch.Pid());
        if (!scope.empty() && scope.find("org.freedesktop.DBus.Error.ServiceUnknown") != 0 &&
            scope.find("org.freedesktop.DBus.Error.NameHasNoOwner") != 0)
            Say("starting " + app.id + " without a scope of its own: " + scope);
        error = launch.Reap(settings_.launchLimit, cancelFd_);
    }
    if (error) Say("cannot start " + program + " for " + app.id + ": " + std::strerror(error));
    return error == 0;
}

}  // namespace apps
}  // namespace service
}  // namespace tarvik
