// The program under load: start, stop and /proc readings.
#include "SoakService.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace soak {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string MakeWorkDir(const std::string& tag) {
    std::string pattern = "/tmp/inkwise-" + tag + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern;
}

void RemoveDir(const std::string& dir) {
    if (dir.rfind("/tmp/inkwise-", 0) != 0) return;
    std::system(("rm -rf '" + dir + "'").c_str());
}

bool ServiceProcess::Start(const std::string& workDir, const std::string& padSocket) {
    m_output = workDir + "/KDInkwise.out";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
            entry.rfind("INKWISE_PADSIM_SOCKET=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    // Another build's program and stand-in (a sanitizer build, say) may be put under the same load.
    const char* hidapi = getenv("INKWISE_SOAK_HIDAPI");
    env.push_back(std::string("LD_PRELOAD=") + (hidapi != nullptr ? hidapi : INKWISE_PADSIM_HIDAPI));
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("INKWISE_PADSIM_SOCKET=" + padSocket);
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");

    const char* other = getenv("INKWISE_SOAK_SERVICE");
    std::string program = other != nullptr ? other : INKWISE_SERVICE_PROGRAM;
    char* argv[] = {&program[0], nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const int out = open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((m_output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) return false;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (chdir(workDir.c_str()) != 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out);
    close(err);
    if (pid < 0) return false;
    m_pid = pid;
    return true;
}

void ServiceProcess::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    const bool ended = WaitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, std::chrono::seconds(5));
    if (!ended) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

bool ServiceProcess::Running() {
    if (m_pid <= 0) return false;
    if (waitpid(m_pid, nullptr, WNOHANG) != m_pid) return true;
    m_pid = -1;
    return false;
}

long ServiceProcess::ResidentKiB() const {
    std::istringstream status(ReadFile("/proc/" + std::to_string(m_pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long ServiceProcess::Threads() const {
    std::istringstream status(ReadFile("/proc/" + std::to_string(m_pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

long ServiceProcess::OpenDescriptors() const {
    DIR* dir = opendir(("/proc/" + std::to_string(m_pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

}  // namespace soak
