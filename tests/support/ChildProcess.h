// Programs of this project run as child processes by tests and benchmarks: the environment they
// get (the hidapi stand-in preloaded, Qt offscreen), fork/exec with their output in files, waiting
// for their end, and readings from /proc. Every function is called by the one thread that drives
// the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace childproc {

// Polls condition every 5 ms until it holds (true) or timeout passes (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

// What a child is started with. The environment is this process's, without the variables in
// `replaced` (and those set below), followed by `extra`.
struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0]: the program's path
    std::string workDir;            // empty: this process's directory
    std::string outPath;            // standard output (created or truncated)
    std::string errPath;            // standard error; empty: with the output
    std::string preload;            // LD_PRELOAD; empty: none
    std::string padSocket;          // INKWISE_PADSIM_SOCKET; empty: not set
    bool offscreen = true;          // QT_QPA_PLATFORM=offscreen
    // ASAN_OPTIONS: this process's, plus verify_asan_link_order=0, which a preloaded stand-in
    // ahead of the sanitizer's runtime needs.
    bool asanPreloadOk = true;
    std::string lsanSuppressions;  // LSAN_OPTIONS=suppressions=...; empty: this process's
    long maxDescriptors = 0;       // RLIMIT_NOFILE of the child (soft and hard); 0: this process's
    std::vector<std::string> replaced;
    std::vector<std::string> extra;  // NAME=value entries
};

// Forks and execs; the child's pid, or -1 when an output file cannot be opened or fork fails.
// An exec failure ends the child with 127 (126: its directory is missing).
pid_t Spawn(const SpawnOptions& options);

// Reaps pid if it has ended: true, with its exit code (128 + signal when killed) in *exitCode.
bool Reaped(pid_t pid, int* exitCode = nullptr);
// Waits up to timeout for pid to end; false (pid still running) on time-out.
bool WaitExit(pid_t pid, int* exitCode, std::chrono::milliseconds timeout);
// SIGTERM, then SIGKILL after grace; reaped either way.
void Terminate(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// One child, owned: ended when the object goes.
class Child {
public:
    Child() = default;
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Ends a child still running, then spawns; false when Spawn fails.
    bool Start(const SpawnOptions& options);
    // False once the child has ended (reaped here).
    bool Running();
    // Waits up to timeout for the child to end by itself; its exit code in *exitCode.
    bool WaitExit(int* exitCode, std::chrono::milliseconds timeout);
    // Terminate(); nothing when no child runs.
    void Stop();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A number field of /proc/<pid>/status ("VmRSS:", "VmHWM:", "Threads:"), -1 when unreadable.
long StatusField(pid_t pid, const char* field);
// Entries of /proc/<pid>/fd, -1 when unreadable.
long OpenDescriptors(pid_t pid);

}  // namespace childproc
