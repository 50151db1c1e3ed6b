// Pen-to-page latency: how long a pen sample takes from the pad to a WebSocket page, through the
// real KDInkwise program, beside the bare TCP round trip over 127.0.0.1 measured in the same run.
//
//   inkwise_bench_pen_to_page --service build/bin/KDInkwise --stand-in build/lib/libhidapi-padsim.so
//       [--rates 200,1000] [--modes raw,image,raw-live,image-live] [--runs 5] [--warmup 1] [--pages 1]
//       [--samples-per-message 1] [--pings 300] [--frame-ms 40]
//
// The pad emulator runs in this process; its log hook stamps every "TouchInfo" message as the pad
// sends it (CLOCK_MONOTONIC, just before the write to the link's socket). The program is started
// with the hidapi stand-in preloaded, so the stamps travel the whole way: emulator socket, the
// library's read and consumer threads, capture and rendering, the WebSocket thread, TCP, and a
// page (MiniWsClient, one reading thread per page) that stamps each message when its last byte
// is read. Page 0 holds the capture; further pages (--pages) are bystanders that stay connected
// and must receive none of its messages.
//
// Modes: raw and image start the capture as a page that asks for nothing more does: the service
// sends a page message when the pen lifts or when eleven samples are pending (raw "TouchInfo"
// batches and "SignImgInfo" images alike). raw-live asks for "batch" 1 (every sample its own
// message); image-live for "frameMs" (a picture per interval, --frame-ms). Two figures are taken
// per message:
//   latency   arrival of the message - the pad's send of the sample that completed it: the cost of
//             the path itself, which the goal is about
//   age       arrival - the pad's send, for every sample the message carries: what a user sees,
//             including the wait for the batch to fill (up to ten sample periods)
// The floor is the round trip of a 1 KiB message between this process and an echo process over
// TCP on 127.0.0.1, one every millisecond, measured before every run.
// image-live pictures hold however many samples the interval gathered, so for them only the
// pictures a second are taken. In every mode the service's CPU time while the pad writes is read
// from /proc (every thread's schedstat, nanoseconds) and given as percent of one core.
//
// Every (mode, rate) writes the emulator's signature warmup + runs times; each figure is the
// median over the measured runs of that run's p50 or p99. Uses port 12351 and the fixed /tmp
// directories of the service: scripts/bench runs it in namespaces of its own.
#include "BenchPage.h"
#include "BenchStats.h"
#include "LoopbackPing.h"
#include "MiniWsClient.h"
#include "ServiceProcess.h"

#include "PadSignature.h"
#include "PadSim.h"

#include <json/reader.h>
#include <json/value.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace inkbench;

namespace {

// The service flushes a page message at a lift or when more than this many samples are pending.
constexpr size_t kServiceBatch = 11;
// Signing area and pressure scale of the emulated pad (the emulator's defaults).
constexpr int kSignWidth = 800;
constexpr int kSignHeight = 480;
constexpr int kPressureLevel = 2048;

struct Options {
    std::string service;
    std::string standIn;
    std::vector<int> rates = {200, 1000};
    std::vector<std::string> modes = {"raw", "image"};
    int frameMs = 40;  // image-live: "frameMs"
    int runs = 5;
    int warmup = 1;
    int pages = 1;
    int samplesPerMessage = 1;
    int pings = 300;
    // File for every page message: mode rate run index latency-ms lift sent-ns arrived-ns
    // (CLOCK_MONOTONIC, to line up with a trace taken meanwhile).
    std::string dump;
};

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        ++i;
        if (a == "--service")
            o->service = v;
        else if (a == "--stand-in")
            o->standIn = v;
        else if (a == "--rates") {
            o->rates.clear();
            for (const auto& r : Split(v)) o->rates.push_back(std::atoi(r.c_str()));
        } else if (a == "--modes")
            o->modes = Split(v);
        else if (a == "--runs")
            o->runs = std::max(1, std::atoi(v));
        else if (a == "--warmup")
            o->warmup = std::max(0, std::atoi(v));
        else if (a == "--pages")
            o->pages = std::max(1, std::atoi(v));
        else if (a == "--samples-per-message")
            o->samplesPerMessage = std::max(1, std::atoi(v));
        else if (a == "--pings")
            o->pings = std::max(10, std::atoi(v));
        else if (a == "--dump")
            o->dump = v;
        else if (a == "--frame-ms")
            o->frameMs = std::atoi(v);
        else
            return false;
    }
    return !o->service.empty() && !o->standIn.empty();
}

