// Child processes: environment, fork/exec, reaping, /proc readings.
#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace childproc {

namespace {

using Clock = std::chrono::steady_clock;

// Compares the name together with its '=', so an entry such as LD_PRELOAD_X=... does not count as
// LD_PRELOAD.
bool NamedIn(const std::string& entry, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

std::vector<std::string> Environment(const SpawnOptions& o) {
    std::vector<std::string> names = o.replaced;
    names.insert(names.end(), {"LD_PRELOAD", "INKWISE_PADSIM_SOCKET"});
    if (o.offscreen) names.push_back("QT_QPA_PLATFORM");
    if (o.asanPreloadOk) names.push_back("ASAN_OPTIONS");
    if (!o.lsanSuppressions.empty()) names.push_back("LSAN_OPTIONS");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!NamedIn(*e, names)) env.push_back(*e);
    if (!o.preload.empty()) env.push_back("LD_PRELOAD=" + o.preload);
    if (!o.padSocket.empty()) env.push_back("INKWISE_PADSIM_SOCKET=" + o.padSocket);
    if (o.offscreen) env.push_back("QT_QPA_PLATFORM=offscreen");
    // Keeps the parent's ASAN_OPTIONS and appends verify_asan_link_order=0, so an ASan runtime
    // does not refuse to start when LD_PRELOAD puts a library ahead of it.
    if (o.asanPreloadOk) {
        const char* asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
    }
    if (!o.lsanSuppressions.empty()) env.push_back("LSAN_OPTIONS=suppressions=" + o.lsanSuppressions);
    env.insert(env.end(), o.extra.begin(), o.extra.end());
    return env;
}

// Shell convention: a normal exit gives its code, and a signal gives 128 plus its number, so
// SIGKILL gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Checks the condition at least once, even with a zero timeout, then polls every 5 ms until the
// deadline passes.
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

pid_t Spawn(const SpawnOptions& o) {
    if (o.argv.empty()) return -1;
    // The argument and environment arrays are built before fork, because the child may only make
    // async-signal-safe calls and must not allocate.
    std::vector<std::string> argvText = o.argv;
    std::vector<std::string> env = Environment(o);
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these files from leaking into the program; dup2 gives descriptors 1 and 2
    // their own copies without that flag.
    const int out = open(o.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = o.errPath.empty() ? -1 : open(o.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || (!o.errPath.empty() && err < 0)) {
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        return -1;
    }
    fflush(stdout);
    // A failed fork returns -1 here; the parent closes its files and passes that -1 on.
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) _exit(126);
        if (o.maxDescriptors > 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(o.maxDescriptors);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        dup2(out, 1);
        // Without errPath, standard error shares the output file.
        dup2(err >= 0 ? err : out, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    if (err >= 0) close(err);
    return pid;
}

// WNOHANG does not block: the result is false while the child still runs, and also when waitpid
// fails.
bool Reaped(pid_t pid, int* exitCode) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return false;
    if (exitCode != nullptr) *exitCode = ExitCode(status);
    return true;
}

bool WaitExit(pid_t pid, int* exitCode, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Reaped(pid, exitCode); }, timeout);
}

void Terminate(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // After the grace period, SIGKILL is followed by a blocking waitpid, so the child is always
    // reaped on return.
    if (WaitExit(pid, nullptr, grace)) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Stops and reaps any earlier child first, so one Child never holds two processes.
bool Child::Start(const SpawnOptions& options) {
    Stop();
    m_pid = Spawn(options);
    return m_pid > 0;
}

bool Child::Running() {
    if (m_pid <= 0) return false;
    // Once the child is reaped, m_pid is cleared so no later call waits on a pid the system may
    // reuse.
    if (!Reaped(m_pid)) return true;
    m_pid = -1;
    return false;
}

bool Child::WaitExit(int* exitCode, std::chrono::milliseconds timeout) {
    if (m_pid <= 0 || !childproc::WaitExit(m_pid, exitCode, timeout)) return false;
    m_pid = -1;
    return true;
}

void Child::Stop() {
    Terminate(m_pid);
    m_pid = -1;
}

long StatusField(pid_t pid, const char* field) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

long OpenDescriptors(pid_t pid) {
    if (pid <= 0) return -1;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace childproc
