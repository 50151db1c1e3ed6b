// File-transfer benchmark: a 64 MiB file each way through the link to the pad emulator (over the
// hidapi stand-in's SOCK_SEQPACKET socket), against a bare loop that pushes the same number of
// datagrams of the same size through a socket of the same kind, in the same run.
//
//   inkwise_bench_filetransfer [rounds] [MiB] [minimal]
//
// Measurements (the best of the rounds, MB = 10^6 bytes), each way:
//   bare       1025-byte (out) or 1024-byte (in) datagrams from one thread to a reader thread
//              that takes each one, over a SOCK_SEQPACKET pair
//   emulator   the whole transfer with the pad emulator: out, SendFile to the final status 0
//              (the file's digest, the announcement, the data reports written by the transfer
//              thread, the emulator's reassembly and digest check, its "file_result"); in, the
//              emulator's "file_info" to the success notice (the emulator reads the file and
//              takes its digest first; the link accepts, reads, checks and appends every report,
//              takes the digest, answers)
//   data       the data phase of the same transfer: first to last data report (out: until the
//              pad's answer; in: until the end notice)
//   minimal    the data phase against a minimal pad in this program that checks nothing and
//              answers at once: what the link's own threads achieve over the stand-in
// Goal: the data phase at least 0.7 of the bare loop each way. The digests cannot count against
// it: each is a pass over the whole file that the protocol puts before or after the data.
// Standard error shows the CPU time of every thread during each transfer (the emulator's loop
// thread, the link's read and consumer threads, the transfer thread): a thread whose CPU time is
// close to the wall time is the one that sets the pace.
#include "File.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDDatagramHID.h"
#include "KDHidUser.h"
#include "PadSim.h"
#include "baselib.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace hidreport;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ---- What the link reports ------------------------------------------------------------------

std::mutex g_mutex;
std::condition_variable g_cv;
int g_finalStatus = -1;       // guarded by g_mutex
int g_recvOutcome = -1;       // guarded by g_mutex
Clock::time_point g_first;    // guarded by g_mutex: first data report written / stored
Clock::time_point g_dataEnd;  // guarded by g_mutex: final status (out) / end notice (in)

void Mark(Clock::time_point* t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    *t = Clock::now();
}

long g_transferCpuMs = 0;  // guarded by g_mutex: CPU time of the last transfer thread

// CPU time of the calling thread in milliseconds.
long OwnCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Runs on the transfer thread.
void OnProgress(int status, long sent, long) {
    if (status == 100) {
        if (sent <= static_cast<long>(kDataSize)) Mark(&g_first);
        return;
    }
    const long cpu = OwnCpuMs();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_transferCpuMs = cpu;
    g_dataEnd = Clock::now();
    g_finalStatus = status;
    g_cv.notify_all();
}

// Runs on the link's consumer thread.
void OnFileData(const char*, const char*, bool, const char*, const char*, long, long received, int kind) {
    if (kind == 0 && received <= static_cast<long>(kDataSize)) Mark(&g_first);
    if (kind == 1) Mark(&g_dataEnd);
    if (kind != 2 && kind != 3) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recvOutcome = kind;
    g_cv.notify_all();
}

void OnMessage(const unsigned char*, int) {}

struct Timing {
    double whole = -1;  // seconds, -1 when the transfer failed
    double data = -1;
};

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_finalStatus = -1;
    g_recvOutcome = -1;
}

Timing WaitOutgoing(Clock::time_point t0) {
    std::unique_lock<std::mutex> lock(g_mutex);
    Timing t;
    if (!g_cv.wait_for(lock, std::chrono::seconds(300), [] { return g_finalStatus != -1; })) return t;
    if (g_finalStatus != 0) return t;
    t.whole = Seconds(t0, g_dataEnd);
    t.data = Seconds(g_first, g_dataEnd);
    return t;
}

Timing WaitIncoming(Clock::time_point t0) {
    std::unique_lock<std::mutex> lock(g_mutex);
    Timing t;
    if (!g_cv.wait_for(lock, std::chrono::seconds(300), [] { return g_recvOutcome != -1; })) return t;
    if (g_recvOutcome != 3) return t;
    t.whole = Seconds(t0, Clock::now());
    t.data = Seconds(g_first, g_dataEnd);
    return t;
}

