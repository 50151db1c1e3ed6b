// Service start-up, memory and idle wake-ups: the real KDInkwise program from exec to accepting
// connections on 127.0.0.1:12351, its resident memory idle and during capture, and how often its
// threads wake while nothing happens, each beside a bare program that loads the same shared
// libraries and only listens (inkwise_bench_bare_service), in the same run.
//
//   inkwise_bench_service_start --service build/bin/KDInkwise --bare build/bin/inkwise_bench_bare_service
//       --stand-in build/lib/libhidapi-padsim.so [--runs 7] [--warmup 1] [--memory-runs 3] [--idle-s 20]
//
// Start-up (median of the runs, each program started and ended in turn):
//   bare          exec to accepting: loading and relocating the libraries, one listen()
//   with pad      KDInkwise with the pad emulator attached: Qt, logs, the first library call (which
//                 finds and opens the pad), the server thread's listener
//   no pad        KDInkwise with no pad to find
//   first reply   with pad, exec to the reply of a page's first "GetDeviceStatus"
// Accepting is probed by a TCP connect every 0.5 ms (the kernel accepts once listen() returned).
// Memory (VmRSS, median of the memory runs): the bare program idle; the service idle 1 s after it
// listens; the service's peak while a page captures the emulator's signature at 1000 samples/s in
// image mode and in raw mode (sampled every 20 ms); idle again once the page has left.
// Idle wake-ups: with the pad attached and no page, the context switches (voluntary and
// involuntary) of all the program's threads (/proc/PID/task/*/status) over --idle-s seconds,
// taken 2 s after it listens, a second. Every one is a wake-up a laptop pays for all day.
// Uses port 12351 and the fixed /tmp directories of the service: scripts/bench runs it in
// namespaces of its own.
#include "BenchPage.h"
#include "BenchStats.h"
#include "MiniWsClient.h"
#include "ServiceProcess.h"

#include "PadSim.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace inkbench;

