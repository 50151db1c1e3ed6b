// CliOutput: separates the tool's results from the library's diagnostics.
#include "CliOutput.h"

#include <fcntl.h>
#include <unistd.h>

FILE* CliOutput::s_out = nullptr;

bool CliOutput::Init(bool verbose) {
    // Anything already buffered for stdout is flushed first, so it goes to the original
    // destination before descriptor 1 is replaced.
    fflush(stdout);
    // Duplicates stdout to the lowest free descriptor from 3 up, marked close-on-exec.
    const int results = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (results < 0) return false;
    s_out = fdopen(results, "w");
    if (s_out == nullptr) {
        close(results);
        return false;
    }
    int target = verbose ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0) return false;
    const bool moved = dup2(target, STDOUT_FILENO) >= 0;
    // Only the /dev/null descriptor is closed; in verbose mode, standard error stays open.
    if (!verbose) close(target);
    return moved;
}

FILE* CliOutput::Out() { return s_out != nullptr ? s_out : stdout; }
