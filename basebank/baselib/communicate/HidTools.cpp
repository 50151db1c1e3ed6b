// Report field codec, CRC-16/USB and the machine-wide command-id allocator.
#include "HidTools.h"

#include "FileLock.h"
#include "FixedPaths.h"
#include "HidReportFormat.h"
#include "Mutex.h"
#include "Owners.h"
#include "baselib.h"

#include <SimpleIni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace hidreport;

static_assert(Frame::kCapacity == kWriteReportSize, "a frame holds one report with its id");

namespace {

// kCrcTables[0] is the byte-at-a-time table of the reflected polynomial 0x8005 (0xA001).
// kCrcTables[k][b] is the CRC contribution of byte b followed by k zero bytes, which lets the
// loop below fold eight bytes per step with the same result as eight single-byte steps.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
        }
    }
    return t;
}
constexpr CrcTables kCrcTables = MakeCrcTables();

Mutex g_cmdIdMutex;  // serialises allocation between threads of this process
std::string g_cmdIdFile GUARDED_BY(g_cmdIdMutex) = FixedPaths::kCmdIdFile;
// The last id this process handed out, counted on in memory while the file cannot be used.
unsigned short g_lastCmdId GUARDED_BY(g_cmdIdMutex) = 0;
// The ids this process handed out in the current round (bit i: id i), and how many: no id comes
// twice, whatever the file says, until every id has been used once; then a new round begins.
std::bitset<65536> g_usedCmdIds GUARDED_BY(g_cmdIdMutex);
size_t g_usedCmdIdCount GUARDED_BY(g_cmdIdMutex) = 0;
// The problem with the file last written to the log ("" while the file works). Each problem is
// logged once, when it starts.
std::string g_cmdIdProblem GUARDED_BY(g_cmdIdMutex);
// After a lock wait that timed out, requests until then do not wait for the lock again (they take
// it only if it is free at once).
std::chrono::steady_clock::time_point g_lockBackoffUntil GUARDED_BY(g_cmdIdMutex);

// How long a request waits for another process's lock on the file before it carries on...
constexpr std::chrono::milliseconds kCmdIdLockWait(1000);
constexpr std::chrono::milliseconds kCmdIdLockPoll(5);
// ...and how long, after such a wait, requests take the lock only when it is free at once.
constexpr std::chrono::seconds kCmdIdLockBackoff(30);
// The file holds a few lines; a larger one is not read (another user may make it any size).
constexpr off_t kMaxCmdIdFileBytes = 4096;

// Reads the file from its start into *out, at most limit bytes: false when it holds more. A read
// error ends the text where it happened (an unreadable file counts as empty).
bool ReadAll(int fd, std::string* out, size_t limit) {
    char buf[4096];
    if (lseek(fd, 0, SEEK_SET) < 0) return true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
        if (out->size() + static_cast<size_t>(n) > limit) return false;
        out->append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& text) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

unsigned short NextCmdId(unsigned long last) {
    const unsigned short next = static_cast<unsigned short>(static_cast<unsigned short>(last) + 1);
    return next == 0 ? 1 : next;
}

// The first id from candidate on that this process has not handed out in this round; notes it.
unsigned short TakeUnusedCmdId(unsigned short candidate) REQUIRES(g_cmdIdMutex) {
    if (g_usedCmdIdCount >= 65535) {
        g_usedCmdIds.reset();
        g_usedCmdIdCount = 0;
    }
    unsigned short id = candidate == 0 ? 1 : candidate;
    // Taken already (the file went back, or could not be written): on from this process's last id,
    // where the free ids usually begin.
    if (g_usedCmdIds.test(id)) id = NextCmdId(g_lastCmdId);
    while (g_usedCmdIds.test(id)) id = NextCmdId(id);
    g_usedCmdIds.set(id);
    ++g_usedCmdIdCount;
    g_lastCmdId = id;
    return id;
}

// Opens the shared file without following a link and without blocking on a FIFO; -1 with
// *problem set unless it is a regular file.
int OpenCmdIdFile(const std::string& path, std::string* problem) {
    ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd.valid()) {
        *problem = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = "not a regular file";
        return -1;
    }
    if (st.st_size > kMaxCmdIdFileBytes) {
        *problem = "larger than " + std::to_string(kMaxCmdIdFileBytes) + " bytes";
        return -1;
    }
    // Every user on the machine shares the file; only its owner can (and needs to) widen it.
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0666) fchmod(fd.get(), 0666);
    return fd.release();
}

// Logs problem once when it starts, and once when the file works again.
void NoteCmdIdProblem(const std::string& problem, unsigned short id) REQUIRES(g_cmdIdMutex) {
    if (problem == g_cmdIdProblem) return;
    if (problem.empty())
        KDLogI("command-id file %s usable again", g_cmdIdFile.c_str());
    else
        KDLogI("command-id file %s: %s: refused; counting command ids in memory (id %u)", g_cmdIdFile.c_str(),
               problem.c_str(), static_cast<unsigned>(id));
    g_cmdIdProblem = problem;
}

}  // namespace

