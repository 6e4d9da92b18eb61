// tarvik: send, listen and ask from the shell, through the TarvikMessage4
// library as any application uses it.
#include "Output.h"
#include "Session.h"
#include "Specifiers.h"
#include "TarvikMessageLib.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tarvik::tool;
namespace api = brenlo::tarvik::api;
using nlohmann::json;

// Exit statuses.
const int POSITIVE = 0;
const int NEGATIVE = 1;
const int USAGE = 2;
const int NO_ANSWER = 3;

const double DEFAULT_TIMEOUT = 25;  // seconds, as other D-Bus tools
const char* const HOST_PREFIX = "tarvik.HostMessage.";
const char* const SUITE_PREFIX = "tarvik.SuiteMessage.";

struct Options {
    std::string appId = "tarvik-cli";
    std::string address;
    std::optional<double> timeout;
    bool json = false;

    // send
    std::string type;
    std::optional<std::string> payload;
    std::string file;
    std::vector<std::string> to;
    // listen
    std::vector<std::string> prefixes;
    std::optional<unsigned long> count;
    // endpoints
    std::optional<std::string> app;
    std::optional<std::string> specifier;
    // requests
    std::string target;
    bool focus = false;
    std::vector<std::string> args;
    std::optional<std::string> cmdLine;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void Fail(const std::string& text) { std::cerr << "tarvik: " << text << std::endl; }

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Clock::time_point Deadline(const Options& options, double fallback) {
    double seconds = options.timeout.value_or(fallback);
    if (!std::isfinite(seconds) || seconds > 1e6) seconds = 1e6;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

std::string Seconds(const Options& options) {
    std::ostringstream text;
    text << options.timeout.value_or(DEFAULT_TIMEOUT);
    return text.str();
}

// A quoted argument in the Desktop Entry form, which the service splits
// back into exactly this argument.
std::string QuoteArgument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The dispatcher, connected, with the service manager answering; or an
// exit status.
int Connect(Session& session, const Options& options, Clock::time_point deadline) {
    if (!session.Open(options.appId)) {
        Fail("the Tarvik launcher library is not installed, so no message can be sent");
        return NO_ANSWER;
    }
    if (!session.WaitReady(deadline)) {
        Fail("no Tarvik service manager answered within " + Seconds(options) + " s");
        return NO_ANSWER;
    }
    return POSITIVE;
}

// The endpoint list, fresh from the service; or an exit status.
int FetchEndPoints(Session& session, const Options& options, Clock::time_point deadline) {
    if (!session.Refresh(deadline)) {
        Fail("no endpoint list arrived within " + Seconds(options) + " s");
        return NO_ANSWER;
    }
    return POSITIVE;
}

// The next error notification that has already arrived, without waiting;
// null when there is none.
MessagePtr PendingError(Session& session) {
    return session.WaitFor(
        [](const api::TarvikMessage& message) { return TypeOf(message) == api::ErrorMessage::TYPE; },
        Clock::now());
}

bool ReadAll(std::istream& in, std::string& out) {
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int Send(const Options& options) {
    std::string type = options.type;
    if (type.empty()) throw UsageError("the message type is empty");
    if (!StartsWith(type, "tarvik.")) type = HOST_PREFIX + type;
    bool suite = StartsWith(type, SUITE_PREFIX);
    if (!suite && !StartsWith(type, HOST_PREFIX))
        throw UsageError("only host (" + std::string(HOST_PREFIX) + "NAME) and suite (" +
                         SUITE_PREFIX + "NAME) messages can be sent, not " + type);
    if (!suite && !options.to.empty())
        throw UsageError("--to is for suite messages only; host messages go to everyone");

    std::string payload;
    if (options.payload) {
        payload = *options.payload;
    } else if (options.file == "-") {
        if (!ReadAll(std::cin, payload)) throw UsageError("cannot read standard input");
    } else if (!options.file.empty()) {
        std::ifstream in(options.file, std::ios::binary);
        if (!in || !ReadAll(in, payload))
            throw UsageError("cannot read " + options.file + ": " + std::strerror(errno));
    }

    Clock::time_point deadline = Deadline(options, DEFAULT_TIMEOUT);
    Session session;
    if (int status = Connect(session, options, deadline)) return status;
    api::ITarvikMessageDispatcher& dispatcher = session.Dispatcher();

    if (suite) {
        // The source is our own endpoint and each destination a live one,
        // both as the service reports them.
        if (int status = FetchEndPoints(session, options, deadline)) return status;
        std::vector<api::EndPoint> live(dispatcher.GetEndPointsCount());
        dispatcher.GetEndPoints(live.data());
        std::vector<api::EndPoint> destinations;
        for (const auto& id : options.to) {
            api::EndPoint destination;
            destination.SetId(id.c_str());
            destination.SetAppId("");
            for (const auto& endPoint : live)
                if (IdOf(endPoint) == id) destination = endPoint;
            destinations.push_back(destination);
        }
        api::SuiteMessage message(type.c_str());
        message.SetPayload(payload.data(), payload.size());
        message.SetSource(dispatcher.GetSelfEndPoint());
        message.SetDestinations(destinations.data(), destinations.size());
        dispatcher.Send(message);
    } else {
        api::HostMessage message(type.c_str());
        message.SetPayload(payload.data(), payload.size());
        dispatcher.Send(message);
    }
    // One more round trip on the same connection: once it is answered, the
    // message has left this process, and the service has reported every
    // destination it could not reach.
    if (!session.Refresh(deadline)) {
        Fail("the service manager stopped answering; the message may not have been sent");
        return NO_ANSWER;
    }
    int status = POSITIVE;
    while (MessagePtr error = PendingError(session)) {
        json fields = MessageJson(*error);
        Fail(fields["error"].get<std::string>() + ": " + fields["fault"].get<std::string>());
        status = NEGATIVE;
    }
    return status;
}

int Listen(const Options& options) {
    Clock::time_point deadline =
        Deadline(options, std::numeric_limits<double>::infinity());
    Session session;
    // Listening for ever still needs a service that answers now.
    if (int status = Connect(session, options, std::min(deadline, Deadline(options, DEFAULT_TIMEOUT))))
        return status;
    unsigned long seen = 0;
    while (!options.count || seen < *options.count) {
        MessagePtr message = session.Next(deadline);
        if (!message) {
            // Waiting for a number of messages that did not all come is a
            // missing answer; a listen bounded by time alone simply ends.
            if (options.count) {
                Fail("only " + std::to_string(seen) + " of " + std::to_string(*options.count) +
                     " messages arrived within " + Seconds(options) + " s");
                return NO_ANSWER;
            }
            return POSITIVE;
        }
        std::string type = TypeOf(*message);
        if (!options.prefixes.empty()) {
            bool wanted = false;
            for (const auto& prefix : options.prefixes) wanted = wanted || StartsWith(type, prefix.c_str());
            if (!wanted) continue;
        }
        PrintLine(options.json ? JsonLine(MessageJson(*message)) : EnvelopeLine(*message));
        ++seen;
    }
    return POSITIVE;
}

void PrintEndPoint(const Options& options, const api::EndPoint& endPoint) {
    PrintLine(options.json ? JsonLine(EndPointJson(endPoint))
                           : IdOf(endPoint) + "\t" + AppIdOf(endPoint));
}

int EndPoints(const Options& options, bool selfOnly) {
    Clock::time_point deadline = Deadline(options, DEFAULT_TIMEOUT);
    Session session;
    if (int status = Connect(session, options, deadline)) return status;
    if (int status = FetchEndPoints(session, options, deadline)) return status;
    api::ITarvikMessageDispatcher& dispatcher = session.Dispatcher();
    if (selfOnly) {
        PrintEndPoint(options, dispatcher.GetSelfEndPoint());
        return POSITIVE;
    }
    std::vector<api::EndPoint> list;
    if (options.specifier) {
        list = EndPointsOfSpecifier(dispatcher, *options.specifier);
    } else {
        list.resize(dispatcher.GetEndPointsCount());
        dispatcher.GetEndPoints(list.data());
    }
    size_t printed = 0;
    for (const auto& endPoint : list) {
        if (options.app && AppIdOf(endPoint) != *options.app) continue;
        PrintEndPoint(options, endPoint);
        ++printed;
    }
    return printed ? POSITIVE : NEGATIVE;
}

int Ready(const Options& options) {
    Session session;
    if (int status = Connect(session, options, Deadline(options, DEFAULT_TIMEOUT))) return status;
    PrintLine(options.json ? JsonLine({{"ready", true}}) : "true");
    return POSITIVE;
}

enum class Request { IS_RUNNING, IS_INSTALLED, APP_PATH, LAUNCH, SPECIFIERS };

int Ask(const Options& options, Request request) {
    std::string cmdLine;
    if (request == Request::LAUNCH) {
        if (options.cmdLine) {
            cmdLine = *options.cmdLine;
        } else {
            for (const auto& arg : options.args) {
                if (!cmdLine.empty()) cmdLine += ' ';
                cmdLine += QuoteArgument(arg);
            }
        }
    }

    Clock::time_point deadline = Deadline(options, DEFAULT_TIMEOUT);
    Session session;
    if (int status = Connect(session, options, deadline)) return status;
    api::ITarvikMessageDispatcher& dispatcher = session.Dispatcher();
    const char* target = options.target.c_str();
    const char* type = nullptr;
    switch (request) {
        case Request::IS_RUNNING:
            type = api::IsAppRunningMessage::TYPE;
            dispatcher.IsAppRunning(target);
            break;
        case Request::IS_INSTALLED:
            type = api::IsAppInstalledMessage::TYPE;
            dispatcher.IsAppInstalled(target);
            break;
        case Request::APP_PATH:
            type = api::GetAppPathMessage::TYPE;
            dispatcher.GetAppPath(target);
            break;
        case Request::LAUNCH:
            type = api::LaunchAppMessage::TYPE;
            dispatcher.LaunchApp(target, options.focus, cmdLine.c_str());
            break;
        case Request::SPECIFIERS:
            type = api::GetTargetSpecifiersMessage::TYPE;
            dispatcher.GetTargetSpecifiers();
            break;
    }

    // Answers echo the request, so ours is the one of our type and target.
    bool bySpecifier = request != Request::SPECIFIERS;
    MessagePtr answer = session.WaitFor(
        [&](const api::TarvikMessage& message) {
            return TypeOf(message) == type && (!bySpecifier || SpecifierOf(message) == options.target);
        },
        deadline);
    if (!answer) {
        Fail("no answer within " + Seconds(options) + " s");
        return NO_ANSWER;
    }

    // The result is a flag, a path, or the list of specifiers.
    const json fields = MessageJson(*answer);
    const json result = fields.value("result", json());
    bool positive = false;
    std::string text;
    if (result.is_boolean()) {
        positive = result.get<bool>();
        text = positive ? "true" : "false";
    } else if (result.is_string()) {
        text = result.get<std::string>();
        positive = !text.empty();
    } else if (result.is_array()) {
        positive = !result.empty();
        for (size_t i = 0; i < result.size(); ++i)
            text += (i ? "\n" : "") + result[i].get<std::string>();
    }
    if (options.json)
        PrintLine(JsonLine(fields));
    else if (positive || request != Request::APP_PATH)
        PrintLine(text);

    // A path or a launch for an application that is not installed is
    // followed by an error notification. The service answers in order, so
    // once one more round trip is answered, any such notification is here.
    if (!positive && (request == Request::APP_PATH || request == Request::LAUNCH)) {
        MessagePtr error;
        if (session.Refresh(deadline)) error = PendingError(session);
        if (error) {
            if (options.json) PrintLine(JsonLine(MessageJson(*error)));
            Fail("no installed application matches \"" + options.target + "\"");
        } else if (request == Request::APP_PATH) {
            Fail("the program of \"" + options.target + "\" was not found");
        } else {
            Fail("\"" + options.target + "\" could not be started");
        }
    }
    return positive ? POSITIVE : NEGATIVE;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app("Send, listen and ask on the Tarvik message bus of this user.", "tarvik");
    app.set_version_flag("--version", std::string("tarvik ") + TARVIK_TOOL_VERSION);
    app.require_subcommand(1);
    app.add_option("--app-id", options.appId, "The application id to send under")
        ->capture_default_str();
    app.add_option("--address", options.address,
                   "Use the D-Bus bus at ADDRESS instead of the session bus");
    // Also accepted before the subcommand, as busctl and gdbus users expect.
    app.add_option("--timeout", options.timeout,
                   "Seconds to wait for an answer (default 25; listen: no limit)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--json", options.json, "Write one JSON object per line");
    app.footer("Exit status: 0 positive answer or success, 1 negative answer, 2 usage error,\n"
               "3 no answer in time or no service manager reachable.");

    auto addTimeout = [&](CLI::App* sub, const std::string& text) {
        sub->add_option("--timeout", options.timeout, text)->check(CLI::PositiveNumber);
    };
    auto addJson = [&](CLI::App* sub) {
        sub->add_flag("--json", options.json, "Write one JSON object per line");
    };
    const std::string waitText = "Seconds to wait for the answer (default 25)";

    CLI::App* send = app.add_subcommand("send", "Send a host or suite message");
    send->add_option("type", options.type,
                     "Message type; a name without the tarvik. prefix becomes a host message "
                     "type")
        ->required();
    CLI::Option* payloadOption = send->add_option("payload", options.payload, "Payload text");
    send->add_option("--file", options.file, "Read the payload from FILE ('-': standard input)")
        ->excludes(payloadOption);
    send->add_option("--to", options.to, "Destination endpoint id of a suite message (repeatable)")
        ->allow_extra_args(false);
    addTimeout(send, "Seconds to wait for the service manager (default 25)");

    CLI::App* listen = app.add_subcommand("listen", "Print each message as it arrives");
    listen->add_option("--prefix", options.prefixes, "Only types beginning with PREFIX (repeatable)")
        ->allow_extra_args(false);
    listen->add_option("--count", options.count, "Stop after N messages")->check(CLI::PositiveNumber);
    addTimeout(listen, "Stop after SECONDS (default: never)");
    addJson(listen);

    CLI::App* endpoints = app.add_subcommand("endpoints", "List the live endpoints");
    endpoints->add_option("--app", options.app, "Only endpoints of this application id");
    endpoints->add_option("--specifier", options.specifier,
                          "Only endpoints of applications that this target specifier names");
    addTimeout(endpoints, waitText);
    addJson(endpoints);

    CLI::App* self = app.add_subcommand("self", "Print this tool's own endpoint");
    addTimeout(self, waitText);
    addJson(self);

    CLI::App* ready = app.add_subcommand("ready", "Check that the service manager answers");
    addTimeout(ready, waitText);
    addJson(ready);

    struct RequestCommand {
        const char* name;
        const char* help;
        Request request;
        CLI::App* app;
    };
    std::vector<RequestCommand> requests = {
        {"is-running", "Is an application of SPECIFIER running?", Request::IS_RUNNING, nullptr},
        {"is-installed", "Is an application of SPECIFIER installed?", Request::IS_INSTALLED, nullptr},
        {"app-path", "Print the program path of the application of SPECIFIER", Request::APP_PATH,
         nullptr},
        {"launch", "Start the application of SPECIFIER; its arguments follow --", Request::LAUNCH,
         nullptr},
        {"specifiers", "List the target specifiers of the installed applications",
         Request::SPECIFIERS, nullptr},
    };
    for (auto& command : requests) {
        command.app = app.add_subcommand(command.name, command.help);
        if (command.request != Request::SPECIFIERS)
            command.app->add_option("specifier", options.target, "Target specifier, e.g. varqen-24")
                ->required();
        if (command.request == Request::LAUNCH) {
            command.app->add_flag("--focus", options.focus, "Ask for the application to get focus");
            CLI::Option* args = command.app->add_option("args", options.args,
                                                        "Arguments for the application");
            command.app->add_option("--cmd-line", options.cmdLine,
                                    "The command line as one text, quoted as in desktop entries")
                ->excludes(args);
        }
        addTimeout(command.app, waitText);
        addJson(command.app);
    }
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) sub->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        Fail(e.what());
        std::cerr << "Run 'tarvik --help' for the commands and options." << std::endl;
        return USAGE;
    }

    // The launcher library reads the address when it connects; this is the
    // tool's own process, before any thread of the library exists.
    if (!options.address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", options.address.c_str(), 1);

    try {
        if (send->parsed()) return Send(options);
        if (listen->parsed()) return Listen(options);
        if (endpoints->parsed()) return EndPoints(options, false);
        if (self->parsed()) return EndPoints(options, true);
        if (ready->parsed()) return Ready(options);
        for (const auto& command : requests)
            if (command.app->parsed()) return Ask(options, command.request);
    } catch (const UsageError& e) {
        Fail(e.what());
        return USAGE;
    } catch (const std::exception& e) {
        // The library passes the launcher's failures on as exceptions.
        Fail(e.what());
        return NO_ANSWER;
    }
    return USAGE;
}
