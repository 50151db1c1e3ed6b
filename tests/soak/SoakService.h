// The real KDInkwise program for load and soak tests: started with the hidapi stand-in preloaded
// and Qt's offscreen platform, in a work directory of its own; its resident memory, descriptors
// and threads read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace soak {

// Polls condition every 5 ms until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
std::string ReadFile(const std::string& path);

// One run of the program. One test thread drives it.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the program in workDir, talking to the emulator at padSocket. Its standard output
    // and error go to files in workDir. INKWISE_SOAK_SERVICE and INKWISE_SOAK_HIDAPI name another
    // build's program and hidapi stand-in.
    bool Start(const std::string& workDir, const std::string& padSocket);
    // SIGTERM, then SIGKILL after 5 s; reaps it.
    void Stop();
    // False once the program has ended (reaped here).
    bool Running();
    std::string Output() const { return ReadFile(m_output); }
    std::string Errors() const { return ReadFile(m_output + ".err"); }

    // From /proc/<pid>: resident memory in KiB, open descriptors, threads; -1 when unreadable.
    long ResidentKiB() const;
    long OpenDescriptors() const;
    long Threads() const;

private:
    pid_t m_pid = -1;
    std::string m_output;
};

// A fresh directory below /tmp (removed by the caller with RemoveDir).
std::string MakeWorkDir(const std::string& tag);
void RemoveDir(const std::string& dir);

}  // namespace soak
