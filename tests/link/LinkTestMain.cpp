// Test main for the link tests: command ids from a private file, console-only library log.
#include "HidTools.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

int ThreadCountSettlesAt(int expected, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    int n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = ThreadCount();
    }
    return n;
}

std::vector<std::string> ThreadNamesMissing(const std::vector<std::string>& names, int deadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        std::vector<std::string> seen;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string name;
                if (std::getline(comm, name)) seen.push_back(name);
            }
            closedir(dir);
        }
        std::vector<std::string> missing;
        for (const std::string& n : names)
            if (std::find(seen.begin(), seen.end(), n) == seen.end()) missing.push_back(n);
        if (missing.empty() || std::chrono::steady_clock::now() >= deadline) return missing;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
