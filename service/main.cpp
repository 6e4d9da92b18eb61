// SPDX-License-Identifier: MIT
// tarvik-service-manager: routes the events of the applications of one user
// on the session bus.
#include "BusService.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Parses the command line, sets up signal handling and an sd-event loop, then runs the bus service
// on that loop until a stop signal or a failure ends it. Signals are blocked before the loop
// watches them and before the service starts. The exit status is 0 for a normal stop, 1 for a
// failure at run time and 2 for a bad argument.
void Usage(FILE* out) {
    std::fputs(
        "Usage: tarvik-service-manager [--address ADDRESS] [--verbose]\n"
        "Keeps the directory of this user's messaging applications and answers\n"
        "their requests on the D-Bus session bus.\n"
        "Runs in the foreground; usually started by D-Bus activation.\n"
        "\n"
        "  --address ADDRESS  serve the bus at ADDRESS instead of the session bus\n"
        "  --verbose          log each registration and request on standard error\n"
        "  --help             show this text\n"
        "  --version          show the version\n",
        out);
}

// Runs as an ordinary loop callback, not in signal context. The 0 given here becomes the result of
// sd_event_loop in main.
int OnStopSignal(sd_event_source* source, const struct signalfd_siginfo*, void*) {
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string address;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tarvik-service-manager %s\n", TARVIK_VERSION);
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--address" && i + 1 < argc) {
            // Takes the next argument as the value. A final "--address" with nothing after it
            // fails the bounds test and ends up as an unknown argument.
            address = argv[++i];
        } else if (arg.compare(0, 10, "--address=") == 0) {
            // 10 is the length of "--address=", so the value is what follows the equals sign.
            address = arg.substr(10);
        } else {
            std::fprintf(stderr, "tarvik-service-manager: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }

    // Signals become events of the loop, so that the bus is closed cleanly.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // sd-event reads these signals through a signalfd, which needs them blocked. Threads started
    // later inherit the mask, so the signals do not kill the process through one of them.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // A vanished peer must not end the service.
    signal(SIGPIPE, SIG_IGN);

    sd_event* loop = nullptr;
    int r = sd_event_new(&loop);
    if (r < 0) {
        std::fprintf(stderr, "tarvik-service-manager: cannot create the event loop: %s\n",
                     std::strerror(-r));
        return 1;
    }
    // With no source pointer asked for, the loop owns the source and frees it with itself.
    sd_event_add_signal(loop, nullptr, SIGTERM, &OnStopSignal, nullptr);
    sd_event_add_signal(loop, nullptr, SIGINT, &OnStopSignal, nullptr);

    int status = 0;
    {
        // The inner block destroys the service before the loop it was started on is released.
        tarvik::service::BusService service(verbose);
        std::string error;
        if (service.Start(address, loop, error) < 0) {
            std::fprintf(stderr, "tarvik-service-manager: %s\n", error.c_str());
            status = 1;
        } else {
            r = sd_event_loop(loop);
            if (r < 0) {
                std::fprintf(stderr, "tarvik-service-manager: event loop failed: %s\n",
                             std::strerror(-r));
                status = 1;
            }
        }
    }
    sd_event_unref(loop);
    return status;
}
