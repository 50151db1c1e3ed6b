// DoctorCommand: `inkwise-cli doctor`, the checks an administrator or user runs when pages cannot
// reach the pad.
#pragma once

#include <cstdio>
#include <string>

// Checks the udev rule, this user's access to the pads' hidraw nodes, the port and who holds it,
// the directories the product uses and their modes, the origin lists and the administrator-only
// setting, the browsers' managed policy files and the
// last error in the service's log since its last start. Prints one line per check ("ok", "note"
// or "PROBLEM") and, for each problem, what to do.
class DoctorCommand {
public:
    // 0 when all is well, kExitProblems otherwise.
    static int Run(FILE* out);
    static constexpr int kExitProblems = 1;

private:
    explicit DoctorCommand(FILE* out) : m_out(out) {}
    void Ok(const std::string& text);
    void Note(const std::string& text);
    void Problem(const std::string& text, const std::string& fix);

    void CheckUdevRule();
    void CheckPads();
    void CheckPort();
    void CheckDirectories();
    void CheckPrivateDir(const std::string& label, const std::string& dir);
    void CheckSharedPaths();
    void CheckOriginLists();
    void CheckPolicyFiles();
    void CheckServiceLog();

    FILE* m_out;
    int m_problems = 0;
};
