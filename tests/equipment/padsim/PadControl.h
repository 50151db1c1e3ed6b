// The emulator's control channel: a second SOCK_SEQPACKET socket taking one command per
// connection. The request is one datagram, the command and its arguments separated by line
// feeds; the answer is one datagram, "ok" or "error", a line feed, and a readable text.
#pragma once

#include <string>
#include <vector>

namespace padsim {

constexpr const char* kControlSuffix = ".ctl";

// The control socket that goes with a pad socket: the same path plus ".ctl".
std::string defaultControlPath(const std::string& socketPath);

// The commands, one per line, for "help" and the program's usage text.
std::string controlHelp();

enum ControlResult { kControlOk = 0, kControlRefused = 1, kControlUnreachable = 2 };

// Sends one command to the control socket at path and waits up to timeoutMs for the answer.
// reply gets the answer's text, or why no answer came.
ControlResult controlRequest(const std::string& path, const std::vector<std::string>& args, std::string* reply,
                             int timeoutMs = 30000);

}  // namespace padsim
