// SPDX-License-Identifier: MIT
#include "Commands.h"

#include "CommandLine.h"
#include "Keywords.h"
#include "Output.h"
#include "Specifiers.h"
#include "TarvikMessageLib.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

namespace tarvik {
namespace tool {

namespace api = brenlo::tarvik::api;
namespace keywords = brenlo::tarvik::impl::keywords;
using nlohmann::json;

namespace {

// Builds the table of subcommands, pairing for each a function that binds options to the parser
// with one that runs on the bound values. A run usually takes one deadline, connects a Session,
// makes its request through the dispatcher and prints through Tool, returning POSITIVE or
// NEGATIVE. Commands that ask about applications share Ask, which matches the answer to the
// request, and two of them hand a negative answer to Refused to find the reason. Bad input and
// missing answers leave by exception, as UsageFailure or Failed, instead of a return value.
const char* const SERVICE = "the Tarvik service manager";

bool StartsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares unequal, so no length test is needed; an empty
    // prefix matches any text.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A command of the table: its options live as long as the parser and the
// run that use them.
template <class Options>
Command MakeCommand(const char* name, const char* help,
                    void (*define)(CLI::App&, Options&, GlobalOptions&),
                    int (*run)(const Tool&, const Options&)) {
    // Both closures hold the same object: what the parser writes through define is what run reads
    // later. A copy in either of them would leave run with the defaults.
    auto options = std::make_shared<Options>();
    return {name, help, [options, define](CLI::App& sub, GlobalOptions& global) { define(sub, *options, global); },
            [options, run](const Tool& tool) { return run(tool, *options); }};
}

// The options every waiting subcommand takes after its name too, as busctl
// and gdbus users expect.
void AddWaitOptions(CLI::App& sub, GlobalOptions& global, const std::string& timeoutHelp) {
    // Binds to the same fields whichever subcommand is parsed, so Tool finds the values in one
    // place and the subcommands' own option structs have no timeout or json member.
    sub.add_option("--timeout", global.timeout, timeoutHelp)->check(PositiveSeconds());
    sub.add_flag("--json", global.json, "Write one JSON object per answer");
}

const std::string WAIT_HELP = TimeoutHelp("the answer");

// The next error notification that has already arrived, without waiting.
MessagePtr PendingError(Session& session) {
    // A deadline of now makes this a look at what is there; the result is null when no error
    // notification is waiting. Callers first complete a Refresh, so that errors about their own
    // message have had time to come in.
    return session.WaitFor(
        [](const api::TarvikMessage& message) { return TypeOf(message) == api::ErrorMessage::TYPE; },
        Clock::now());
}

Failure NotificationFailure(const api::TarvikMessage& error) {
    // The cast is unchecked. It holds because callers pass messages that PendingError has selected
    // by the type of ErrorMessage.
    const auto& message = static_cast<const api::ErrorMessage&>(error);
    return FailureOf(ErrorOf(message), FaultOf(message));
}

// ---- send -----------------------------------------------------------------

struct SendOptions {
    // As typed by the user, possibly without the namespace; SendableType gives the full type.
    std::string type;
    // Optional, so that an empty payload given on the command line differs from no payload at all.
    std::optional<std::string> payload;
    std::string file;
    std::vector<std::string> to;
};

void DefineSend(CLI::App& sub, SendOptions& options, GlobalOptions& global) {
    sub.add_option("type", options.type,
                   "Message type; a name without the tarvik. prefix becomes a host message type")
        ->required();
    // The option is kept because --file has to name it as the one it cannot be combined with.
    CLI::Option* payload = sub.add_option("payload", options.payload, "Payload text");
    sub.add_option("--file", options.file, "Read the payload from FILE ('-': standard input)")->excludes(payload);
    // An option bound to a vector would otherwise go on taking values: in "--to ID TYPE" the
    // message type would be read as a second id. With this setting each --to takes one value.
    sub.add_option("--to", options.to, "Destination endpoint id of a suite message (repeatable)")
        ->allow_extra_args(false);
    AddWaitOptions(sub, global, TimeoutHelp("the service manager"));
}

// The full type of a message that the tool may send.
std::string SendableType(std::string type, bool hasDestinations) {
    if (type.empty()) throw UsageFailure("the message type is empty");
    // The prefix is added before the suite test, so a short name is always taken as a host type:
    // "news" becomes HostMessage::TYPE_PREFIX followed by "news". A suite message therefore needs
    // its full type.
    if (!StartsWith(type, keywords::TYPE_NAMESPACE)) type = api::HostMessage::TYPE_PREFIX + type;
    // From here the type is in the namespace, but it may still be of a kind that applications do
    // not send, such as a request or an error; those are refused below.
    bool suite = StartsWith(type, api::SuiteMessage::TYPE_PREFIX);
    if (!suite && !StartsWith(type, api::HostMessage::TYPE_PREFIX))
        throw UsageFailure(std::string("only host (") + api::HostMessage::TYPE_PREFIX + "NAME) and suite (" +
                           api::SuiteMessage::TYPE_PREFIX + "NAME) messages can be sent, not " + type);
    if (!suite && hasDestinations) throw UsageFailure("--to is for suite messages only; host messages go to everyone");
    return type;
}

std::string ReadPayload(const SendOptions& options) {
    // A payload on the command line comes first, even an empty one; then the file; with neither,
    // the message carries an empty payload.
    if (options.payload) return *options.payload;
    if (options.file.empty()) return {};
    std::ifstream file;
    // One pointer serves both sources, so the reading below is the same for a file and for
    // standard input.
    std::istream* in = &std::cin;
    if (options.file != "-") {
        // Binary mode keeps the bytes as they are, without translation of line ends.
        file.open(options.file, std::ios::binary);
        if (!file) throw UsageFailure("cannot read " + options.file + ": " + std::strerror(errno));
        in = &file;
    }
    // Stream buffer iterators read raw bytes, so white space and NULs stay in the payload;
    // formatted reading would skip the white space.
    std::string payload(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>{});
    if (in->bad()) throw UsageFailure("cannot read " + (options.file == "-" ? "standard input" : options.file));
    return payload;
}

int RunSend(const Tool& tool, const SendOptions& options) {
    // Type and payload are settled before connecting, so a usage error is reported even when no
    // service is running.
    const std::string type = SendableType(options.type, !options.to.empty());
    const std::string payload = ReadPayload(options);
    // Taken after the payload is read: waiting for slow standard input does not use up the time
    // allowed for the service.
    Clock::time_point deadline = tool.Deadline();
    Session session;
    tool.Connect(session, deadline);
    api::ITarvikMessageDispatcher& dispatcher = session.Dispatcher();

    if (StartsWith(type, api::SuiteMessage::TYPE_PREFIX)) {
        // The source is our own endpoint and each destination a live one,
        // both as the service reports them.
        tool.Refresh(session, deadline, SERVICE);
        // The array is sized by the count and then filled, with no other dispatcher call in
        // between.
        std::vector<api::EndPoint> live(dispatcher.GetEndPointsCount());
        dispatcher.GetEndPoints(live.data());
        std::vector<api::EndPoint> destinations;
        for (const auto& id : options.to) {
            // Starts as the bare id with an empty application id and is replaced by the live
            // endpoint when one has that id. An id that is not live is still sent, which lets the
            // service report it as unreachable.
            api::EndPoint destination;
            destination.SetId(id.c_str());
            destination.SetAppId("");
            for (const auto& endPoint : live)
                if (IdOf(endPoint) == id) destination = endPoint;
            destinations.push_back(destination);
        }
        api::SuiteMessage message(type.c_str());
        // The size is passed along because the payload may hold NULs.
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
    tool.Refresh(session, deadline, std::string(SERVICE) + " (the message may not have been sent)");
    std::optional<Failure> failure;
    // Several destinations can fail, each with its own notification, so the queue is emptied and
    // the failures are joined. With two unreachable endpoints the message has two lines and the
    // JSON list two entries.
    while (MessagePtr error = PendingError(session))
        failure = failure ? Merge(*failure, NotificationFailure(*error)) : NotificationFailure(*error);
    if (failure) throw Failed(*failure);
    // Success is silent in plain text; the exit status tells it. With --json an object is written,
    // so that a reader gets an answer.
    if (tool.Json()) tool.Answer("", {{"type", type}, {"sent", true}});
    return POSITIVE;
}

// ---- listen ---------------------------------------------------------------

struct ListenOptions {
    std::vector<std::string> prefixes;
    // Without a value the listening has no limit by number, and running out of time then counts as
    // a normal end.
    std::optional<unsigned long> count;
};

void DefineListen(CLI::App& sub, ListenOptions& options, GlobalOptions& global) {
    // One value for each --prefix, as with --to in DefineSend.
    sub.add_option("--prefix", options.prefixes, "Only types beginning with PREFIX (repeatable)")
        ->allow_extra_args(false);
    sub.add_option("--count", options.count, "Stop after N messages")->check(PositiveCount());
    AddWaitOptions(sub, global, "Stop after SECONDS (default: never)");
}

int RunListen(const Tool& tool, const ListenOptions& options) {
    // Passes infinity in place of the usual waiting time, so that without --timeout the listening
    // does not end by itself.
    Clock::time_point deadline = tool.Deadline(std::numeric_limits<double>::infinity());
    Session session;
    // Listening for ever still needs a service that answers now.
    tool.Connect(session, std::min(deadline, tool.Deadline()));
    unsigned long seen = 0;
    // The count is of printed messages; those that the prefixes filter out do not use it up.
    while (!options.count || seen < *options.count) {
        MessagePtr message = session.Next(deadline);
        if (!message) {
            // Next gives null both when the time is up and when the launcher has failed, so the
            // failure is looked for first. Otherwise a lost connection would pass for a listen
            // that ended normally.
            if (session.LauncherFailure()) throw Failed(tool.NoAnswer(session, SERVICE));
            // Waiting for a number of messages that did not all come is a
            // missing answer; a listen bounded by time alone simply ends.
            if (!options.count) return POSITIVE;
            // The status keeps its default, NO_ANSWER. With --count 5 and two messages printed,
            // the text begins "only 2 of 5 messages arrived".
            Failure failure;
            failure.code = NO_ANSWER_ERROR;
            failure.message = "only " + std::to_string(seen) + " of " + std::to_string(*options.count) +
                              " messages arrived " + tool.Within();
            throw Failed(failure);
        }
        std::string type = TypeOf(*message);
        // The test for an empty list is needed: none_of is true for an empty range, so without it
        // a listen with no --prefix would skip every message. With several prefixes, one match is
        // enough.
        if (!options.prefixes.empty() &&
            std::none_of(options.prefixes.begin(), options.prefixes.end(),
                         [&](const std::string& prefix) { return StartsWith(type, prefix.c_str()); }))
            continue;
        Tool::PrintLine(tool.Json() ? JsonLine(MessageJson(*message)) : EnvelopeLine(*message));
        ++seen;
    }
    return POSITIVE;
}

// ---- endpoints, self, ready -----------------------------------------------

struct EndPointsOptions {
    // The two filters combine: the specifier chooses the list, and the application id then narrows
    // it.
    std::optional<std::string> app;
    std::optional<std::string> specifier;
};

void DefineEndPoints(CLI::App& sub, EndPointsOptions& options, GlobalOptions& global) {
    sub.add_option("--app", options.app, "Only endpoints of this application id");
    sub.add_option("--specifier", options.specifier,
                   "Only endpoints of applications that this target specifier names");
    AddWaitOptions(sub, global, WAIT_HELP);
}

std::string EndPointLine(const api::EndPoint& endPoint) { return IdOf(endPoint) + "\t" + AppIdOf(endPoint); }

int RunEndPoints(const Tool& tool, const EndPointsOptions& options) {
    Clock::time_point deadline = tool.Deadline();
    Session session;
    tool.Connect(session, deadline);
    // The endpoint list is read from the dispatcher further down, so it has to be brought up to
    // date first.
    tool.Refresh(session, deadline, SERVICE);
    api::ITarvikMessageDispatcher& dispatcher = session.Dispatcher();
    std::vector<api::EndPoint> list;
    if (options.specifier) {
        // The matching of endpoints to the specifier is done by this helper; the other branch
        // takes the whole list.
        list = EndPointsOfSpecifier(dispatcher, *options.specifier);
    } else {
        list.resize(dispatcher.GetEndPointsCount());
        dispatcher.GetEndPoints(list.data());
    }
    std::string text;
    json endPoints = json::array();
    for (const auto& endPoint : list) {
        if (options.app && AppIdOf(endPoint) != *options.app) continue;
        // A line holds at least its tab, so text is empty only before the first endpoint, and the
        // newline goes between lines and not after the last.
        text += (text.empty() ? "" : "\n") + EndPointLine(endPoint);
        endPoints.push_back(EndPointJson(endPoint));
    }
    tool.Answer(text, {{"endPoints", endPoints}});
    // An empty list is a valid answer, still printed, but exits with NEGATIVE so that scripts can
    // test for it.
    return endPoints.empty() ? NEGATIVE : POSITIVE;
}

// Lets subcommands without options of their own go through MakeCommand like the others.
struct NoOptions {};

void DefineWaitOnly(CLI::App& sub, NoOptions&, GlobalOptions& global) { AddWaitOptions(sub, global, WAIT_HELP); }

int RunSelf(const Tool& tool, const NoOptions&) {
    Clock::time_point deadline = tool.Deadline();
    Session session;
    tool.Connect(session, deadline);
    // The own endpoint is read after a refresh, as the service reports it.
    tool.Refresh(session, deadline, SERVICE);
    api::EndPoint self = session.Dispatcher().GetSelfEndPoint();
    tool.Answer(EndPointLine(self), EndPointJson(self));
    return POSITIVE;
}

int RunReady(const Tool& tool, const NoOptions&) {
    Session session;
    // Connecting within the deadline is the whole check; no request follows it.
    tool.Connect(session, tool.Deadline());
    tool.Answer(keywords::BOOL_TRUE, {{"ready", true}});
    return POSITIVE;
}

// ---- the application requests ---------------------------------------------

struct TargetOptions {
    std::string target;
};

void DefineTarget(CLI::App& sub, TargetOptions& options, GlobalOptions& global) {
    sub.add_option("specifier", options.target, "Target specifier, e.g. varqen-24")->required();
    AddWaitOptions(sub, global, WAIT_HELP);
}

// Sends a request and waits for its answer: the first message of its type
// (and, when target is given, of its target specifier, which answers echo).
json Ask(const Tool& tool, Session& session, Clock::time_point deadline, const char* type,
         const std::optional<std::string>& target,
         const std::function<void(api::ITarvikMessageDispatcher&)>& send) {
    // The order matters: the request goes out on a connected session, and the wait starts after
    // it. The callback makes the one dispatcher call that differs between the requests.
    tool.Connect(session, deadline);
    send(session.Dispatcher());
    MessagePtr answer = session.WaitFor(
        [&](const api::TarvikMessage& message) {
            // Other messages can arrive in between, including answers about another application,
            // so the type alone is not enough when a target is given. GetTargetSpecifiers passes
            // no target, since SpecifierOf returns an empty text for its answer.
            return TypeOf(message) == type && (!target || SpecifierOf(message) == *target);
        },
        deadline);
    // Null means that no matching message came; NoAnswer looks at the session to say why.
    if (!answer) throw Failed(tool.NoAnswer(session, SERVICE));
    return MessageJson(*answer);
}

// A path or a launch refused: the answer, with why. For an application
// that is not installed the service follows the answer with an error
// notification, and it answers in order, so once one more round trip is
// answered any such notification is here; without one, the reason is the
// tool's own (code and message).
int Refused(const Tool& tool, Session& session, Clock::time_point deadline, const std::string& text,
            const json& answer, const char* code, const std::string& message) {
    // Has to come before PendingError, which does not wait: without the round trip a notification
    // still on its way would be missed and the general reason given instead.
    tool.Refresh(session, deadline, SERVICE);
    Failure why;
    if (MessagePtr error = PendingError(session)) {
        why = NotificationFailure(*error);
    } else {
        // Set explicitly because a new Failure has the status NO_ANSWER, while here the service
        // did answer.
        why.status = NEGATIVE;
        why.code = code;
        why.message = message;
    }
    tool.Answer(text, answer, why);
    return NEGATIVE;
}

int YesOrNo(const Tool& tool, const json& answer) {
    // An answer without a result member counts as no.
    bool yes = answer.value("result", false);
    tool.Answer(yes ? keywords::BOOL_TRUE : keywords::BOOL_FALSE, answer);
    return yes ? POSITIVE : NEGATIVE;
}

int RunIsRunning(const Tool& tool, const TargetOptions& options) {
    // The session belongs to the caller and Ask borrows it, here for the one request.
    Session session;
    return YesOrNo(tool, Ask(tool, session, tool.Deadline(), api::IsAppRunningMessage::TYPE, options.target,
                             [&](api::ITarvikMessageDispatcher& d) { d.IsAppRunning(options.target.c_str()); }));
}

int RunIsInstalled(const Tool& tool, const TargetOptions& options) {
    Session session;
    return YesOrNo(tool, Ask(tool, session, tool.Deadline(), api::IsAppInstalledMessage::TYPE, options.target,
                             [&](api::ITarvikMessageDispatcher& d) { d.IsAppInstalled(options.target.c_str()); }));
}

int RunAppPath(const Tool& tool, const TargetOptions& options) {
    // Kept in a variable because Refused may need a second round trip, which has to fit in the
    // same time as the request.
    Clock::time_point deadline = tool.Deadline();
    Session session;
    json answer = Ask(tool, session, deadline, api::GetAppPathMessage::TYPE, options.target,
                      [&](api::ITarvikMessageDispatcher& d) { d.GetAppPath(options.target.c_str()); });
    // An empty path is how the answer says that no program was found, so it leads to Refused and
    // not to an empty success.
    std::string path = answer.value("result", "");
    if (!path.empty()) {
        tool.Answer(path, answer);
        return POSITIVE;
    }
    return Refused(tool, session, deadline, "", answer, PROGRAM_NOT_FOUND_ERROR,
                   "the program of \"" + options.target + "\" was not found");
}

struct LaunchOptions {
    std::string target;
    bool focus = false;
    std::vector<std::string> args;
    // Optional, so that --cmd-line with an empty text is still recognized as given.
    std::optional<std::string> cmdLine;
};

void DefineLaunch(CLI::App& sub, LaunchOptions& options, GlobalOptions& global) {
    sub.add_option("specifier", options.target, "Target specifier, e.g. varqen-24")->required();
    sub.add_flag("--focus", options.focus, "Ask for the application to get focus");
    // Declared before --cmd-line, which excludes it: the command line comes either as separate
    // arguments or as one text.
    CLI::Option* args = sub.add_option("args", options.args, "Arguments for the application");
    sub.add_option("--cmd-line", options.cmdLine, "The command line as one text, quoted as in desktop entries")
        ->excludes(args);
    AddWaitOptions(sub, global, WAIT_HELP);
}

int RunLaunch(const Tool& tool, const LaunchOptions& options) {
    // Separate arguments are quoted here, so both forms reach the service in the same syntax: the
    // arguments a and "b c" are sent as "a" "b c".
    std::string cmdLine = options.cmdLine ? *options.cmdLine : QuoteArguments(options.args);
    // Text from QuoteArguments always closes its quotes, so only --cmd-line can fail here, which
    // is why the message names it. The test comes before connecting, so the mistake is reported at
    // once and not as a failed launch.
    if (HasUnterminatedQuote(cmdLine))
        throw UsageFailure("--cmd-line has a double quote that is never closed: " + cmdLine);
    Clock::time_point deadline = tool.Deadline();
    Session session;
    json answer = Ask(tool, session, deadline, api::LaunchAppMessage::TYPE, options.target,
                      [&](api::ITarvikMessageDispatcher& d) {
                          d.LaunchApp(options.target.c_str(), options.focus, cmdLine.c_str());
                      });
    // A missing result counts as a refusal, as in YesOrNo.
    if (answer.value("result", false)) {
        tool.Answer(keywords::BOOL_TRUE, answer);
        return POSITIVE;
    }
    return Refused(tool, session, deadline, keywords::BOOL_FALSE, answer, NOT_STARTED_ERROR,
                   "\"" + options.target + "\" could not be started");
}

int RunSpecifiers(const Tool& tool, const NoOptions&) {
    Session session;
    // This request names no application, so the first answer of its type is taken.
    json answer = Ask(tool, session, tool.Deadline(), api::GetTargetSpecifiersMessage::TYPE, std::nullopt,
                      [](api::ITarvikMessageDispatcher& d) { d.GetTargetSpecifiers(); });
    std::string text;
    // The elements are the strings that MessageJson put in the array; a missing result is read as
    // an empty list.
    for (const auto& specifier : answer.value("result", json::array()))
        text += (text.empty() ? "" : "\n") + specifier.get<std::string>();
    tool.Answer(text, answer);
    // Exits with NEGATIVE when there is nothing to list, as RunEndPoints does.
    return text.empty() ? NEGATIVE : POSITIVE;
}

}  // namespace

// The validator sees the text before it is converted and returns an empty string to accept it or
// the complaint to reject it.
CLI::Validator PositiveSeconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // strtod sets errno on a range error but does not clear it, so an old value would look
            // like a failure.
            errno = 0;
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            // The end test rejects trailing text such as "5s", and ERANGE a number such as 1e999.
            // strtod also accepts "inf" and "nan"; isfinite is needed for them, since a comparison
            // with nan is false and value <= 0 would let it through.
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value <= 0)
                return "must be a number of seconds above 0, not " + text;
            return {};
        },
        "SECONDS");
}

