// CliOutput: the tool's own output, kept apart from what the device library prints.
//
// The library writes diagnostics to standard output. The tool moves them out of the way at start
// (to /dev/null, or to standard error with --verbose) and keeps the original standard output for
// its results, so that `inkwise-cli info` prints only the information.
#pragma once

#include <cstdio>

class CliOutput {
public:
    // Call once, before the first library call. False when the descriptors cannot be set up.
    static bool Init(bool verbose);
    // Results: the original standard output.
    static FILE* Out();
    // Messages and progress: standard error.
    static FILE* Err() { return stderr; }

private:
    static FILE* s_out;
};
