// Report codec, CRC-16/USB and command-id allocation.
#include "FixedPaths.h"
#include "HidReportFormat.h"
#include "HidTools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Crc16Usb, PublishedCheckValue) {
    const unsigned char digits[] = "123456789";
    EXPECT_EQ(0xB4C8, HidTools::CRC16_USB(digits, 9));
}

// A report built the way every sender builds it, compared with bytes written from the layout table.
TEST(ReportCodec, BuildsTheDocumentedLayout) {
    std::vector<unsigned char> report(hidreport::kWriteReportSize, 0xEE);
    const unsigned char payload[] = {'h', 'e', 'l', 'l', 'o'};
    HidTools::SetReportId(report.data(), 0);
    HidTools::SetCmdId(false, report.data(), 0x1234, true);
    HidTools::SetFlag(false, report.data(), 0x0201, true);
    HidTools::SetLength(false, report.data(), 12 + 5, true);
    HidTools::SetCheckSum(false, report.data(), 0, true);
    HidTools::SetOffset(false, report.data(), 0x01020304UL, true);
    HidTools::SetData(false, report.data(), payload, 5, true);
    HidTools::SetCheckSum(false, report.data(), HidTools::CRC16_USB(report.data() + 1, 12 + 5), true);

    // CRC 0xF8E7 computed independently (bitwise reflected 0x8005) over the 17 covered bytes.
    const unsigned char expected[18] = {0x00, 0x12, 0x34, 0x02, 0x01, 0x00, 0x11, 0xF8, 0xE7,
                                        0x01, 0x02, 0x03, 0x04, 'h',  'e',  'l',  'l',  'o'};
    EXPECT_EQ(0, memcmp(expected, report.data(), sizeof expected));
    EXPECT_TRUE(std::all_of(report.begin() + 18, report.end(), [](unsigned char b) { return b == 0; }))
        << "data area must be cleared after the used bytes";

    // The same fields read back from the received form (no report id).
    const unsigned char* rx = report.data() + 1;
    EXPECT_EQ(0x1234, HidTools::GetCmdId(false, rx));
    EXPECT_EQ(0x0201, HidTools::GetFlag(false, rx));
    EXPECT_EQ(17, HidTools::GetLength(false, rx));
    EXPECT_EQ(0xF8E7, HidTools::GetCheckSum(false, rx));
    EXPECT_EQ(0x01020304UL, HidTools::GetOffset(false, rx));
    EXPECT_EQ(0x1234, HidTools::GetCmdId(true, report.data()));
    unsigned char out[5];
    HidTools::GetData(false, rx, out, 5);
    EXPECT_EQ(0, memcmp(payload, out, 5));

    // BuildReport, which the link and the file sender use, writes the same bytes over any garbage.
    std::vector<unsigned char> built(hidreport::kWriteReportSize, 0xEE);
    HidTools::BuildReport(built.data(), 0x1234, 0x0201, payload, 5, 0x01020304UL);
    EXPECT_EQ(report, built);
}

TEST(ReportCodec, OffsetKeepsLow32Bits) {
    unsigned char buf[hidreport::kWriteReportSize] = {0};
    HidTools::SetOffset(false, buf, 0x1FFFFFFFEUL, false);
    EXPECT_EQ(0xFFFFFFFEUL, HidTools::GetOffset(false, buf));
}

TEST(ReportCodec, CrcCoversExactlyLengthBytes) {
    unsigned char rx[hidreport::kReadReportSize] = {0};
    const unsigned char payload[100] = {1, 2, 3};
    HidTools::SetCmdId(false, rx, 7, false);
    HidTools::SetLength(false, rx, 12 + 100, false);
    HidTools::SetData(false, rx, payload, 100, false);
    const unsigned short crc = HidTools::CRC16_USB(rx, 112);
    for (int pos = 0; pos < 112; ++pos) {
        if (pos == 6 || pos == 7) continue;  // the checksum field itself
        rx[pos] ^= 0x01;
        EXPECT_NE(crc, HidTools::CRC16_USB(rx, 112)) << "covered byte " << pos;
        rx[pos] ^= 0x01;
    }
    rx[112] = 0xAB;
    rx[1023] = 0xCD;
    EXPECT_EQ(crc, HidTools::CRC16_USB(rx, 112)) << "bytes after length are not covered";
}

class CmdIdFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-cmdid-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/HidGlobal.init";
        HidTools::SetGlobalCmdIdFileForTest(path_.c_str());
    }
    void TearDown() override {
        HidTools::SetGlobalCmdIdFileForTest(FixedPaths::kCmdIdFile);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Store(const std::string& text) { std::ofstream(path_) << text; }
    std::string Read() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_, path_;
};

TEST_F(CmdIdFile, AllocationRules) {
    struct Case {
        const char* stored;  // nullptr: no file
        unsigned short next;
    } cases[] = {
        {nullptr, 1},
        {"[protocal]\nhidcmdid = 41\n", 42},
        {"[PROTOCAL]\nHIDCMDID = 7\n", 8},  // names matched without regard to case
        {"[Protocal]\nHIDCmdId = 65535\n", 1},
        {"[Protocal]\nHIDCmdId = 65536\n", 1},  // cut to 16 bits, then + 1
        {"[Protocal]\nHIDCmdId = 65538\n", 3},
        {"[Protocal]\nHIDCmdId = \n", 1},
        {"[Protocal]\nHIDCmdId = abc\n", 1},
        {"[Other]\nx = 5\n", 1},
    };
    for (const Case& c : cases) {
        HidTools::SetGlobalCmdIdFileForTest(path_.c_str());  // forgets the ids of the cases before
        unlink(path_.c_str());
        if (c.stored) Store(c.stored);
        EXPECT_EQ(c.next, HidTools::GetGlobalCmdId()) << (c.stored ? c.stored : "(no file)");
        const std::string text = Read();
        EXPECT_NE(std::string::npos, text.find("[protocal]")) << text;
        EXPECT_NE(std::string::npos, text.find("hidcmdid = " + std::to_string(c.next))) << text;
    }
}

TEST_F(CmdIdFile, KeepsOtherSections) {
    Store("[Other]\nx = 5\n[Protocal]\nHIDCmdId = 9\n");
    EXPECT_EQ(10, HidTools::GetGlobalCmdId());
    EXPECT_NE(std::string::npos, Read().find("x = 5"));
}

