// The command-id file: whatever text lies in it (another program's, a damaged one, an old layout),
// taking an id never fails, the id is 1 to 65535, and the file then holds it so that the next id
// follows it.
//
// Input: the file's whole content. Each input starts as a fresh process would: the ids an earlier
// input handed out are forgotten (a process never hands out an id twice, so an earlier input's ids
// would rightly be skipped).
#include "FuzzInput.h"
#include "HidTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string g_path;

bool WriteFile(const uint8_t* data, size_t size) {
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    // In memory when possible: on ext4 each rewrite of the file costs milliseconds (a truncated
    // file is flushed when closed), which would bound the search, not the code.
    static char dir[] = "/dev/shm/inkwise-fuzz-ini-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        memcpy(dir, "/tmp/inkwise-fuzz-ini-XXXXXX", sizeof "/tmp/inkwise-fuzz-ini-XXXXXX");
        if (mkdtemp(dir) == nullptr) abort();
    }
    g_path = std::string(dir) + "/HidGlobal.init";
    HidTools::SetGlobalCmdIdFileForTest(g_path.c_str());
    atexit([] {
        unlink(g_path.c_str());
        rmdir(dir);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HidTools::SetGlobalCmdIdFileForTest(g_path.c_str());
    FUZZ_CHECK(WriteFile(data, size));
    const unsigned short first = HidTools::GetGlobalCmdId();
    FUZZ_CHECK(first != 0);
    const unsigned short second = HidTools::GetGlobalCmdId();
    FUZZ_CHECK(second == (first == 65535 ? 1 : first + 1));
    return 0;
}
