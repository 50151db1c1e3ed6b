// Zip and unzip of folders through the system's zip and unzip programs.
#include "baselib.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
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

}  // namespace

extern "C" int KDZipFolder(const char* folder, const char* archive, int /*level*/) {
    if (folder == nullptr || archive == nullptr) return -1;
    // "--" ends the options, so a path starting with "-" is still a path.
    return RunProgram({"zip", "-r", "-q", "--", archive, folder});
}

extern "C" int KDUnZipToFolder(const char* archive, const char* folder) {
    if (folder == nullptr || archive == nullptr) return -1;
    return RunProgram({"unzip", "-o", "-q", archive, "-d", folder});
}