// ---- CPU time per thread (diagnostics on standard error) ------------------------------------

std::map<int, long> ThreadTicks() {
    std::map<int, long> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        std::ifstream f("/proc/self/task/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(f, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = atol(field.c_str());
            if (i == 15) stime = atol(field.c_str());
        }
        out[tid] = utime + stime;
    }
    closedir(d);
    return out;
}

void PrintThreadCpu(const char* what, const std::map<int, long>& before, double seconds) {
    const long hz = sysconf(_SC_CLK_TCK);
    fprintf(stderr, "  %s (%.0f ms): cpu ms by thread:", what, seconds * 1000);
    for (const auto& t : ThreadTicks()) {
        auto it = before.find(t.first);
        const long used = t.second - (it == before.end() ? 0 : it->second);
        if (used > 0) fprintf(stderr, " %d:%ld", t.first, used * 1000 / hz);
    }
    fprintf(stderr, "\n");
}

// ---- The bare loop --------------------------------------------------------------------------

// count datagrams of size bytes from a writer to a reader thread over a SOCK_SEQPACKET pair.
double BareLoop(size_t count, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::vector<unsigned char> out(size, 0x5A);
    const auto t0 = Clock::now();
    std::thread reader([&] {
        std::vector<unsigned char> in(2048);
        for (size_t i = 0; i < count; ++i) {
            if (recv(sv[1], in.data(), in.size(), 0) <= 0) break;
        }
    });
    for (size_t i = 0; i < count; ++i) {
        if (send(sv[0], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
    }
    reader.join();
    const double s = Seconds(t0, Clock::now());
    close(sv[0]);
    close(sv[1]);
    return s;
}

// ---- A minimal pad ----------------------------------------------------------------------------

// Serves the stand-in's wire (hello, then reports) with only what a file transfer needs: it
// answers an announcement and the last data report at once and checks nothing.
class MinimalPad {
public:
    explicit MinimalPad(std::string path) : m_path(std::move(path)) {}
    ~MinimalPad() { Stop(); }

    bool Start() {
        m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
        unlink(m_path.c_str());
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0)
            return false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
        m_listen = -1;
        unlink(m_path.c_str());
    }
    // Sends reports (1024 bytes each, prebuilt) after announcing them and getting the answer.
    bool SendFile(const std::string& announcement, const std::vector<unsigned char>& reports, size_t count) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_accepted = false;
        }
        SendMessage(announcement);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_accepted; })) return false;
        }
        for (size_t i = 0; i < count; ++i) {
            if (send(m_conn, &reports[i * kReadReportSize], kReadReportSize, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kReadReportSize))
                return false;
        }
        return true;
    }

