// ServiceProcess: fork/exec of the program, connect probes and /proc readings.
#include "ServiceProcess.h"
#include "MiniWsClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace inkbench {

namespace {

bool HasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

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

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start(const std::string& program, const std::string& workDir, const std::string& padSocket,
                           const std::string& standIn, const std::vector<std::string>& args) {
    static int runs = 0;
    m_output = workDir + "/service-" + std::to_string(++runs) + ".out";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (HasPrefix(entry, "LD_PRELOAD=") || HasPrefix(entry, "QT_QPA_PLATFORM=") ||
            HasPrefix(entry, "INKWISE_PADSIM_SOCKET="))
            continue;
        env.push_back(entry);
    }
    if (!standIn.empty()) env.push_back("LD_PRELOAD=" + standIn);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (!padSocket.empty()) env.push_back("INKWISE_PADSIM_SOCKET=" + padSocket);

    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const int out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    std::fflush(stdout);
    m_startNs = NowNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (::chdir(workDir.c_str()) != 0) _exit(126);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out);
    if (pid < 0) return false;
    m_pid = pid;
    return true;
}

int64_t ServiceProcess::WaitAccepting(int port, int timeoutMs, int pollUs) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (NowNs() < deadline) {
        if (PortAccepting(port)) return NowNs();
        if (!Running()) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    return -1;
}

long ServiceProcess::StatusField(const char* field) const {
    if (m_pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

long ServiceProcess::ResidentKiB() const { return StatusField("VmRSS:"); }
long ServiceProcess::PeakResidentKiB() const { return StatusField("VmHWM:"); }

bool ServiceProcess::Running() {
    if (m_pid <= 0) return false;
    if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return true;
    m_pid = -1;
    return false;
}

void ServiceProcess::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

}  // namespace inkbench