void HidTools::SetData(bool hasReportId, unsigned char* buf, const unsigned char* src, unsigned short count,
                       bool withReportId) {
    unsigned char* area = buf + FieldPos(hasReportId, withReportId, kDataAreaOffset);
    memset(area, 0, kDataSize);
    if (count > kDataSize) count = kDataSize;
    if (src != nullptr && count > 0) memcpy(area, src, count);
}

void HidTools::GetData(bool hasReportId, const unsigned char* buf, unsigned char* dst, unsigned short count) {
    if (count > kDataSize) count = kDataSize;
    memcpy(dst, buf + FieldPos(hasReportId, false, kDataAreaOffset), count);
}

void HidTools::BuildReport(unsigned char* report, unsigned short cmdId, unsigned short flag, const unsigned char* data,
                           unsigned short n, unsigned long offset) {
    SetReportId(report, 0);
    SetCmdId(false, report, cmdId, true);
    SetFlag(false, report, flag, true);
    SetLength(false, report, static_cast<unsigned short>(kHeaderSize + n), true);
    SetCheckSum(false, report, 0, true);
    SetOffset(false, report, offset, true);
    SetData(false, report, data, n, true);
    const unsigned short crc = CRC16_USB(report + kReportIdSize, static_cast<int>(kHeaderSize + n));
    SetCheckSum(false, report, crc, true);
}

unsigned short HidTools::CRC16_USB(const unsigned char* bytes, int count) {
    uint16_t crc = 0xFFFF;
    int i = 0;
    // Eight bytes per step (the receive path checks every report of every message).
    for (; i + 8 <= count; i += 8) {
        const unsigned char* p = bytes + i;
        const unsigned b0 = p[0] ^ (crc & 0xFF);
        const unsigned b1 = p[1] ^ (crc >> 8);
        crc = static_cast<uint16_t>(kCrcTables[7][b0] ^ kCrcTables[6][b1] ^ kCrcTables[5][p[2]] ^ kCrcTables[4][p[3]] ^
                                    kCrcTables[3][p[4]] ^ kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^
                                    kCrcTables[0][p[7]]);
    }
    for (; i < count; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTables[0][(crc ^ bytes[i]) & 0xFF]);
    }
    return static_cast<unsigned short>(~crc);
}

void HidTools::SetGlobalCmdIdFileForTest(const char* path) {
    MutexLock lock(g_cmdIdMutex);
    g_cmdIdFile = path;
    // A fresh start: the ids handed out so far, the back-off and the logged problem are forgotten.
    g_usedCmdIds.reset();
    g_usedCmdIdCount = 0;
    g_lastCmdId = 0;
    g_lockBackoffUntil = {};
    g_cmdIdProblem.clear();
}

unsigned short HidTools::GetGlobalCmdId() {
    MutexLock lock(g_cmdIdMutex);
    // The file is shared by every library user on the machine: an exclusive flock around the
    // read-increment-write keeps ids unique across processes too. Whatever stands at its path,
    // however large it is and however long another process holds the lock, a request gets an id
    // within about a second (at once while the lock wait backs off): counted on from this
    // process's last one when the file cannot be used.
    std::string problem;
    FileLock file(ScopedFd(OpenCmdIdFile(g_cmdIdFile, &problem)));
    if (file.valid()) {
        const auto now = std::chrono::steady_clock::now();
        const bool backingOff = now < g_lockBackoffUntil;
        if (!file.LockWithin(backingOff ? std::chrono::milliseconds(0) : kCmdIdLockWait, kCmdIdLockPoll)) {
            problem = "locked by another process for over 1 s; not waited for again for " +
                      std::to_string(kCmdIdLockBackoff.count()) + " s";
            if (!backingOff) g_lockBackoffUntil = now + kCmdIdLockBackoff;
        } else {
            g_lockBackoffUntil = {};
        }
    }
    std::string text;
    // Read under the lock: the size checked at open may have grown since.
    if (problem.empty() && !ReadAll(file.fd(), &text, static_cast<size_t>(kMaxCmdIdFileBytes)))
        problem = "larger than " + std::to_string(kMaxCmdIdFileBytes) + " bytes";
    if (!problem.empty()) {
        const unsigned short id = TakeUnusedCmdId(NextCmdId(g_lastCmdId));
        NoteCmdIdProblem(problem, id);
        return id;
    }

    CSimpleIniA ini;  // SimpleIni's A variant matches names without regard to case
    if (!text.empty()) ini.LoadData(text.data(), text.size());
    const char* stored = ini.GetValue("Protocal", "HIDCmdId", "");
    const unsigned short id = TakeUnusedCmdId(NextCmdId(strtoul(stored, nullptr, 10)));

    // Rewritten with the section and key in lower case.
    ini.Delete("Protocal", nullptr);
    ini.SetValue("protocal", "hidcmdid", std::to_string(id).c_str());
    std::string out;
    if (ini.Save(out) < 0 || !WriteAll(file.fd(), out)) {
        // The file keeps its old value; ids go on in memory from this one.
        problem = std::string("cannot be written: ") + std::strerror(errno);
    }
    NoteCmdIdProblem(problem, id);
    return id;
}
