// Test main for the link tests: command ids from a private file, console-only library log.
#include "HidTools.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace linktest {

int ThreadCount() {
    // The kernel's own count ("Threads:" of /proc/self/status); listing /proc/self/task has been
    // seen to miss a live thread on some kernels.
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    }
    fclose(f);
    return n;
}

bool BroadcastUevent(const std::string& header) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    std::string msg = header;
    msg.push_back('\0');
    msg += "ACTION=" + header.substr(0, header.find('@'));
    msg.push_back('\0');
    msg += "SUBSYSTEM=hidraw";
    msg.push_back('\0');
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    dst.nl_groups = 1;
    const bool sent = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                      static_cast<ssize_t>(msg.size());
    close(fd);
    return sent;
}

}  // namespace linktest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    char dir[] = "/tmp/inkwise-linktest-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string base(dir);
    HidTools::SetGlobalCmdIdFileForTest((base + "/HidGlobal.init").c_str());
    KDInitLogExx((base + "/log/").c_str(), true);
    // ThreadSanitizer starts a helper thread at the first thread creation: let it happen before
    // any test takes a thread-count baseline.
    std::thread([] {}).join();
    const int rc = RUN_ALL_TESTS();
    const std::string cleanup = "rm -rf '" + base + "'";
    if (system(cleanup.c_str()) != 0) {
        // A leftover temporary directory is harmless.
    }
    return rc;
}
