// EvidenceCommand: `inkwise-cli evidence ...`, the signature records GetSignatureData returns.
#pragma once

class EvidenceCommand {
public:
    // Runs "evidence SUBCOMMAND ARGS" (args start after "evidence"); returns the exit status.
    static int Run(int argc, char** argv);

    // The usage lines main's usage text includes.
    static const char* const kUsage;
};