// Whatever stands at the path, and however long another process holds the lock, ids keep coming
// within about a second, counted in memory; nothing the path points at is touched.
TEST_F(CmdIdFile, UnusableFileStillGivesFreshIdsWithinASecond) {
    const std::string victim = dir_ + "/victim";
    const std::string victimText = "[protocal]\nhidcmdid = 100\nprecious\n";
    std::ofstream(victim) << victimText;
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"missing directory", [&] { HidTools::SetGlobalCmdIdFileForTest((dir_ + "/missing/x").c_str()); }},
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(path_.c_str(), 0666)); }},
        {"symbolic link", [&] { ASSERT_EQ(0, symlink(victim.c_str(), path_.c_str())); }},
        {"directory", [&] { ASSERT_EQ(0, mkdir(path_.c_str(), 0700)); }},
        // Sparse: no disk used, yet reading it whole would take gigabytes.
        {"1 GiB file",
         [&] {
             Store("[protocal]\nhidcmdid = 5\n");
             ASSERT_EQ(0, truncate(path_.c_str(), 1L << 30));
         }},
        {"4 GiB file",
         [&] {
             Store("");
             ASSERT_EQ(0, truncate(path_.c_str(), 4L << 30));
         }},
        {"4097 bytes", [&] { Store(std::string(4097, '\n')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HidTools::SetGlobalCmdIdFileForTest(path_.c_str());
        unlink(path_.c_str());
        rmdir(path_.c_str());
        c.plant();
        const auto start = std::chrono::steady_clock::now();
        const unsigned short first = HidTools::GetGlobalCmdId();
        const unsigned short second = HidTools::GetGlobalCmdId();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_NE(0, first);
        EXPECT_NE(0, second);
        EXPECT_NE(first, second);
    }
    unlink(path_.c_str());
    rmdir(path_.c_str());
    std::ifstream in(victim);
    EXPECT_EQ(victimText, std::string(std::istreambuf_iterator<char>(in), {}));
    unlink(victim.c_str());
}

TEST_F(CmdIdFile, LockHeldElsewhereIsWaitedForAboutASecond) {
    Store("[protocal]\nhidcmdid = 41\n");
    const int holder = open(path_.c_str(), O_RDWR);  // its own open file: its flock conflicts
    ASSERT_EQ(0, flock(holder, LOCK_EX));
    const auto start = std::chrono::steady_clock::now();
    const unsigned short id = HidTools::GetGlobalCmdId();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(0, id);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    // Still held: the next requests take the lock only if it is free at once, for a while.
    const auto again = std::chrono::steady_clock::now();
    const unsigned short next = HidTools::GetGlobalCmdId();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_NE(0, next);
    EXPECT_NE(id, next);
    close(holder);
    EXPECT_EQ(42, HidTools::GetGlobalCmdId()) << "the file counts again once the lock is free";
}

// Another process (or user) may set the file back, or leave it unwritable: this process hands out
// no id twice, and every id it hands out is in the file afterwards.
TEST_F(CmdIdFile, IdsNeverRepeatWithinTheProcess) {
    std::set<unsigned short> seen;
    for (int round = 0; round < 3; ++round) {
        Store("[protocal]\nhidcmdid = 41\n");
        const unsigned short id = HidTools::GetGlobalCmdId();
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " twice";
        EXPECT_NE(std::string::npos, Read().find("hidcmdid = " + std::to_string(id))) << Read();
    }
    EXPECT_EQ((std::set<unsigned short>{42, 43, 44}), seen);
    // Counted in memory across a stretch the file cannot be used, then the file again: its old
    // value does not bring back an id of that stretch.
    ASSERT_EQ(0, truncate(path_.c_str(), 1L << 30));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.insert(HidTools::GetGlobalCmdId()).second);
    Store("[protocal]\nhidcmdid = 44\n");
    EXPECT_TRUE(seen.insert(HidTools::GetGlobalCmdId()).second);
    // Every id once (counted in memory here, which is quick), then a new round.
    HidTools::SetGlobalCmdIdFileForTest((dir_ + "/missing/HidGlobal.init").c_str());
    std::vector<bool> used(65536);
    for (int i = 0; i < 65535; ++i) {
        const unsigned short id = HidTools::GetGlobalCmdId();
        ASSERT_NE(0, id);
        ASSERT_FALSE(used[id]) << "id " << id << " twice in one round";
        used[id] = true;
    }
    EXPECT_NE(0, HidTools::GetGlobalCmdId());
}

// Two processes with two threads each allocate at once: no id is handed out twice.
TEST_F(CmdIdFile, UniqueAcrossProcessesAndThreads) {
    constexpr int kPerWorker = 1000;
    const std::string out[2] = {dir_ + "/a.txt", dir_ + "/b.txt"};
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            std::vector<unsigned short> ids[2];
            std::thread workers[2];
            for (int t = 0; t < 2; ++t) {
                workers[t] = std::thread([&ids, t] {
                    for (int i = 0; i < kPerWorker; ++i) ids[t].push_back(HidTools::GetGlobalCmdId());
                });
            }
            for (auto& w : workers) w.join();
            FILE* f = fopen(out[p].c_str(), "w");
            for (auto& list : ids)
                for (unsigned short id : list) fprintf(f, "%u\n", id);
            fclose(f);
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<unsigned> seen;
    size_t total = 0;
    for (const std::string& file : out) {
        std::ifstream in(file);
        unsigned id;
        while (in >> id) {
            ++total;
            EXPECT_NE(0u, id);
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
        }
        unlink(file.c_str());
    }
    EXPECT_EQ(4u * kPerWorker, total);
}

}  // namespace

namespace {

// Bit-at-a-time CRC-16/USB, written from the definition: the reference for every length.
unsigned short BitwiseCrc16Usb(const unsigned char* bytes, int count) {
    unsigned crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<unsigned short>(~crc & 0xFFFF);
}

TEST(Crc16Usb, MatchesBitwiseDefinitionForEveryLengthAndAlignment) {
    std::vector<unsigned char> data(1100);
    unsigned seed = 12345;
    for (auto& b : data) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
    for (int offset = 0; offset < 8; ++offset) {
        for (int count = 0; count <= 1024; count += (count < 40 ? 1 : 37)) {
            ASSERT_EQ(BitwiseCrc16Usb(data.data() + offset, count), HidTools::CRC16_USB(data.data() + offset, count))
                << "offset " << offset << " count " << count;
        }
    }
}

}  // namespace
