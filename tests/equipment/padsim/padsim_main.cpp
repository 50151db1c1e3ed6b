// inkwise-padsim: runs the pad emulator, or sends it one control command.
//
//   inkwise-padsim [--socket PATH] [options]
//   inkwise-padsim --uhid [/dev/uhid] --control PATH [options]
//   inkwise-padsim ctl [--control PATH | --socket PATH] COMMAND [ARGS...]
#include <limits.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PadControl.h"
#include "PadOptions.h"
#include "PadSim.h"
#include "PadSimSocket.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: inkwise-padsim [--socket PATH] [options]\n"
                 "       inkwise-padsim ctl [--control PATH | --socket PATH] COMMAND [ARGS...]\n"
                 "\n"
                 "Runs an emulated signature pad on a Unix socket. Programs built with hidapi reach it through\n"
                 "LD_PRELOAD=libhidapi-padsim.so and %s=PATH.\n"
                 "\n"
                 "options:\n%s"
                 "  --no-auto-sign                same as --auto-sign 0\n"
                 "  --no-uevent                   same as --uevents 0\n"
                 "  --uhid                        alone: same as --uhid /dev/uhid\n"
                 "  --verbose                     alone: same as --verbose 1\n"
                 "  --log FILE                    append the log to FILE instead of standard error\n"
                 "\n"
                 "control commands (inkwise-padsim ctl ...):\n%s",
                 padsim::kSocketEnv, padsim::optionsHelp().c_str(), padsim::controlHelp().c_str());
}

std::string envSocket() {
    const char* p = std::getenv(padsim::kSocketEnv);
    return p ? p : "";
}

// Options are read only from argv[2] on, and only as --control or --socket pairs. The first other
// word starts the command. For example, `ctl --socket /tmp/s ping` leaves i at 4 and args as
// {"ping"}. A trailing --control with no value ends the loop and becomes the command word.
int runCtl(int argc, char** argv) {
    std::string control, socket = envSocket();
    int i = 2;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--control" || a == "--socket") && i + 1 < argc) {
            (a == "--control" ? control : socket) = argv[++i];
        } else {
            break;
        }
    }
    // An explicit --control wins over a derived path, whatever the option order.
    if (control.empty() && !socket.empty()) control = padsim::defaultControlPath(socket);
    // This check guarantees args is non-empty, which the args[0] test below relies on.
    if (control.empty() || i >= argc) {
        usage(stderr);
        return 2;
    }
    std::vector<std::string> args(argv + i, argv + argc);
    // The emulator runs elsewhere: hand it an absolute path.
    if (args[0] == "send-file" && args.size() > 1) {
        char resolved[PATH_MAX];
        // If realpath fails, the path is sent as given.
        if (realpath(args[1].c_str(), resolved)) args[1] = resolved;
    }
    std::string reply;
    padsim::ControlResult r = padsim::controlRequest(control, args, &reply);
    if (!reply.empty() && reply.back() != '\n') reply.push_back('\n');
    // Replies go to stdout only on kControlOk.
    std::fputs(reply.c_str(), r == padsim::kControlOk ? stdout : stderr);
    // The exit status is the ControlResult value itself.
    return r;
}

// Flags are parsed in argv order, and a later value overrides an earlier one. The stop signals are
// blocked, the pad is started, and the thread then waits for a stop signal.
int runPad(int argc, char** argv) {
    padsim::Options options;
    options.socketPath = envSocket();
    std::string logFile;
    bool controlGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string err;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--no-auto-sign") {
            options.autoSign = false;
        } else if (a == "--no-uevent") {
            options.uevents = false;
        } else if (a == "--verbose" &&
                   (i + 1 >= argc || (std::strcmp(argv[i + 1], "0") != 0 && std::strcmp(argv[i + 1], "1") != 0))) {
            // `--verbose 0` and `--verbose 1` fall through to the generic branch, which hands the
            // value to applyOption. Any other following word leaves it as a separate argument.
            options.verbose = true;
        } else if (a == "--uhid" && (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)) {
            // A following word that does not start with "--" is taken as the device path by the
            // generic branch.
            options.uhidPath = "/dev/uhid";
        } else if (a == "--log" && i + 1 < argc) {
            logFile = argv[++i];
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            std::string name = a.substr(2);
            if (!padsim::applyOption(options, name, argv[++i], &err)) {
                std::fprintf(stderr, "inkwise-padsim: %s\n", err.c_str());
                return 2;
            }
            controlGiven = controlGiven || name == "control";
        } else {
            std::fprintf(stderr, "inkwise-padsim: unexpected '%s' (--help lists the options)\n", a.c_str());
            return 2;
        }
    }
    // An empty socket path is accepted only with --uhid and an explicit --control.
    if (options.socketPath.empty() && (options.uhidPath.empty() || !controlGiven)) {
        std::fprintf(stderr, "inkwise-padsim: give --socket PATH or set %s%s\n", padsim::kSocketEnv,
                     options.uhidPath.empty() ? "" : " (with --uhid: or give --control PATH)");
        return 2;
    }
    if (!controlGiven) options.controlPath = padsim::defaultControlPath(options.socketPath);

    if (!logFile.empty()) {
        // The stream and mutex are held by shared_ptr so that copies of the logging lambda keep
        // them alive. std::endl flushes each line.
        auto out = std::make_shared<std::ofstream>(logFile, std::ios::app);
        if (!*out) {
            std::fprintf(stderr, "inkwise-padsim: cannot open %s\n", logFile.c_str());
            return 2;
        }
        // The lock keeps lines written from different threads from interleaving.
        auto lock = std::make_shared<std::mutex>();
        options.log = [out, lock](const std::string& line) {
            std::lock_guard<std::mutex> guard(*lock);
            *out << line << std::endl;
        };
    }

    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // The threads PadSim starts inherit this mask, so the stop signals reach only the sigwait
    // below and never end the process on their own.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    padsim::PadSim pad(options);
    std::string err;
    if (!pad.start(&err)) {
        std::fprintf(stderr, "inkwise-padsim: %s\n", err.c_str());
        return 1;
    }
    if (options.uhidPath.empty())
        std::printf("inkwise-padsim: listening on %s, control on %s\n", options.socketPath.c_str(),
                    options.controlPath.c_str());
    else
        std::printf("inkwise-padsim: a kernel HID device through %s, control on %s\n", options.uhidPath.c_str(),
                    options.controlPath.c_str());
    // The flush makes the ready line visible when stdout is a pipe, before the process blocks.
    std::fflush(stdout);
    int sig = 0;
    // Any of the three signals ends the wait; which one arrived is not used.
    sigwait(&stopSignals, &sig);
    pad.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "ctl" is recognised only as the first argument.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return runCtl(argc, argv);
    return runPad(argc, argv);
}
