// OriginsCommand: `inkwise-cli origins`, the lists of sites that may use the signature pad.
#pragma once

#include <string>
#include <vector>

// Runs `origins list|allow ORIGIN|deny ORIGIN|forget ORIGIN [--system]` with the words after
// "origins". Per user by default; --system (root only) changes /etc/inkwise/origins.conf and
// rewrites the browsers' managed-policy files so that the system's allowed sites reach the
// service without the browser's local-network prompt. Returns the tool's exit status: 0 done,
// 2 usage (also an origin that is not one), 5 a file could not be read or written (also
// --system without root).
int RunOriginsCommand(const std::vector<std::string>& args);

// The usage lines of the command, for the tool's usage text.
extern const char* const kOriginsUsage;
