// The program under load: its start and its work directory.
#include "SoakService.h"

#include <cstdlib>
#include <filesystem>

namespace soak {

std::string MakeWorkDir(const std::string& tag) {
    std::string pattern = "/tmp/inkwise-" + tag + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern;
}

void RemoveDir(const std::string& dir) {
    if (dir.rfind("/tmp/inkwise-", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

bool ServiceProcess::Start(const std::string& workDir, const std::string& padSocket) {
    m_output = workDir + "/KDInkwise.out";
    childproc::SpawnOptions o;
    // Another build's program and stand-in (a sanitizer build, say) may be put under the same load.
    const char* other = getenv("INKWISE_SOAK_SERVICE");
    const char* hidapi = getenv("INKWISE_SOAK_HIDAPI");
    o.argv = {other != nullptr ? other : INKWISE_SERVICE_PROGRAM};
    o.preload = hidapi != nullptr ? hidapi : INKWISE_PADSIM_HIDAPI;
    o.padSocket = padSocket;
    o.workDir = workDir;
    o.outPath = m_output;
    o.errPath = m_output + ".err";
    return m_child.Start(o);
}

}  // namespace soak
