// The real KDInkwise program for load and soak tests: started with the hidapi stand-in preloaded
// and Qt's offscreen platform, in a work directory of its own; its resident memory, descriptors
// and threads read from /proc.
#pragma once

#include "ChildProcess.h"

#include <string>

namespace soak {

using childproc::ReadFile;
using childproc::WaitUntil;

// One run of the program. One test thread drives it.
class ServiceProcess {
public:
    // Starts the program in workDir, talking to the emulator at padSocket. Its standard output
    // and error go to files in workDir. INKWISE_SOAK_SERVICE and INKWISE_SOAK_HIDAPI name another
    // build's program and hidapi stand-in.
    bool Start(const std::string& workDir, const std::string& padSocket);
    // SIGTERM, then SIGKILL after 5 s; reaps it.
    void Stop() { m_child.Stop(); }
    // False once the program has ended (reaped here).
    bool Running() { return m_child.Running(); }
    std::string Output() const { return ReadFile(m_output); }
    std::string Errors() const { return ReadFile(m_output + ".err"); }

    // From /proc/<pid>: resident memory in KiB, open descriptors, threads; -1 when unreadable.
    long ResidentKiB() const { return childproc::StatusField(m_child.Pid(), "VmRSS:"); }
    long OpenDescriptors() const { return childproc::OpenDescriptors(m_child.Pid()); }
    long Threads() const { return childproc::StatusField(m_child.Pid(), "Threads:"); }

private:
    childproc::Child m_child;
    std::string m_output;
};

// A fresh directory below /tmp (removed by the caller with RemoveDir).
std::string MakeWorkDir(const std::string& tag);
void RemoveDir(const std::string& dir);

}  // namespace soak
