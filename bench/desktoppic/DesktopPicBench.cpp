// "SetDesktopPic" end to end: the device library's SetDeskTopPic(path) to the pad's answer, through
// the hidapi stand-in to the pad emulator in this process, beside a bare transfer of the same
// message bytes through a socket of the same kind (SOCK_SEQPACKET, 1025-byte datagrams carrying
// 1012 bytes each) to a reader thread that answers with one datagram, in the same run.
//
//   inkwise_bench_desktop_pic [--sizes 2] [--runs 5] [--warmup 1]      sizes in MiB, comma-separated
//
// The picture is a BMP file of the given size with fixed contents. End to end covers reading the
// file, Base64, the styled JSON, cutting it into reports with their checksums, the writes, the
// pad's reassembly, Base64 decoding and format check, its answer and the library's wait for it
// (which polls every 10 ms). Each figure is the median of the runs.
// Uses /tmp/HidGlobal.init and the library's /tmp directories: scripts/bench runs it in
// namespaces of its own.
#include "BenchStats.h"
#include "InkwiseDevice.h"
#include "MiniWsClient.h"
#include "PadSim.h"

#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace inkbench;

namespace {

constexpr size_t kReportSize = 1025;  // report id + 1024 bytes, as the host writes them
constexpr size_t kReportData = 1012;  // data bytes in one report
constexpr size_t kAnswerSize = 1024;

struct Options {
    std::vector<double> sizesMiB = {2};
    int runs = 5;
    int warmup = 1;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--sizes") {
            o->sizesMiB.clear();
            std::stringstream in(v);
            std::string part;
            while (std::getline(in, part, ','))
                if (!part.empty()) o->sizesMiB.push_back(std::atof(part.c_str()));
        } else if (a == "--runs") {
            o->runs = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--warmup") {
            o->warmup = std::max(0, std::atoi(v.c_str()));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !o->sizesMiB.empty();
}

void PutLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A 24-bit BMP of about bytes bytes (rows of 1024 pixels), with a fixed gradient.
std::vector<unsigned char> MakeBmp(size_t bytes) {
    const uint32_t width = 1024, rowBytes = width * 3;
    const uint32_t height = static_cast<uint32_t>(std::max<size_t>(1, bytes / rowBytes));
    std::vector<unsigned char> bmp(54 + static_cast<size_t>(rowBytes) * height);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLE32(&bmp[2], static_cast<uint32_t>(bmp.size()));
    PutLE32(&bmp[10], 54);
    PutLE32(&bmp[14], 40);
    PutLE32(&bmp[18], width);
    PutLE32(&bmp[22], height);
    bmp[26] = 1;
    bmp[28] = 24;
    PutLE32(&bmp[34], rowBytes * height);
    for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = static_cast<unsigned char>((i * 7) ^ (i >> 11));
    return bmp;
}

// The request text as the library builds it for this picture.
std::string RequestText(const std::vector<unsigned char>& picture) {
    std::string base64(4 * ((picture.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]), picture.data(), static_cast<int>(picture.size()));
    Json::Value request;
    request["flag"] = "1";
    request["format"] = "4";
    request["func"] = "SetDesktopPic";
    request["imgbase64"] = base64;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Json::StyledWriter().write(request);
#pragma GCC diagnostic pop
}

// The bare transfer: text in 1025-byte datagrams of 1012 bytes each to a reader thread, which
// answers with one datagram once it has them all. Milliseconds to the answer.
double BareTransfer(const std::string& text) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    const size_t reports = (text.size() + kReportData - 1) / kReportData;
    // Reader thread: takes every datagram, then answers.
    std::thread reader([&] {
        std::vector<unsigned char> in(kReportSize);
        for (size_t i = 0; i < reports; ++i)
            if (recv(fds[1], in.data(), in.size(), 0) <= 0) return;
        std::vector<unsigned char> answer(kAnswerSize, 0);
        send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    const int64_t t0 = NowNs();
    std::vector<unsigned char> out(kReportSize, 0);
    for (size_t off = 0; off < text.size(); off += kReportData) {
        const size_t n = std::min(kReportData, text.size() - off);
        memcpy(&out[kReportSize - kReportData], text.data() + off, n);
        if (send(fds[0], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    std::vector<unsigned char> answer(kAnswerSize);
    const bool answered = recv(fds[0], answer.data(), answer.size(), 0) > 0;
    const double ms = static_cast<double>(NowNs() - t0) / 1e6;
    reader.join();
    close(fds[0]);
    close(fds[1]);
    return answered ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr, "usage: %s [--sizes MiB,MiB...] [--runs N] [--warmup N]\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/inkwise-bench-pic-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;

    padsim::Options po;
    po.socketPath = padsim::PadSim::makeSocketPath("desktoppic");
    po.uevents = false;
    po.autoSign = false;
    po.log = [](const std::string&) {};
    padsim::PadSim pad(po);
    std::string error;
    if (!pad.start(&error)) {
        fprintf(stderr, "pad emulator: %s\n", error.c_str());
        return 1;
    }
    setenv("INKWISE_PADSIM_SOCKET", po.socketPath.c_str(), 1);
    // The library writes lines to standard output (and the consumer thread still does while the pad
    // goes away): they go to a file, the figures to the original standard output.
    fflush(stdout);
    FILE* out = fdopen(dup(1), "w");
    if (out == nullptr || freopen((std::string(dir) + "/library.out").c_str(), "w", stdout) == nullptr) return 1;
    DEVICE_INFO info{};
    const int opened = GetDeviceInfo(&info);

    struct Row {
        double mib, ms, bareMs;
        size_t messageBytes;
    };
    std::vector<Row> rows;
    bool ok = opened == 0;
    for (double mib : o.sizesMiB) {
        if (!ok) break;
        const std::vector<unsigned char> picture = MakeBmp(static_cast<size_t>(mib * 1024 * 1024));
        const std::string path = std::string(dir) + "/picture.bmp";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        const std::string text = RequestText(picture);
        std::vector<double> link, bare;
        for (int run = 0; run < o.warmup + o.runs; ++run) {
            const int64_t t0 = NowNs();
            const int ret = SetDeskTopPic(path.c_str());
            const double ms = static_cast<double>(NowNs() - t0) / 1e6;
            const double bareMs = BareTransfer(text);
            if (ret != 0 || bareMs < 0) {
                error = "SetDeskTopPic returned " + std::to_string(ret);
                ok = false;
                break;
            }
            if (run < o.warmup) continue;
            link.push_back(ms);
            bare.push_back(bareMs);
        }
        if (!ok) break;
        const auto stored = pad.snapshot().picture;
        if (!stored || stored->data != picture) {
            error = "the pad did not store the picture";
            ok = false;
            break;
        }
        rows.push_back({mib, Median(link), Median(bare), text.size()});
    }
    pad.stop();
    if (std::system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) {
    }
    if (!ok) {
        fprintf(stderr, "SetDesktopPic: %s\n", opened != 0 ? "no pad (GetDeviceInfo failed)" : error.c_str());
        return 1;
    }
    fprintf(out, "SetDesktopPic end to end vs bare transfer of the same message, ms (median of %d runs)\n", o.runs);
    for (const Row& r : rows) {
        fprintf(out, "  %5.2f MiB picture, %8zu-byte message: link %8.1f ms (%6.1f MB/s)  bare %7.1f ms  ratio %.2f\n",
                r.mib, r.messageBytes, r.ms, static_cast<double>(r.messageBytes) / r.ms / 1e3, r.bareMs,
                r.bareMs / r.ms);
        char id[64];
        snprintf(id, sizeof id, "desktop_pic.%gMiB", r.mib);
        PrintRow(out, id, r.ms, "ms", r.bareMs, "bare transfer of the same bytes");
    }
    fclose(out);
    return 0;
}