namespace {

struct Options {
    std::string service;
    std::string bare;
    std::string standIn;
    int runs = 7;
    int warmup = 1;
    int memoryRuns = 3;
    int idleSeconds = 20;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--service")
            o->service = v;
        else if (a == "--bare")
            o->bare = v;
        else if (a == "--stand-in")
            o->standIn = v;
        else if (a == "--runs")
            o->runs = std::max(1, std::atoi(v));
        else if (a == "--warmup")
            o->warmup = std::max(0, std::atoi(v));
        else if (a == "--memory-runs")
            o->memoryRuns = std::max(1, std::atoi(v));
        else if (a == "--idle-s")
            o->idleSeconds = std::max(1, std::atoi(v));
        else
            return false;
    }
    return argc % 2 == 1 && !o->service.empty() && !o->bare.empty() && !o->standIn.empty();
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Bench {
public:
    explicit Bench(const Options& o) : m_o(o) {}

    int Run() {
        if (PortAccepting(kServicePort)) {
            fprintf(stderr,
                    "port %d is in use: another service runs (scripts/bench runs this in namespaces of its own)\n",
                    kServicePort);
            return 1;
        }
        char dir[] = "/tmp/inkwise-bench-start-XXXXXX";
        if (mkdtemp(dir) == nullptr) return 1;
        m_workDir = dir;
        padsim::Options po;
        po.socketPath = padsim::PadSim::makeSocketPath("start");
        po.uevents = false;
        po.autoSign = false;
        po.captureStartDelayMs = 0;
        po.sampleRate = 1000;
        po.log = [](const std::string&) {};
        m_padSocket = po.socketPath;
        m_pad = std::make_unique<padsim::PadSim>(po);
        std::string error;
        if (!m_pad->start(&error)) {
            fprintf(stderr, "pad emulator: %s\n", error.c_str());
            return 1;
        }
        const bool ok = StartUp() && Memory() && IdleWakeUps();
        m_pad->stop();
        if (std::system(("rm -rf '" + m_workDir + "'").c_str()) != 0) {
        }
        return ok ? 0 : 1;
    }

private:
    // Exec to accepting of one program run (and, when firstReply is given, to the reply of a
    // page's first request); the program is ended before returning. False when it never listened.
    bool StartOnce(const std::string& program, bool withPad, double* acceptingMs, double* firstReplyMs) {
        ServiceProcess p;
        if (!p.Start(program, m_workDir, withPad ? m_padSocket : "", program == m_o.bare ? "" : m_o.standIn))
            return false;
        const int64_t accepting = p.WaitAccepting(kServicePort, 30000);
        if (accepting < 0) {
            fprintf(stderr, "%s did not listen (output in %s)\n", program.c_str(), p.OutputPath().c_str());
            return false;
        }
        *acceptingMs = Ms(accepting - p.StartNs());
        if (firstReplyMs) {
            BenchPage page;
            std::string error;
            if (!page.Open(kServicePort, &error) || !page.Send("{\"func\":\"GetDeviceStatus\"}") ||
                !page.WaitFor("\"GetDeviceStatus\"", 10000)) {
                fprintf(stderr, "no reply to the first request: %s\n", error.c_str());
                return false;
            }
            *firstReplyMs = Ms(NowNs() - p.StartNs());
        }
        p.Stop();
        return true;
    }

    bool StartUp() {
        std::vector<double> bare, withPad, noPad, reply;
        printf("start to accepting on 127.0.0.1:%d, ms (median of %d runs after %d warm-up)\n", kServicePort, m_o.runs,
               m_o.warmup);
        for (int run = 0; run < m_o.warmup + m_o.runs; ++run) {
            double b = 0, w = 0, n = 0, r = 0;
            if (!StartOnce(m_o.bare, false, &b, nullptr) || !StartOnce(m_o.service, true, &w, &r) ||
                !StartOnce(m_o.service, false, &n, nullptr))
                return false;
            if (run < m_o.warmup) continue;
            bare.push_back(b);
            withPad.push_back(w);
            noPad.push_back(n);
            reply.push_back(r);
        }
        printf("  bare program (same libraries)   %8.1f\n", Median(bare));
        printf("  KDInkwise with the pad          %8.1f   (p90 %.1f)\n", Median(withPad), Percentile(withPad, 90));
        printf("  KDInkwise without a pad         %8.1f\n", Median(noPad));
        printf("  KDInkwise to the first reply    %8.1f\n", Median(reply));
        PrintRow("start.listening", Median(withPad), "ms", Median(bare), "bare program, same libraries");
        PrintRow("start.listening_nopad", Median(noPad), "ms", Median(bare), "bare program, same libraries");
        PrintRow("start.first_reply", Median(reply), "ms", Median(bare), "bare program, same libraries");
        return true;
    }

    // Peak VmRSS of p while the pad writes its signature in the given capture mode.
    bool CapturePeak(ServiceProcess& p, BenchPage& page, bool image, long* peakKiB) {
        const std::string start =
            std::string("{\"func\":\"SetCmdToDevice\",\"flag\":1,\"point_type\":") + (image ? "1" : "0") + "}";
        if (!page.Send(start) || !page.WaitFor("\"SetCmdToDevice\"", 10000)) return false;
        const int written = m_pad->snapshot().signaturesWritten;
        m_pad->sign();
        long peak = p.ResidentKiB();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pad->snapshot().signaturesWritten == written) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            peak = std::max(peak, p.ResidentKiB());
            page.Take();
            SleepMs(20);
        }
        for (int i = 0; i < 10; ++i) {  // the last messages on their way
            peak = std::max(peak, p.ResidentKiB());
            SleepMs(20);
        }
        page.Take();
        *peakKiB = peak;
        return true;
    }

    bool Memory() {
        std::vector<double> bareIdle, idle, image, raw, after;
        for (int run = 0; run < m_o.memoryRuns; ++run) {
            {
                ServiceProcess b;
                if (!b.Start(m_o.bare, m_workDir, "", "") || b.WaitAccepting(kServicePort, 30000) < 0) return false;
                SleepMs(500);
                bareIdle.push_back(b.ResidentKiB() / 1024.0);
            }
            ServiceProcess p;
            if (!p.Start(m_o.service, m_workDir, m_padSocket, m_o.standIn) || p.WaitAccepting(kServicePort, 30000) < 0)
                return false;
            SleepMs(1000);
            idle.push_back(p.ResidentKiB() / 1024.0);
            long imagePeak = 0, rawPeak = 0;
            {
                BenchPage page;
                std::string error;
                if (!page.Open(kServicePort, &error) || !page.Send("{\"func\":\"GetDeviceInfo\"}") ||
                    !page.WaitFor("\"GetDeviceInfo\"", 10000)) {
                    fprintf(stderr, "page: %s\n", error.c_str());
                    return false;
                }
                if (!CapturePeak(p, page, true, &imagePeak) || !CapturePeak(p, page, false, &rawPeak)) {
                    fprintf(stderr, "capture did not finish (output in %s)\n", p.OutputPath().c_str());
                    return false;
                }
                page.Send("{\"func\":\"SetCmdToDevice\",\"flag\":4}");
                page.WaitFor("\"SetCmdToDevice\"", 10000);
            }
            SleepMs(1000);
            image.push_back(imagePeak / 1024.0);
            raw.push_back(rawPeak / 1024.0);
            after.push_back(p.ResidentKiB() / 1024.0);
        }
        printf("resident memory, MiB (median of %d runs)\n", m_o.memoryRuns);
        printf("  bare program (same libraries)   %8.1f\n", Median(bareIdle));
        printf("  KDInkwise idle                  %8.1f\n", Median(idle));
        printf("  KDInkwise capturing, image      %8.1f   (peak, 1000 samples/s)\n", Median(image));
        printf("  KDInkwise capturing, raw        %8.1f   (peak, 1000 samples/s)\n", Median(raw));
        printf("  KDInkwise idle after capture    %8.1f\n", Median(after));
        PrintRow("memory.idle", Median(idle), "MiB", Median(bareIdle), "bare program, same libraries");
        PrintRow("memory.capture_image", Median(image), "MiB", Median(bareIdle), "bare program, same libraries");
        PrintRow("memory.capture_raw", Median(raw), "MiB", Median(bareIdle), "bare program, same libraries");
        PrintRow("memory.after_capture", Median(after), "MiB", Median(bareIdle), "bare program, same libraries");
        return true;
    }

    // Context switches of every thread of pid so far, by thread name ("name": switches).
    static std::map<std::string, long> ContextSwitches(pid_t pid) {
        std::map<std::string, long> byName;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) return byName;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(tasks + "/" + e->d_name + "/status");
            std::string line, name;
            long switches = 0;
            while (std::getline(status, line)) {
                if (line.compare(0, 5, "Name:") == 0) name = line.substr(line.find_first_not_of(" \t", 5));
                if (line.find("ctxt_switches:") != std::string::npos)
                    switches += std::atol(line.c_str() + line.find(':') + 1);
            }
            byName[name] += switches;
        }
        closedir(dir);
        return byName;
    }

    // Wake-ups a second of program while it idles (after settleMs), and the threads that woke.
    bool IdleRate(const std::string& program, bool withPad, int settleMs, double* perSecond, std::string* who) {
        ServiceProcess p;
        if (!p.Start(program, m_workDir, withPad ? m_padSocket : "", program == m_o.bare ? "" : m_o.standIn) ||
            p.WaitAccepting(kServicePort, 30000) < 0)
            return false;
        SleepMs(settleMs);
        const std::map<std::string, long> before = ContextSwitches(p.Pid());
        const auto t0 = std::chrono::steady_clock::now();
        SleepMs(m_o.idleSeconds * 1000);
        const std::map<std::string, long> after = ContextSwitches(p.Pid());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long total = 0;
        who->clear();
        for (const auto& [name, n] : after) {
            auto it = before.find(name);
            const long woke = n - (it != before.end() ? it->second : 0);
            total += woke;
            if (woke > 0) *who += " " + name + ":" + std::to_string(woke);
        }
        *perSecond = static_cast<double>(total) / s;
        return p.Running();
    }

    bool IdleWakeUps() {
        double service = 0, bare = 0;
        std::string serviceWho, bareWho;
        if (!IdleRate(m_o.service, true, 2000, &service, &serviceWho) ||
            !IdleRate(m_o.bare, false, 2000, &bare, &bareWho))
            return false;
        printf("wake-ups a second while idle (pad attached, no page; %d s)\n", m_o.idleSeconds);
        printf("  bare program (same libraries)   %8.2f  %s\n", bare, bareWho.c_str());
        printf("  KDInkwise                       %8.2f  %s\n", service, serviceWho.c_str());
        PrintRow("idle.wakeups", service, "/s", bare, "bare program, same libraries");
        return true;
    }

    const Options& m_o;
    std::unique_ptr<padsim::PadSim> m_pad;
    std::string m_padSocket;
    std::string m_workDir;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s --service KDInkwise --bare inkwise_bench_bare_service --stand-in libhidapi-padsim.so "
                "[--runs N] [--warmup N] [--memory-runs N] [--idle-s S]\n",
                argv[0]);
        return 2;
    }
    Bench bench(o);
    return bench.Run();
}