// Send times of the pad's "TouchInfo" messages, in order. Written by the emulator's loop thread
// (through its log hook), read by the main thread between runs.
class PadStamps {
public:
    // Emulator loop thread: one log line of the pad.
    void OnLog(const std::string& line) {
        // "<time> padsim -> cmd=N {...}": a message of the pad as it goes out.
        const size_t sent = line.find(" padsim -> cmd=");
        if (sent == std::string::npos || line.find("\"func\":\"TouchInfo\"", sent) == std::string::npos) return;
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendNs.push_back(now);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sendNs.size();
    }
    std::vector<int64_t> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int64_t> out;
        out.swap(m_sendNs);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<int64_t> m_sendNs;  // guarded by m_mutex
};

// What one signature looks like at both ends, derived from the emulator's samples.
struct Expectation {
    std::vector<padsim::PenSample> samples;
    std::vector<size_t> groupOf;  // pad message that carries each sample
    size_t groups = 0;
    std::vector<size_t> flushAt;  // sample that completes each page message
};

Expectation Expect(int rate, int samplesPerMessage, size_t serviceBatch) {
    Expectation e;
    e.samples = padsim::makeSignature(kSignWidth, kSignHeight, kPressureLevel, rate);
    // The pad: groups of samplesPerMessage samples, cut short by a lift.
    size_t inGroup = 0;
    for (size_t i = 0; i < e.samples.size(); ++i) {
        e.groupOf.push_back(e.groups);
        ++inGroup;
        if (e.samples[i].pressure == 0 || inGroup == static_cast<size_t>(samplesPerMessage)) {
            ++e.groups;
            inGroup = 0;
        }
    }
    if (inGroup) ++e.groups;
    // The service: a message at a lift or at the eleventh pending sample.
    size_t pending = 0;
    for (size_t i = 0; i < e.samples.size(); ++i) {
        ++pending;
        if (e.samples[i].pressure == 0 || pending >= serviceBatch) {
            e.flushAt.push_back(i);
            pending = 0;
        }
    }
    return e;
}

// CPU time of every thread of pid so far, in nanoseconds: the first field of each thread's
// /proc/<pid>/task/<tid>/schedstat (the clock ticks of /proc/<pid>/stat are 10 ms, too coarse for
// a few tens of milliseconds of CPU in a signature).
int64_t CpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int64_t total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    closedir(d);
    return total;
}

struct RunFigures {
    double latP50 = 0, latP99 = 0, ageP50 = 0, ageP99 = 0, floorP50 = 0, floorP99 = 0;
    double cpuPercent = 0;
};

// Checks one run's page messages against the expectation and computes its figures.
// One page message as measured: the pad's send of the sample that completed it, and its arrival.
struct Timing {
    int64_t sentNs = 0;
    int64_t arrivedNs = 0;
    bool lift = false;
};

