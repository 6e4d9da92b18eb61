// SPDX-License-Identifier: MIT
#include "Failure.h"

#include "Keywords.h"
#include "TarvikMessageLib.h"

#include <rapidxml/rapidxml.hpp>

#include <vector>

namespace tarvik {
namespace tool {

using nlohmann::json;
namespace api = brenlo::tarvik::api;
namespace keywords = brenlo::tarvik::impl::keywords;

// Turns an error code and its XML fault into a Failure: plain words, an exit status and further
// JSON members. FailureOf reads the fault with FaultFields, then tries the table of launcher
// errors, two errors of the service and finally a general form for any other code. Merge joins
// failures that belong to one command, and Failure::Json flattens the result into one object. A
// fault that cannot be read does not raise an error; it gives no fields, and the words become more
// general.
const char* const USAGE_ERROR = "UsageError";
const char* const NO_ANSWER_ERROR = "NoAnswer";
const char* const NOT_INSTALLED_ERROR = "LauncherNotInstalled";
const char* const LAUNCHER_FAILED_ERROR = "LauncherFailed";
const char* const PROGRAM_NOT_FOUND_ERROR = "ProgramNotFound";
const char* const NOT_STARTED_ERROR = "NotStarted";

namespace {

// How each launcher code reads, before ": reason", with @TYPE@ for the
// type of the message that failed, and what it exits with: no bus and no
// service are "nothing answers" (3); a message refused for what it is, is
// a negative answer about it (1).
struct LauncherErrorText {
    const char* code;
    // Has to contain @TYPE@, because FailureOf replaces it without testing whether it was found.
    const char* words;
    int status;
};
const LauncherErrorText LAUNCHER_ERRORS[] = {
    {keywords::BUS_UNAVAILABLE_ERROR, "cannot reach the D-Bus session bus, so @TYPE@ was not sent",
     NO_ANSWER},
    {keywords::SERVICE_UNAVAILABLE_ERROR,
     "cannot reach the Tarvik service manager, so @TYPE@ was not sent", NO_ANSWER},
    {keywords::MESSAGE_TOO_LARGE_ERROR, "@TYPE@ is too large to send", NEGATIVE},
    {keywords::MESSAGE_REFUSED_ERROR, "@TYPE@ was refused", NEGATIVE},
    {keywords::SEND_FAILED_ERROR, "@TYPE@ could not be sent", NO_ANSWER},
};

// Compares the text of the codes and returns an entry of the static table, which stays valid for
// the whole run, or null for a code that is not a launcher error.
const LauncherErrorText* FindLauncherError(const std::string& code) {
    for (const auto& entry : LAUNCHER_ERRORS)
        if (code == entry.code) return &entry;
    return nullptr;
}

std::string Text(const json& fields, const char* name) {
    auto it = fields.find(name);
    // A missing field and one that is not a string, such as the endPoint object, both read as
    // empty text.
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool IsLauncherError(const std::string& code) { return FindLauncherError(code) != nullptr; }

json Failure::Json() const {
    json out = {{"error", code}, {"message", message}};
    // Details are written last and would replace a member of the same name, so they must not use
    // "error" or "message". That is why FailureOf calls the type "messageType".
    for (auto it = details.begin(); it != details.end(); ++it) out[it.key()] = it.value();
    return out;
}

json FaultFields(const std::string& fault) {
    json fields = json::object();
    // rapidxml parses in place; its own copy, NUL-terminated. The fault
    // came through the library's reader, which bounds its nesting.
    std::vector<char> text(fault.begin(), fault.end());
    // The parser finds the end of its input by this NUL.
    text.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        // Without data nodes the text is found as the value of its element, so white space between
        // elements does not turn up as a child in the loop below.
        document.parse<rapidxml::parse_no_data_nodes>(text.data());
    } catch (const rapidxml::parse_error&) {
        // Still the empty object: to callers, a fault that is not XML looks like one without
        // fields.
        return fields;
    }
    const rapidxml::xml_node<char>* root = document.first_node("fault");
    if (!root) return fields;
    for (auto* child = root->first_node(); child; child = child->next_sibling()) {
        std::string name(child->name(), child->name_size());
        if (fields.contains(name)) continue;  // the first of a name counts
        if (name == "endPoint") {
            // Either part may be absent; it then becomes empty text, so both members exist and
            // FailureOf can read them without a test.
            auto* id = child->first_node("endPointId");
            auto* appId = child->first_node("appId");
            fields[name] = {{"id", id ? std::string(id->value(), id->value_size()) : ""},
                            {"appId", appId ? std::string(appId->value(), appId->value_size()) : ""}};
        } else {
            fields[name] = std::string(child->value(), child->value_size());
        }
    }
    return fields;
}

Failure FailureOf(const std::string& code, const std::string& fault) {
    // Parsed once for all the cases below. It is const, so a member has to be known to exist
    // before it is read with [].
    const json fields = FaultFields(fault);
    Failure failure;
    failure.code = code;
    if (const LauncherErrorText* entry = FindLauncherError(code)) {
        std::string type = Text(fields, "type");
        std::string reason = Text(fields, "reason");
        std::string words = entry->words;
        const std::string placeholder = "@TYPE@";
        // A fault without a type still gives a whole sentence: "the message is too large to send".
        // With type T and reason R it reads "T is too large to send: R".
        words.replace(words.find(placeholder), placeholder.size(), type.empty() ? "the message" : type);
        failure.status = entry->status;
        failure.message = reason.empty() ? words : words + ": " + reason;
        failure.details = {{"messageType", type}, {"reason", reason}};
    } else if (code == api::ErrorMessage::DESTINATION_UNREACHABLE_ERROR && fields.contains("endPoint")) {
        const json& endPoint = fields["endPoint"];
        std::string appId = endPoint["appId"].get<std::string>();
        failure.status = NEGATIVE;
        failure.message = "endpoint " + endPoint["id"].get<std::string>() +
                          (appId.empty() ? "" : " (application " + appId + ")") +
                          " is not live, so the message did not reach it";
        // A list even for one endpoint, so that Merge can add those of further failures.
        failure.details = {{"endPoints", json::array({endPoint})}};
    } else if (code == api::ErrorMessage::APP_NOT_INSTALLED_ERROR && fields.contains("targetSpecifier")) {
        std::string specifier = Text(fields, "targetSpecifier");
        failure.status = NEGATIVE;
        failure.message = "no installed application matches \"" + specifier + "\"";
        failure.details = {{"targetSpecifier", specifier}};
    } else {
        // Not one we know: its own words.
        failure.status = NEGATIVE;
        // Code X with fault F reads "X: F"; without a fault the code stands alone.
        failure.message = fault.empty() ? code : code + ": " + fault;
        failure.details = {{"fault", fault}};
    }
    return failure;
}

Failure Merge(Failure first, const Failure& second) {
    // first was passed by value, so the changes are made to a copy that is then returned. Its code
    // and status are left as they are.
    first.message += "\n" + second.message;
    if (first.details.contains("endPoints") && second.details.contains("endPoints"))
        for (const auto& endPoint : second.details["endPoints"]) first.details["endPoints"].push_back(endPoint);
    return first;
}

}  // namespace tool
}  // namespace tarvik
