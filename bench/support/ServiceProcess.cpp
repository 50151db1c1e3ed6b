// ServiceProcess: fork/exec of the program, connect probes and /proc readings.
#include "ServiceProcess.h"
#include "ChildProcess.h"
#include "MiniWsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace inkbench {

// Each probe opens one connection to the loopback address and closes it at once, accepted or not;
// a socket that cannot be made counts as not accepting.
bool PortAccepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool ServiceProcess::Start(const std::string& program, const std::string& workDir, const std::string& padSocket,
                           const std::string& standIn, const std::vector<std::string>& args) {
    // The counter numbers the output files across every Start in this process, so a second run in
    // the same workDir writes service-2.out instead of overwriting service-1.out.
    static int runs = 0;
    m_output = workDir + "/service-" + std::to_string(++runs) + ".out";
    childproc::SpawnOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workDir = workDir;
    o.outPath = m_output;
    o.preload = standIn;
    o.padSocket = padSocket;
    o.asanPreloadOk = false;
    // Taken before the spawn, so WaitAccepting's result minus StartNs() includes the fork and exec
    // time.
    m_startNs = NowNs();
    return m_child.Start(o);
}

int64_t ServiceProcess::WaitAccepting(int port, int timeoutMs, int pollUs) {
    // timeoutMs is widened before the multiply: 3,000 ms gives 3,000,000,000 ns, which would
    // overflow a 32-bit int.
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (NowNs() < deadline) {
        if (PortAccepting(port)) return NowNs();
        // Tested after each failed probe, so a program that ends before accepting gives -1 at once
        // instead of after the whole timeout.
        if (!Running()) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    return -1;
}

long ServiceProcess::ResidentKiB() const { return childproc::StatusField(m_child.Pid(), "VmRSS:"); }
// VmHWM is the kernel's high-water mark of resident memory, so it keeps the peak after memory is
// given back.
long ServiceProcess::PeakResidentKiB() const { return childproc::StatusField(m_child.Pid(), "VmHWM:"); }

}  // namespace inkbench
