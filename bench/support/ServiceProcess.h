// ServiceProcess: one run of a service program (KDInkwise, or the bare stand-in of the start-up
// benchmark) as a child process, with the pad emulator's hidapi stand-in preloaded and Qt's
// offscreen platform, and the probes the benchmarks take of it.
#pragma once

#include "ChildProcess.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace inkbench {

// Port the service listens on.
constexpr int kServicePort = 12351;

class ServiceProcess {
public:
    // Starts program (no arguments) in workDir. padSocket names the emulator's socket, or is empty
    // for no pad; standIn is the absolute path of libhidapi-padsim.so, or empty for none. Standard
    // output and error go to files in workDir. Returns false when fork fails. StartNs() is the
    // CLOCK_MONOTONIC time taken just before the child is spawned.
    bool Start(const std::string& program, const std::string& workDir, const std::string& padSocket,
               const std::string& standIn, const std::vector<std::string>& args = {});
    int64_t StartNs() const { return m_startNs; }
    pid_t Pid() const { return m_child.Pid(); }

    // Polls a TCP connect to 127.0.0.1:port every pollUs until it is accepted; the CLOCK_MONOTONIC
    // time of the first accepted connect, or -1 after timeoutMs or once the program has ended.
    int64_t WaitAccepting(int port, int timeoutMs, int pollUs = 500);
    // Resident and peak resident memory in KiB (VmRSS, VmHWM), -1 when unreadable.
    long ResidentKiB() const;
    long PeakResidentKiB() const;
    // Ends the program (SIGTERM, SIGKILL after 5 s) and reaps it. Idempotent.
    void Stop() { m_child.Stop(); }
    // False once the program has ended (it is reaped then).
    bool Running() { return m_child.Running(); }
    const std::string& OutputPath() const { return m_output; }

private:
    childproc::Child m_child;  // ended with this object
    int64_t m_startNs = 0;
    std::string m_output;
};

// True when something accepts a TCP connection on 127.0.0.1:port right now.
bool PortAccepting(int port);

}  // namespace inkbench
