// Receive-path benchmark: the link's handling of received reports (queue push, CRC check,
// reassembly, delivery) against a bare loop that only copies each report and computes its CRC,
// both over the same in-memory reports and in the same run.
//
//   inkwise_bench_recv [rounds]
//
// Three measurements per workload:
//   bare      copy 1025 bytes + CRC-16/USB over the report's length: the floor any receiver pays
//   inline    FrameQueue::push, front, KDDatagramHID::HandleReport (checks, reassembly, delivery
//             to a KDHidUser callback), pop: the consumer's work on one thread
//   threads   the real read and consumer threads of an open link; this file's hid_* functions
//             stand in for hidapi and hand out the in-memory reports as fast as they are read,
//             keeping at most kInFlight reports read and not yet delivered (a pad cannot run
//             thousands of reports ahead of the host: its rate is bounded, and so is the
//             kernel's report buffer); the frame pool then never runs dry
// Goals: inline and threads at least half the bare rate, and at least 50 x 8000 reports/s (a
// high-speed interrupt endpoint's limit).
#include "FrameQueue.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDDatagramHID.h"
#include "KDHidUser.h"
#include "baselib.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace hidreport;
using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
    const char* name;
    size_t messageSize;  // bytes of each JSON message
    size_t messages;
};

// Reports as the pad sends them (1024 bytes each, stored in 1025-byte slots like read buffers).
struct Reports {
    std::vector<unsigned char> bytes;  // count * 1025
    size_t count = 0;
    size_t payload = 0;  // data bytes in all reports
    const unsigned char* at(size_t i) const { return &bytes[i * kWriteReportSize]; }
};

Reports Build(const Workload& w) {
    Reports r;
    const size_t perMessage = (w.messageSize + kDataSize - 1) / kDataSize;
    r.count = perMessage * w.messages;
    r.bytes.assign(r.count * kWriteReportSize, 0);
    std::string text(w.messageSize, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    unsigned char tmp[kWriteReportSize];
    size_t slot = 0;
    for (size_t m = 0; m < w.messages; ++m) {
        const unsigned short cmdId = static_cast<unsigned short>(m % 65535 + 1);
        for (size_t off = 0; off < text.size(); off += kDataSize) {
            const size_t n = std::min(kDataSize, text.size() - off);
            const unsigned short flag = off + n == text.size() ? kFlagLast : 0;
            HidTools::BuildReport(tmp, cmdId, flag, reinterpret_cast<const unsigned char*>(text.data()) + off,
                                  static_cast<unsigned short>(n), off);
            memcpy(&r.bytes[slot * kWriteReportSize], tmp + kReportIdSize, kReadReportSize);  // as read: no report id
            r.payload += n;
            ++slot;
        }
    }
    return r;
}

std::atomic<size_t> g_delivered{0};
std::atomic<size_t> g_deliveredBytes{0};
std::atomic<size_t> g_target{0};  // the consumer notifies when this many messages arrived
std::mutex g_doneMutex;
std::condition_variable g_done;

// Runs on the consumer thread (threaded measurement) or the benchmark's thread (inline).
void OnMessage(const unsigned char* data, int length) {
    g_deliveredBytes += static_cast<size_t>(length) + (data[0] == 0 ? 1 : 0);  // touch the data
    if (++g_delivered == g_target.load()) {
        std::lock_guard<std::mutex> lock(g_doneMutex);
        g_done.notify_all();
    }
}

double BareLoop(const Reports& r, unsigned* sink) {
    unsigned char frame[kWriteReportSize];
    unsigned acc = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < r.count; ++i) {
        memcpy(frame, r.at(i), kWriteReportSize);
        const unsigned short length = HidTools::GetLength(false, frame);
        HidTools::SetCheckSum(false, frame, 0, false);
        acc += HidTools::CRC16_USB(frame, length);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    *sink += acc;
    return s;
}

double InlinePath(const Reports& r, KDDatagramHID& link, size_t messages) {
    static FrameQueue queue;  // as the link's own
    FrameQueue* q = &queue;
    g_delivered = 0;
    g_target = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < r.count; ++i) {
        q->push(r.at(i));
        Frame* f = q->front();
        link.HandleReport(f->data);
        q->pop();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (g_delivered != messages)
        fprintf(stderr, "inline: %zu of %zu messages delivered\n", g_delivered.load(), messages);
    return s;
}

// ---- hidapi stand-in for the threaded measurement -----------------------------------------

constexpr size_t kInFlight = 512;
const Reports* g_source = nullptr;
size_t g_reportsPerMessage = 1;
std::atomic<size_t> g_next{0};
std::atomic<size_t> g_limit{0};

}  // namespace

struct hid_device_ {
    int unused;
};