// timings (when not null) receives every message's timing, pages one after the other.
bool Evaluate(const Expectation& e, bool raw, const std::vector<int64_t>& padNs,
              const std::vector<std::vector<Arrival>>& pages, RunFigures* f, std::string* why,
              std::vector<Timing>* timings = nullptr) {
    if (padNs.size() != e.groups) {
        *why = "the pad sent " + std::to_string(padNs.size()) + " touch messages, expected " + std::to_string(e.groups);
        return false;
    }
    if (e.flushAt.empty()) {
        // Pictures per interval: as many as the service sent, each a picture.
        for (const auto& got : pages) {
            for (const Arrival& a : got) {
                if (a.text.find("\"SignImgInfo\"") == std::string::npos) {
                    *why = "a page message is not a picture";
                    return false;
                }
            }
            if (got.empty()) {
                *why = "no picture arrived";
                return false;
            }
        }
        return true;
    }
    std::vector<double> latency, age;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& got : pages) {
        if (got.size() != e.flushAt.size()) {
            *why = "a page received " + std::to_string(got.size()) + " messages, expected " +
                   std::to_string(e.flushAt.size());
            return false;
        }
        size_t first = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            const size_t last = e.flushAt[k];
            Json::Value v;
            std::string errors;
            const std::string& t = got[k].text;
            if (!reader->parse(t.data(), t.data() + t.size(), &v, &errors) || !v.isObject()) {
                *why = "a page message is not JSON";
                return false;
            }
            const std::string func = v["func"].asString();
            if (func != (raw ? "TouchInfo" : "SignImgInfo")) {
                *why = "unexpected page message \"" + func + "\"";
                return false;
            }
            if (raw && v["info"].size() != last - first + 1) {
                *why = "batch " + std::to_string(k) + " holds " + std::to_string(v["info"].size()) +
                       " samples, expected " + std::to_string(last - first + 1);
                return false;
            }
            latency.push_back(static_cast<double>(got[k].ns - padNs[e.groupOf[last]]) / 1e6);
            if (timings) timings->push_back({padNs[e.groupOf[last]], got[k].ns, e.samples[last].pressure == 0});
            for (size_t s = first; s <= last; ++s)
                age.push_back(static_cast<double>(got[k].ns - padNs[e.groupOf[s]]) / 1e6);
            first = last + 1;
        }
    }
    f->latP50 = Percentile(latency, 50);
    f->latP99 = Percentile(latency, 99);
    f->ageP50 = Percentile(age, 50);
    f->ageP99 = Percentile(age, 99);
    return true;
}

// Drives the capture requests of page 0 and the emulator's signature for every run.
class Bench {
public:
    explicit Bench(const Options& o) : m_o(o) {}

    int Run() {
        if (!m_ping.Start()) {
            fprintf(stderr, "the loopback echo process did not start\n");
            return 1;
        }
        if (PortAccepting(kServicePort)) {
            fprintf(stderr,
                    "port %d is in use: another service runs (scripts/bench runs this in namespaces of its own)\n",
                    kServicePort);
            return 1;
        }
        if (!m_o.dump.empty() && (m_dump = fopen(m_o.dump.c_str(), "w")) == nullptr) {
            fprintf(stderr, "cannot write %s\n", m_o.dump.c_str());
            return 1;
        }
        char dir[] = "/tmp/inkwise-bench-latency-XXXXXX";
        if (mkdtemp(dir) == nullptr) return 1;
        m_workDir = dir;

        padsim::Options po;
        po.socketPath = padsim::PadSim::makeSocketPath("latency");
        po.uevents = false;
        po.autoSign = false;
        po.captureStartDelayMs = 0;
        po.samplesPerMessage = m_o.samplesPerMessage;
        po.log = [this](const std::string& line) { m_stamps.OnLog(line); };
        m_pad = std::make_unique<padsim::PadSim>(po);
        std::string error;
        if (!m_pad->start(&error)) {
            fprintf(stderr, "pad emulator: %s\n", error.c_str());
            return 1;
        }
        if (!m_service.Start(m_o.service, m_workDir, po.socketPath, m_o.standIn) ||
            m_service.WaitAccepting(kServicePort, 30000) < 0) {
            fprintf(stderr, "%s did not start listening (output in %s)\n", m_o.service.c_str(),
                    m_service.OutputPath().c_str());
            return 1;
        }
        for (int i = 0; i < m_o.pages; ++i) {
            m_pages.push_back(std::make_unique<BenchPage>());
            if (!m_pages.back()->Open(kServicePort, &error)) {
                fprintf(stderr, "page %d: %s\n", i, error.c_str());
                return 1;
            }
        }
        if (!Request("{\"func\":\"GetDeviceInfo\"}", "\"GetDeviceInfo\"")) return 1;

        printf(
            "pen-to-page: %d page(s), pad sends %d sample(s) per message, %d run(s) after %d warm-up, "
            "figures in ms (median over runs)\n",
            m_o.pages, m_o.samplesPerMessage, m_o.runs, m_o.warmup);
        printf("%-10s %6s | %8s %8s | %8s %8s | %8s %8s | %6s\n", "mode", "rate", "lat p50", "lat p99", "age p50",
               "age p99", "rtt p50", "rtt p99", "cpu %");
        int failures = 0;
        for (const auto& mode : m_o.modes)
            for (int rate : m_o.rates)
                if (!Measure(mode, rate)) ++failures;
        for (auto& p : m_pages) p->Stop();
        m_service.Stop();
        m_pad->stop();
        m_ping.Stop();
        if (m_dump) fclose(m_dump);
        if (std::system(("rm -rf '" + m_workDir + "'").c_str()) != 0) {
        }
        return failures ? 1 : 0;
    }

private:
    bool Request(const std::string& text, const std::string& replyFunc) {
        for (auto& p : m_pages) p->Take();
        if (!m_pages[0]->Send(text) || !m_pages[0]->WaitFor(replyFunc, 10000)) {
            fprintf(stderr, "no reply to %s (service output in %s)\n", text.c_str(), m_service.OutputPath().c_str());
            return false;
        }
        // Every page receives every reply.
        for (size_t i = 1; i < m_pages.size(); ++i) m_pages[i]->WaitFor(replyFunc, 10000);
        return true;
    }

