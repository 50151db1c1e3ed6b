// OriginsCommand: `inkwise-cli origins`, the lists of sites that may use the signature pad.
#pragma once

#include <string>
#include <vector>

// Runs `origins list|allow ORIGIN|deny ORIGIN|forget ORIGIN [--system]`, `origins
// administrator-only yes|no --system` and `origins sync` with the words after "origins". Per user
// by default; --system (root only) changes the tool's own drop-in,
// /etc/inkwise/origins.d/50-inkwise-cli.conf (the shipped /etc/inkwise/origins.conf is never
// rewritten), then syncs: rewrites the browsers' managed-policy files from the system lists so
// that the sites they allow reach the service without the browser's local-network prompt.
// Returns the tool's exit status: 0 done, 2 usage (also an origin a list may not hold, with the
// reason), 5 a file could not be read or written (also --system or sync without root).
int RunOriginsCommand(const std::vector<std::string>& args);

// The usage lines of the command, for the tool's usage text.
extern const char* const kOriginsUsage;
