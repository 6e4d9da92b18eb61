// SPDX-License-Identifier: MIT
// tarvik: send, listen and ask from the shell, through the TarvikMessage4
// library as any application uses it.
#include "Commands.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using namespace tarvik::tool;

namespace {

// Whether --json is among the arguments before "--": a usage error, found
// before the parser has set the flag, is then reported as JSON too.
bool AskedForJson(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

void DefineGlobalOptions(CLI::App& app, GlobalOptions& global) {
    app.set_version_flag("--version", std::string("tarvik ") + TARVIK_TOOL_VERSION);
    app.require_subcommand(1);
    app.add_option("--app-id", global.appId, "The application id to send under")->capture_default_str();
    app.add_option("--address", global.address, "Use the D-Bus bus at ADDRESS instead of the session bus");
    app.add_option("--timeout", global.timeout, TimeoutHelp("an answer", "; listen: no limit"))
        ->check(PositiveSeconds());
    app.add_flag("--json", global.json, "Write one JSON object per answer");
    app.footer("Exit status: 0 positive answer or success, 1 negative answer, 2 usage error,\n"
               "3 no answer in time or no service manager reachable.");
}

}  // namespace

int main(int argc, char** argv) {
    GlobalOptions global;
    CLI::App app("Send, listen and ask on the Tarvik message bus of this user.", "tarvik");
    DefineGlobalOptions(app, global);
    std::vector<Command> commands = MakeCommands();
    std::vector<CLI::App*> subs;
    for (Command& command : commands) {
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        command.define(*sub, global);
        sub->fallthrough();
        subs.push_back(sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        GlobalOptions asked;
        asked.json = AskedForJson(argc, argv);
        Tool(asked).Report(UsageFailure(std::string(e.what()) +
                                        "\nRun 'tarvik --help' for the commands and options.")
                               .failure());
        return USAGE;
    }

    // The launcher library reads the address when it connects; this is the
    // tool's own process, before any thread of the library exists.
    if (!global.address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", global.address.c_str(), 1);

    Tool tool(global);
    for (size_t i = 0; i < commands.size(); ++i) {
        if (!subs[i]->parsed()) continue;
        try {
            return commands[i].run(tool);
        } catch (const Failed& e) {
            return tool.Report(e.failure());
        } catch (const std::exception& e) {
            // The library passes the launcher's own failures on as
            // exceptions; their text is the cause.
            Failure failure;
            failure.code = LAUNCHER_FAILED_ERROR;
            failure.message = e.what();
            return tool.Report(failure);
        }
    }
    return USAGE;
}