private:
    // Runs on the minimal pad's thread.
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::string hello =
                "{\"vendor_id\":8301,\"product_id\":3,\"serial_number\":\"BENCH\",\"manufacturer_string\":\"b\","
                "\"product_string\":\"b\"}";
            if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
                close(fd);
                continue;
            }
            m_conn = fd;
            Talk(fd);
            m_conn = -1;
            close(fd);
        }
    }
    void Talk(int fd) {
        // Blocking reads as in the bare loop; the time-out only lets Stop be seen.
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<unsigned char> buf(2048);
        while (!m_stop) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return;  // the enumeration's connection, or the host closed
            const unsigned char* r = buf.data() + kReportIdSize;
            const unsigned short flag = getBE16(r + kFlagOffset);
            const unsigned short length = getBE16(r + kLengthOffset);
            if (flag & kFlagFileData) {
                if (flag & kFlagLast) SendMessage("{\"func\":\"file_result\",\"ret\":\"0\",\"msg\":\"success\"}");
                continue;
            }
            const std::string text(reinterpret_cast<const char*>(r + kDataAreaOffset), length - kHeaderSize);
            if (text.find("\"file_info\"") != std::string::npos) {
                SendMessage("{\"func\":\"file_info_result\",\"ret\":\"0\",\"msg\":\"success\"}");
                continue;
            }
            if (text.find("\"file_info_result\"") != std::string::npos) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_accepted = true;
                m_cv.notify_all();
            }
        }
    }
    void SendMessage(const std::string& text) {
        unsigned char report[kWriteReportSize];
        HidTools::BuildReport(report, ++m_cmdId, kFlagFileLayer | kFlagLast,
                              reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<unsigned short>(text.size()), 0);
        if (send(m_conn, report + kReportIdSize, kReadReportSize, MSG_NOSIGNAL) < 0) {
            // The host is gone: the measurement fails by its time-out.
        }
    }

    std::string m_path;
    int m_listen = -1;
    std::atomic<int> m_conn{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned short> m_cmdId{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_accepted = false;  // guarded by m_mutex
};

// The file as the pad sends it: 1024-byte reports, one command id.
std::vector<unsigned char> BuildReports(const std::vector<char>& bytes, size_t count) {
    std::vector<unsigned char> out(count * kReadReportSize);
    unsigned char report[kWriteReportSize];
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * kDataSize;
        const size_t n = std::min(kDataSize, bytes.size() - off);
        const unsigned short flag = static_cast<unsigned short>(kFlagFileData | (i + 1 == count ? kFlagLast : 0));
        HidTools::BuildReport(report, 4242, flag, reinterpret_cast<const unsigned char*>(bytes.data()) + off,
                              static_cast<unsigned short>(n), off);
        memcpy(&out[i * kReadReportSize], report + kReportIdSize, kReadReportSize);
    }
    return out;
}

// ---- Runs ---------------------------------------------------------------------------------

bool OpenLink(KDDatagramHID& link) {
    const unsigned short vid = 0x206D, pid = 0x0003;
    unsigned short vidOut = 0, pidOut = 0;
    return link.Init(&vid, &pid, 1, &vidOut, &pidOut);
}

Timing Out(KDDatagramHID& link, const std::string& path) {
    Reset();
    const auto cpu = ThreadTicks();
    const auto t0 = Clock::now();
    if (!link.SendFile(0, path.c_str(), "bench-out.bin", false, 1, &OnProgress)) return Timing();
    const Timing t = WaitOutgoing(t0);
    PrintThreadCpu("out", cpu, t.whole);
    std::lock_guard<std::mutex> lock(g_mutex);
    fprintf(stderr, "  out: transfer thread cpu %ld ms\n", g_transferCpuMs);
    return t;
}

Timing InFromEmulator(padsim::PadSim& pad, const std::string& path, const std::string& type) {
    Reset();
    padsim::SendFileOptions f;
    f.path = path;
    f.name = "bench-in.bin";
    f.fileType = type;
    const auto cpu = ThreadTicks();
    const auto t0 = Clock::now();
    std::string error;
    if (!pad.sendFile(f, &error)) {
        fprintf(stderr, "pad sendFile: %s\n", error.c_str());
        return Timing();
    }
    const Timing t = WaitIncoming(t0);
    PrintThreadCpu("in", cpu, t.whole);
    return t;
}

Timing InFromMinimal(MinimalPad& pad, const std::string& announcement, const std::vector<unsigned char>& reports,
                     size_t count) {
    Reset();
    const auto cpu = ThreadTicks();
    const auto t0 = Clock::now();
    if (!pad.SendFile(announcement, reports, count)) return Timing();
    const Timing t = WaitIncoming(t0);
    PrintThreadCpu("in", cpu, t.whole);
    return t;
}

