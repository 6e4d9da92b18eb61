// SPDX-License-Identifier: MIT
#include "Answers.h"

#include "AppPathRequest.h"
#include "CopyOut.h"
#include "ErrorNotification.h"
#include "Keywords.h"
#include "Launch.h"
#include "LaunchAppRequest.h"
#include "TarvikMessageLib.h"
#include "TargetSpecifiersRequest.h"
#include "YesNoRequest.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace tarvik {
namespace service {

namespace api = brenlo::tarvik::api;
namespace impl = brenlo::tarvik::impl;
using impl::XmlWriter;

namespace {

// Answers application requests from the installed desktop entries and the live endpoints. Answer
// and AnswerIsAppRunning decode the data element through ReadAppRequest, look for the application,
// and encode the result with one of the small writer functions. A launch goes on through Start to
// either Activate, which leaves it to D-Bus, or Spawn, which makes a child process. The first
// event returned has the request's own type, and an error notification may follow it.
// RefusedAnswer builds such a list without looking at any entry.
template <typename Message>
std::string Specifier(const Message& message) {
    return impl::CopyOut(message.GetTargetSpecifierSize(),
                         [&](char* buffer) { message.GetTargetSpecifier(buffer); });
}

// Message cannot be deduced from the argument, so the caller has to name it.
template <typename Message>
std::string SpecifierOf(const std::string& data) {
    Message request;
    request.SetData(data.c_str());
    return Specifier(request);
}

// An error notification whose fault names the specifier (none when
// specifier is null) and, in a "text" element, why (none when null).
OutgoingEvent Failure(const char* error, const std::string* specifier, const std::string* why) {
    return {api::ErrorMessage::TYPE, impl::WriteString([&](XmlWriter& writer) {
                return impl::error::WriteDataWithFault(writer, error, [&](XmlWriter& fault) {
                    if (specifier != nullptr)
                        fault.Element("<targetSpecifier>", specifier->c_str(), "</targetSpecifier>");
                    if (why != nullptr) fault.Element("<text>", why->c_str(), "</text>");
                });
            })};
}

OutgoingEvent NotInstalled(const std::string& specifier) {
    return Failure(api::ErrorMessage::APP_NOT_INSTALLED_ERROR, &specifier, nullptr);
}

// The answer of each request type, with its result given, written as the
// library's message classes write it.
std::string YesNo(const std::string& specifier, bool result) {
    return impl::WriteString(
        [&](XmlWriter& writer) { return impl::yesno::WriteData(writer, specifier.c_str(), result); });
}

std::string PathAnswer(const std::string& specifier, const std::string& path) {
    return impl::WriteString([&](XmlWriter& writer) {
        return impl::apppath::WriteData(writer, specifier.c_str(), path.c_str());
    });
}

// Gives back the request's own specifier, command line and focus, so that started is the only new
// value in the answer.
std::string LaunchAnswer(const apps::AppRequest& request, bool started) {
    return impl::WriteString([&](XmlWriter& writer) {
        return impl::launchapp::WriteData(writer, request.specifier.c_str(), request.cmdLine.c_str(),
                                          request.focus, started);
    });
}

// The set puts the specifiers in sorted order and drops duplicates: two entries with the same
// specifier are listed once.
std::string SpecifierList(const std::set<std::string>& specifiers) {
    return impl::WriteString([&](XmlWriter& writer) {
        return impl::specifiers::WriteData(writer, specifiers.begin(), specifiers.end());
    });
}

// The application id of a desktop-file id, as D-Bus and systemd name it.
std::string AppIdOf(const std::string& desktopId) {
    // The suffix is 8 characters, and the id must be longer than that, so the result is not empty
    // for a bare ".desktop". "org.example.App.desktop" becomes "org.example.App", and an id
    // without the suffix is returned unchanged.
    const size_t n = std::strlen(".desktop");
    return desktopId.size() > n && desktopId.compare(desktopId.size() - n, n, ".desktop") == 0
               ? desktopId.substr(0, desktopId.size() - n)
               : desktopId;
}

}  // namespace

// IsAppRunningMessage is left out on purpose of this list: Answer returns no events for it,
// because its answer also needs the live endpoints that AnswerIsAppRunning is given.
bool IsAppRequest(const std::string& type) {
    // The library's type constants are plain texts, never string objects:
    // a worker left stuck at exit may still run while static objects are
    // destroyed.
    return type == api::IsAppInstalledMessage::TYPE || type == api::GetAppPathMessage::TYPE ||
           type == api::LaunchAppMessage::TYPE || type == api::GetTargetSpecifiersMessage::TYPE;
}

namespace apps {

// Fields that the type does not carry keep their defaults, so a GetTargetSpecifiers request or an
// unknown type gives an empty specifier, an empty command line and no focus.
AppRequest ReadAppRequest(const std::string& type, const std::string& data) {
    AppRequest out;
    if (type == api::IsAppInstalledMessage::TYPE) {
        out.specifier = SpecifierOf<api::IsAppInstalledMessage>(data);
    } else if (type == api::IsAppRunningMessage::TYPE) {
        out.specifier = SpecifierOf<api::IsAppRunningMessage>(data);
    } else if (type == api::GetAppPathMessage::TYPE) {
        out.specifier = SpecifierOf<api::GetAppPathMessage>(data);
    } else if (type == api::LaunchAppMessage::TYPE) {
        api::LaunchAppMessage request;
        request.SetData(data.c_str());
        out.specifier = Specifier(request);
        out.cmdLine =
            impl::CopyOut(request.GetCmdLineSize(), [&](char* buffer) { request.GetCmdLine(buffer); });
        out.focus = request.GetFocus();
    }
    return out;
}

// Handles IsAppRunning as well as the types of Answer, since either kind of job can be refused. An
// unknown type gives no events at all.
std::vector<OutgoingEvent> RefusedAnswer(const std::string& type, const std::string& data,
                                         const std::string& why) {
    AppRequest request = ReadAppRequest(type, data);
    std::string answer;
    if (type == api::IsAppInstalledMessage::TYPE || type == api::IsAppRunningMessage::TYPE)
        answer = YesNo(request.specifier, false);
    else if (type == api::GetAppPathMessage::TYPE)
        answer = PathAnswer(request.specifier, "");
    else if (type == api::LaunchAppMessage::TYPE)
        answer = LaunchAnswer(request, false);
    else if (type == api::GetTargetSpecifiersMessage::TYPE)
        answer = SpecifierList({});
    else
        return {};
    // A request for the list names no application, so its fault carries the text alone. The
    // pointer refers to the local request, which lives until the returned events are built.
    const std::string* specifier =
        type == api::GetTargetSpecifiersMessage::TYPE ? nullptr : &request.specifier;
    return {{type, answer}, Failure(impl::keywords::SERVICE_BUSY_ERROR, specifier, &why)};
}

// Members are initialised in the order the class declares them. log_ comes before installed_,
// which must be given log_ and not the parameter, because that has been moved from by then.
// cancelFd and stop are only borrowed and must outlive this object.
Answerer::Answerer(std::string busAddress, const AppRequestSettings& settings, Log log, int cancelFd,
                   const std::atomic<bool>* stop)
    : settings_(settings),
      log_(std::move(log)),
      cancelFd_(cancelFd),
      stop_(stop),
      installed_(settings.scan, log_),
      bus_(std::move(busAddress), cancelFd, settings.busTimeout) {}

// Calling an empty std::function would throw, so a missing log drops the line.
void Answerer::Say(const std::string& line) const {
    if (log_) log_(line);
}

// Scans the folders on each call, so a newly installed application is found without a restart;
// installed_ keeps what unchanged files said. Once stop_ is true the list may be cut short.
std::vector<AppEntry> Answerer::Installed() { return installed_.Find(DataDirs(), stop_); }

std::vector<OutgoingEvent> Answerer::Answer(const std::string& type, const std::string& data) {
    std::vector<OutgoingEvent> out;
    if (!IsAppRequest(type)) return out;
    const std::vector<AppEntry> installed = Installed();
    const AppRequest request = ReadAppRequest(type, data);

    if (type == api::GetTargetSpecifiersMessage::TYPE) {
        std::set<std::string> specifiers;
        for (const auto& app : installed) specifiers.insert(app.specifier);
        out.push_back({type, SpecifierList(specifiers)});
        return out;
    }
    // app points into installed, which must stay alive and unchanged while app is used. A
    // specifier with a hyphen has to match exactly, while a bare name takes the highest version:
    // "Foo" picks "Foo-10" over "Foo-9".
    const AppEntry* app = MatchApp(installed, request.specifier);
    if (type == api::IsAppInstalledMessage::TYPE) {
        out.push_back({type, YesNo(request.specifier, app != nullptr)});
        return out;
    }
    // Both remaining types are answered even without a match, with an empty path or a false
    // result. The && keeps Start from being called with no entry.
    if (type == api::GetAppPathMessage::TYPE)
        out.push_back({type, PathAnswer(request.specifier, app ? AppPath(*app) : std::string())});
    else
        out.push_back({type, LaunchAnswer(request, app && Start(*app, request.cmdLine))});
    // An installed application that fails to start gets no notification, just the false result
    // above.
    if (!app) out.push_back(NotInstalled(request.specifier));
    return out;
}

// Compares names and ignores the version. For "Foo-2" the name is "Foo", so a live pair ("a1",
// "Foo") matches at once. A pair ("a2", "") matches in the second step if some installed entry has
// a specifier such as "Foo-3" and the code "a2".
std::vector<OutgoingEvent> Answerer::AnswerIsAppRunning(const std::string& data,
                                                        const std::vector<LiveApp>& live) {
    const std::string specifier = ReadAppRequest(api::IsAppRunningMessage::TYPE, data).specifier;
    // An empty name (an empty specifier, or one that begins with a hyphen)
    // names no application, although every unknown code also maps to it.
    const std::string name = SpecifierName(specifier);
    bool running = false;
    for (const auto& app : live) running = running || (!name.empty() && app.second == name);
    // The scan reads the file system, so it is skipped when the answer is already yes or when no
    // name or no live endpoint could make it yes.
    if (!running && !name.empty() && !live.empty()) {
        // Applications that the library's table does not know declare their
        // code in their own desktop entries.
        std::set<std::string> codes;
        for (const auto& entry : Installed())
            if (SpecifierName(entry.specifier) == name) codes.insert(entry.appCode);
        for (const auto& app : live) running = running || codes.count(app.first) > 0;
    }
    return {{api::IsAppRunningMessage::TYPE, YesNo(specifier, running)}};
}

bool Answerer::Start(const AppEntry& app, const std::string& cmdLine) {
    std::vector<std::string> extra;
    // A command line that does not split is not guessed at.
    if (!SplitCommandLine(cmdLine, extra)) {
        Say("not starting " + app.id + ": its command line has an unterminated quote");
        return false;
    }
    // Without arguments, D-Bus starts an activatable application. With arguments, its Exec line is
    // used instead, and if it has none the launch is refused rather than dropping the arguments.
    if (app.dbusActivatable && (extra.empty() || app.exec.empty())) {
        if (extra.empty()) return Activate(app);
        Say("not starting " + app.id + ": D-Bus starts it, so it cannot be given arguments");
        return false;
    }
    std::vector<std::string> args;
    // LaunchArguments puts the words of cmdLine after those of Exec: "foo -a" with "b" gives foo,
    // -a, b. On success args has at least one element, which Spawn needs for args[0].
    return LaunchArguments(app, cmdLine, args) && Spawn(app, std::move(args));
}

// bus_ reports success as an empty string.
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
        // The terminal gets the full path that was found, so it does not search for the program
        // again. The arguments become x-terminal-emulator, -e, the path, and then the rest.
        args[0] = program;
        args.insert(args.begin(), {"x-terminal-emulator", "-e"});
        program = terminal;
    }

    // Each step runs only if the one before returned 0. The scope is requested between Child and
    // Reap because it needs the pid of the child. Its failure is at most logged and does not
    // change the result, which comes from Reap.
    Launch launch(program, std::move(args), app.workDir);
    int error = launch.Prepare();
    if (!error) error = launch.Child();
    if (!error) {
        // In a scope of its own, the application outlives a restart of the
        // service's unit. Without a user manager it runs as it is.
        std::string scope = bus_.StartScope(ScopeName(AppIdOf(app.id), launch.Pid()), app.name, launch.Pid());
        // find(...) != 0 means that the text does not begin with that error name. Both errors say
        // that nobody provides the service, which is the expected case without a user manager and
        // is not worth a log line.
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