CLI::Validator PositiveCount() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            unsigned long long value = std::strtoull(text.c_str(), &end, 10);
            // Signs are refused by hand because strtoull accepts them and turns "-1" into its
            // largest value. The last comparison matters where unsigned long has 32 bits:
            // 5000000000 fits in value there but not in the option.
            if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno == ERANGE ||
                value == 0 || value > std::numeric_limits<unsigned long>::max())
                return "must be a whole number of 1 or more, not " + text;
            return {};
        },
        "N");
}

std::vector<Command> MakeCommands() {
    // The Options type of an entry has to be the one that both of its functions take. Entries that
    // use the same type, such as the three with TargetOptions, still get separate objects, because
    // each MakeCommand call makes its own.
    return {
        MakeCommand<SendOptions>("send", "Send a host or suite message", DefineSend, RunSend),
        MakeCommand<ListenOptions>("listen", "Print each message as it arrives", DefineListen, RunListen),
        MakeCommand<EndPointsOptions>("endpoints", "List the live endpoints", DefineEndPoints, RunEndPoints),
        MakeCommand<NoOptions>("self", "Print this tool's own endpoint", DefineWaitOnly, RunSelf),
        MakeCommand<NoOptions>("ready", "Check that the service manager answers", DefineWaitOnly, RunReady),
        MakeCommand<TargetOptions>("is-running", "Is an application of SPECIFIER running?", DefineTarget,
                                   RunIsRunning),
        MakeCommand<TargetOptions>("is-installed", "Is an application of SPECIFIER installed?", DefineTarget,
                                   RunIsInstalled),
        MakeCommand<TargetOptions>("app-path", "Print the program path of the application of SPECIFIER",
                                   DefineTarget, RunAppPath),
        MakeCommand<LaunchOptions>("launch", "Start the application of SPECIFIER; its arguments follow --",
                                   DefineLaunch, RunLaunch),
        MakeCommand<NoOptions>("specifiers", "List the target specifiers of the installed applications",
                               DefineWaitOnly, RunSpecifiers),
    };
}

}  // namespace tool
}  // namespace tarvik