void Best(Timing* best, const Timing& t, const char* what, int round) {
    if (t.whole < 0) {
        fprintf(stderr, "round %d: %s failed\n", round, what);
        return;
    }
    if (best->whole < 0 || t.whole < best->whole) best->whole = t.whole;
    if (best->data < 0 || t.data < best->data) best->data = t.data;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const size_t mib = argc > 2 ? static_cast<size_t>(std::max(1, atoi(argv[2]))) : 64;
    const size_t size = mib * 1024 * 1024;
    const size_t reports = (size + kDataSize - 1) / kDataSize;

    char dir[] = "/tmp/inkwise-bench-ft-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string base(dir);
    HidTools::SetGlobalCmdIdFileForTest((base + "/HidGlobal.init").c_str());
    KDInitLogExx((base + "/log/").c_str(), true);

    const std::string file = base + "/payload.bin";
    std::vector<char> bytes(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string type = "bench" + std::to_string(getpid());
    const std::vector<unsigned char> padReports = BuildReports(bytes, reports);
    const std::string md5 = toolkit::File::FileDigest(file);
    const std::string announcement = "{\"func\":\"file_info\",\"file_name\":\"bench-min.bin\",\"file_size\":\"" +
                                     std::to_string(size) + "\",\"isDir\":\"0\",\"md5\":\"" + md5 +
                                     "\",\"file_type\":\"" + type + "\"}";

    Timing outEmu, inEmu, outMin, inMin;
    double outBare = 1e9, inBare = 1e9;
    KDDatagramHID link;
    KDHidUser user(&link, &OnMessage, &OnFileData);
    link.AddApp(&user);

    const bool emulator = argc <= 3 || std::string(argv[3]) != "minimal";  // "minimal": only the minimal pad

    // Against the emulator.
    padsim::Options o;
    o.socketPath = padsim::PadSim::makeSocketPath("bench-ft");
    o.uevents = false;
    o.maxFileSize = static_cast<int64_t>(size);
    o.log = [](const std::string&) {};
    if (emulator) {
        padsim::PadSim pad(o);
        std::string error;
        if (!pad.start(&error)) {
            fprintf(stderr, "pad: %s\n", error.c_str());
            return 2;
        }
        setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);
        if (!OpenLink(link)) {
            fprintf(stderr, "link: no emulator\n");
            return 2;
        }
        for (int r = 0; r < rounds; ++r) {
            outBare = std::min(outBare, BareLoop(reports, kWriteReportSize));
            Best(&outEmu, Out(link, file), "outgoing (emulator)", r);
            inBare = std::min(inBare, BareLoop(reports, kReadReportSize));
            Best(&inEmu, InFromEmulator(pad, file, type), "incoming (emulator)", r);
        }
        link.Deinit();
    }

    // Against the minimal pad.
    {
        if (!emulator) {
            for (int r = 0; r < rounds; ++r) {
                outBare = std::min(outBare, BareLoop(reports, kWriteReportSize));
                inBare = std::min(inBare, BareLoop(reports, kReadReportSize));
            }
        }
        const std::string path = padsim::PadSim::makeSocketPath("bench-min");
        MinimalPad minimal(path);
        if (!minimal.Start()) {
            fprintf(stderr, "minimal pad: cannot listen\n");
            return 2;
        }
        setenv("INKWISE_PADSIM_SOCKET", path.c_str(), 1);
        if (!OpenLink(link)) {
            fprintf(stderr, "link: no minimal pad\n");
            return 2;
        }
        for (int r = 0; r < rounds; ++r) {
            Best(&outMin, Out(link, file), "outgoing (minimal pad)", r);
            Best(&inMin, InFromMinimal(minimal, announcement, padReports, reports), "incoming (minimal pad)", r);
        }
        link.Deinit();
        minimal.Stop();
    }

    const std::string cleanup = "rm -rf '" + base + "' '/tmp/HidData/tempFiles/" + type + "'";
    if (system(cleanup.c_str()) != 0) {
        // Leftovers below /tmp are harmless.
    }

    const double mb = static_cast<double>(size) / 1e6;
    auto rate = [mb](double s) { return s > 0 ? mb / s : 0.0; };
    printf("file transfer, %zu MiB (%zu reports), best of %d rounds, MB/s (ratio to the bare loop)\n", mib, reports,
           rounds);
    printf("         bare    emulator: whole   data          minimal pad: data\n");
    printf("  out  %7.1f         %7.1f  %7.1f (%.2f)           %7.1f (%.2f)\n", rate(outBare), rate(outEmu.whole),
           rate(outEmu.data), outBare / outEmu.data, rate(outMin.data), outBare / outMin.data);
    printf("  in   %7.1f         %7.1f  %7.1f (%.2f)           %7.1f (%.2f)\n", rate(inBare), rate(inEmu.whole),
           rate(inEmu.data), inBare / inEmu.data, rate(inMin.data), inBare / inMin.data);
    return 0;
}
