// The emulator's settings by name: one table for the program's command line and for "set" on
// the control channel.
#pragma once

#include <string>

#include "PadSim.h"

namespace padsim {

// Sets one option from its name (the program's option without "--", e.g. "sample-rate") and
// its text. False with a reason for an unknown name or a bad value; o is then unchanged.
bool applyOption(Options& o, const std::string& name, const std::string& value, std::string* error);

// Options that only matter before the pad starts ("socket", "control").
bool isStartupOption(const std::string& name);

// Checks a complete set of options before start.
bool validateOptions(const Options& o, std::string* error);

// One line per option: "  --name VALUE   meaning (default)".
std::string optionsHelp();

}  // namespace padsim