    bool Measure(const std::string& mode, int rate) {
        const bool raw = mode == "raw" || mode == "raw-live";
        const bool frames = mode == "image-live";
        std::string error;
        if (!m_pad->set("sample-rate", std::to_string(rate), &error)) {
            fprintf(stderr, "sample-rate %d: %s\n", rate, error.c_str());
            return false;
        }
        m_pad->sync();
        std::string start = std::string("{\"func\":\"SetCmdToDevice\",\"flag\":1,\"point_type\":") + (raw ? "0" : "1");
        if (mode == "raw-live") start += ",\"batch\":1";
        if (frames) start += ",\"frameMs\":" + std::to_string(m_o.frameMs);
        start += "}";
        if (!Request(start, "\"SetCmdToDevice\"")) return false;
        Expectation e = Expect(rate, m_o.samplesPerMessage, mode == "raw-live" ? 1 : kServiceBatch);
        if (frames) e.flushAt.clear();  // the service's clock decides
        const int durationMs = e.samples.empty() ? 0 : e.samples.back().timeMs;

        std::vector<double> latP50, latP99, ageP50, ageP99, floorP50, floorP99, cpu, perSecond;
        for (int run = 0; run < m_o.warmup + m_o.runs; ++run) {
            RunFigures f;
            const std::vector<double> rtt = m_ping.Run(m_o.pings, 1024, 1000);
            if (rtt.empty()) {
                fprintf(stderr, "the loopback echo failed\n");
                return false;
            }
            f.floorP50 = Percentile(rtt, 50);
            f.floorP99 = Percentile(rtt, 99);
            m_stamps.Take();
            for (auto& p : m_pages) p->Take();
            const int64_t cpu0 = CpuNs(m_service.Pid());
            const int64_t t0 = NowNs();
            m_pad->sign();
            if (frames) {
                // The pad's last sample is a lift, whose picture ends the signature.
                const int64_t end = t0 + (static_cast<int64_t>(durationMs) + 15000) * 1000000;
                while (m_stamps.Count() < e.groups && NowNs() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            } else {
                m_pages[0]->WaitCount(e.flushAt.size(), durationMs + 15000);
            }
            const double seconds = static_cast<double>(NowNs() - t0) / 1e9;
            const int64_t cpu1 = CpuNs(m_service.Pid());
            f.cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / 1e9 / seconds;
            // Late extras would show up in the next run's count; give them a moment to arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<std::vector<Arrival>> got{m_pages[0]->Take()};
            for (size_t i = 1; i < m_pages.size(); ++i) {
                if (!m_pages[i]->Take().empty()) {
                    fprintf(stderr, "%s %d/s run %d: page %zu received the capture of page 0\n", mode.c_str(), rate,
                            run, i);
                    return false;
                }
            }
            std::string why;
            std::vector<Timing> each;
            if (!Evaluate(e, raw, m_stamps.Take(), got, &f, &why, &each)) {
                fprintf(stderr, "%s %d/s run %d: %s\n", mode.c_str(), rate, run, why.c_str());
                return false;
            }
            if (run < m_o.warmup) continue;
            if (durationMs > 0) perSecond.push_back(static_cast<double>(got[0].size()) * 1000.0 / durationMs);
            if (m_dump) {
                for (size_t k = 0; k < each.size(); ++k)
                    fprintf(m_dump, "%s %d %d %zu %.4f %d %lld %lld\n", mode.c_str(), rate, run, k,
                            static_cast<double>(each[k].arrivedNs - each[k].sentNs) / 1e6, each[k].lift ? 1 : 0,
                            static_cast<long long>(each[k].sentNs), static_cast<long long>(each[k].arrivedNs));
            }
            latP50.push_back(f.latP50);
            latP99.push_back(f.latP99);
            ageP50.push_back(f.ageP50);
            ageP99.push_back(f.ageP99);
            floorP50.push_back(f.floorP50);
            floorP99.push_back(f.floorP99);
            cpu.push_back(f.cpuPercent);
        }
        if (m_o.runs > 0 && !m_reportedShape.count(rate)) {
            m_reportedShape.insert(rate);
            fprintf(stderr, "  signature at %d/s: %zu samples over %d ms, %zu pad messages, %zu page messages\n", rate,
                    e.samples.size(), durationMs, e.groups, e.flushAt.size());
        }
        printf("%-10s %6d | %8.3f %8.3f | %8.3f %8.3f | %8.3f %8.3f | %6.2f\n", mode.c_str(), rate, Median(latP50),
               Median(latP99), Median(ageP50), Median(ageP99), Median(floorP50), Median(floorP99), Median(cpu));
        std::string id = "pen_to_page." + mode + "." + std::to_string(rate);
        if (m_o.pages > 1) id += ".pages" + std::to_string(m_o.pages);
        if (m_o.samplesPerMessage != 1) id += ".spm" + std::to_string(m_o.samplesPerMessage);
        if (!frames) {
            PrintRow(id + ".p50", Median(latP50), "ms", Median(floorP50), "loopback RTT p50");
            PrintRow(id + ".p99", Median(latP99), "ms", Median(floorP99), "loopback RTT p99");
            PrintRow(id + ".age_p50", Median(ageP50), "ms", Median(floorP50), "loopback RTT p50");
            PrintRow(id + ".age_p99", Median(ageP99), "ms", Median(floorP99), "loopback RTT p99");
        }
        PrintRow(id + ".messages_per_s", Median(perSecond), "/s");
        PrintRow(id + ".cpu", Median(cpu), "%");
        return true;
    }

    const Options& m_o;
    LoopbackPing m_ping;
    PadStamps m_stamps;
    std::unique_ptr<padsim::PadSim> m_pad;
    ServiceProcess m_service;
    std::vector<std::unique_ptr<BenchPage>> m_pages;
    std::string m_workDir;
    std::set<int> m_reportedShape;  // rates whose signature was described
    FILE* m_dump = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s --service KDInkwise --stand-in libhidapi-padsim.so [--rates 200,1000] "
                "[--modes raw,image] [--runs N] [--warmup N] [--pages N] [--samples-per-message N] [--pings N]\n",
                argv[0]);
        return 2;
    }
    Bench bench(o);
    return bench.Run();
}