extern "C" {
int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }
struct hid_device_info* hid_enumerate(unsigned short vid, unsigned short pid) {
    hid_device_info* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    info->vendor_id = vid;
    info->product_id = pid;
    info->serial_number = wcsdup(L"BENCH");
    return info;
}
void hid_free_enumeration(struct hid_device_info* d) {
    while (d != nullptr) {
        hid_device_info* next = d->next;
        free(d->serial_number);
        free(d);
        d = next;
    }
}
hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) { return new hid_device_{0}; }
hid_device* hid_open_path(const char*) { return nullptr; }
int hid_set_nonblocking(hid_device*, int) { return 0; }
// Runs on the link's read thread. The consumer's count is read again only when the reports in
// flight reach the bound: a read per report would move that count's cache line between the two
// cores each time, a cost of this stand-in that no pad's read has.
int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int) {
    static size_t s_allowed = 0;  // reports that may be read before the count is looked at again
    const size_t i = g_next.load(std::memory_order_relaxed);
    if (i == 0 || i >= s_allowed)
        s_allowed = g_delivered.load(std::memory_order_relaxed) * g_reportsPerMessage + kInFlight;
    if (g_source == nullptr || i >= g_limit.load(std::memory_order_acquire) || i >= s_allowed) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return 0;  // time-out
    }
    g_next.store(i + 1, std::memory_order_relaxed);
    memcpy(data, g_source->at(i), std::min(length, kReadReportSize));
    return static_cast<int>(kReadReportSize);
}
int hid_read(hid_device* d, unsigned char* data, size_t length) { return hid_read_timeout(d, data, length, -1); }
int hid_write(hid_device*, const unsigned char*, size_t length) { return static_cast<int>(length); }
const wchar_t* hid_error(hid_device*) { return L"bench"; }
void hid_close(hid_device* d) { delete d; }
}

namespace {

// The waiting thread sleeps on a condition variable: on two cores a spinning waiter would take
// a core from the link's two threads.
double ThreadedPath(const Reports& r, size_t messages) {
    g_delivered = 0;
    g_target = messages;
    g_reportsPerMessage = r.count / messages;
    g_source = &r;
    g_next = 0;
    const auto t0 = Clock::now();
    g_limit.store(r.count, std::memory_order_release);
    {
        std::unique_lock<std::mutex> lock(g_doneMutex);
        g_done.wait(lock, [&] { return g_delivered.load() >= messages; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    g_limit = 0;
    g_source = nullptr;
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Print(const char* what, const Reports& r, double seconds, double bare) {
    const double rate = r.count / seconds;
    printf("  %-8s %12.0f reports/s %9.1f MB/s   ratio to bare %.2f   x%.0f of 8000/s\n", what, rate,
           r.payload / seconds / 1e6, bare / seconds, rate / 8000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    char dir[] = "/tmp/inkwise-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    KDInitLogExx((std::string(dir) + "/log/").c_str(), true);
    HidTools::SetGlobalCmdIdFileForTest((std::string(dir) + "/HidGlobal.init").c_str());

    const Workload workloads[] = {
        {"10 KB messages (10 reports each)", 10 * 1012, 4000},
        {"200-byte messages (1 report each)", 200, 40000},
    };
    unsigned sink = 0;
    for (const Workload& w : workloads) {
        const Reports r = Build(w);
        std::vector<double> bare, inl, thr;
        {
            KDDatagramHID closed;  // not open: HandleReport driven on this thread
            KDHidUser user(&closed, &OnMessage, nullptr);
            closed.AddApp(&user);
            for (int i = 0; i < rounds; ++i) {
                bare.push_back(BareLoop(r, &sink));
                inl.push_back(InlinePath(r, closed, w.messages));
            }
        }
        {
            KDDatagramHID link;
            KDHidUser user(&link, &OnMessage, nullptr);
            link.AddApp(&user);
            const unsigned short vid = 0x206D, pid = 0x0003;
            unsigned short ov = 0, op = 0;
            if (!link.Init(&vid, &pid, 1, &ov, &op)) {
                fprintf(stderr, "link did not open\n");
                return 1;
            }
            for (int i = 0; i < rounds; ++i) thr.push_back(ThreadedPath(r, w.messages));
            link.Deinit();
        }
        const double b = Median(bare);
        printf("%s: %zu reports, %zu messages, median of %d rounds\n", w.name, r.count, w.messages, rounds);
        Print("bare", r, b, b);
        Print("inline", r, Median(inl), b);
        Print("threads", r, Median(thr), b);
    }
    const std::string cleanup = std::string("rm -rf '") + dir + "'";
    if (system(cleanup.c_str()) != 0) {
    }
    return sink == 42 ? 2 : 0;  // keeps the bare loop's result alive
}
