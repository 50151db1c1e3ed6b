// Helpers for the file-transfer tests: recorders of the transfer callback and of received-file
// notices that tests wait on with deadlines, files of patterned bytes, md5sum as an outside
// oracle, and the exact texts the link answers with.
#pragma once

#include "LinkTestUtil.h"

#include <cstdint>
#include <string>
#include <vector>

namespace filetest {

// Values delivered on library threads, in arrival order (the link tests' recorder).
template <typename T>
using Log = linktest::Recorder<T>;

// One call of the transfer callback, with what IsSendingFile said during it.
struct Progress {
    int status;
    long sent;
    long total;
    bool sending;
    bool operator==(const Progress& o) const { return status == o.status && sent == o.sent && total == o.total; }
};

// One received-file notice.
struct Notice {
    std::string name, dir, md5, type;
    bool isDir;
    long size;
    long received;
    int kind;  // 0 receiving, 1 end, 2 failed, 3 success
};

// A scratch directory removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// size bytes that differ with seed and position.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool WriteFile(const std::string& path, const std::string& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
// File of size bytes written in pieces (for large files), pattern as Pattern(size, seed).
bool WritePatternFile(const std::string& path, size_t size, uint32_t seed);
long long FileSize(const std::string& path);  // -1 when missing
// Digest by the md5sum program: 32 lowercase hex digits, "" on failure.
std::string Md5sum(const std::string& path);
// Runs "rm -rf" on path (only below /tmp).
void RemoveTree(const std::string& path);
// Names in a directory, sorted ("" entries skipped); empty when missing.
std::vector<std::string> ListDir(const std::string& path);

// The link's answers to the pad's files, exactly as it writes them.
extern const char kInfoSuccess[];
extern const char kInfoOffsetError[];
extern const char kInfoCreateFailed[];
extern const char kResultSuccess[];
extern const char kResultFailed[];

}  // namespace filetest
