// Zip and unzip of folders through the system's zip and unzip programs.
#include "baselib.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs argv[0] found on PATH with the given arguments (no shell) and waits for it. Returns -1
// when it cannot be started, its exit status, or 128 + the signal that ended it.
int RunProgram(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
        KDLogI("%s could not be started", argv[0]);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status) & 0xFF;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A path the programs cannot take for an option: a relative path starting with "-" gets "./".
// zip accepts "--" only after the archive's name, and unzip's "-d" takes the next word as it is.
std::string NotAnOption(const char* path) { return path[0] == '-' ? std::string("./") + path : std::string(path); }

}  // namespace

extern "C" int KDZipFolder(const char* folder, const char* archive, int /*level*/) {
    if (folder == nullptr || archive == nullptr) return -1;
    // zip 3.0 takes "--" only after the archive's name ("can't use -- before archive name").
    const std::string zipPath = NotAnOption(archive);
    return RunProgram({"zip", "-r", "-q", zipPath.c_str(), "--", folder});
}

extern "C" int KDUnZipToFolder(const char* archive, const char* folder) {
    if (folder == nullptr || archive == nullptr) return -1;
    const std::string zipPath = NotAnOption(archive);
    const std::string target = NotAnOption(folder);
    return RunProgram({"unzip", "-o", "-q", zipPath.c_str(), "-d", target.c_str()});
}
