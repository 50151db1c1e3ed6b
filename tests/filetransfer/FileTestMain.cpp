// Test main for the file-transfer tests (command ids from a private file, console-only library
// log) and the helpers of FileTestUtil.h.
#include "FileTestUtil.h"

#include "HidTools.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace filetest {

// Spacing, key order and wording are part of each text, so any edit changes what a test comparing
// against the link's answer expects.
const char kInfoSuccess[] = "{\"func\": \"file_info_result\",\"ret\": \"0\",\"msg\": \"success\"}";
const char kInfoOffsetError[] = "{\"func\": \"file_info_result\",\"ret\": \"12\",\"msg\": \"start_offset error\"}";
const char kInfoCreateFailed[] = "{\"func\": \"file_info_result\",\"ret\": \"14\",\"msg\": \"file created failed!\"}";
const char kResultSuccess[] = "{\"func\": \"file_result\",\"ret\": \"0\",\"msg\": \"success\"}";
const char kResultFailed[] =
    "{\"func\": \"file_result\",\"ret\": \"14\",\"msg\": \"file received failed or md5 checked failed!\"}";

namespace {

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b' and stays one argument.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// mkdtemp needs a writable, NUL-terminated buffer ending in six X's, hence the copy into a vector;
// if it fails, m_path stays empty, so Path() returns "" and the destructor removes nothing.
TempDir::TempDir(const std::string& tag) {
    std::string templ = "/tmp/inkwise-ft-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
    if (!m_path.empty()) RemoveTree(m_path);
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The seed is scrambled once, then each byte is the top 8 bits of a 32-bit linear congruential
    // step, whose high bits cycle far longer than its low ones; seed 0 starts from x = 12345.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    return WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A missing or unreadable file gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool WritePatternFile(const std::string& path, size_t size, uint32_t seed) {
    return WriteFile(path, Pattern(size, seed));
}

// Any stat failure, not only a missing file, yields -1.
long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// md5sum prints the digest before the file name, so only the first 32 bytes are read; a short
// read, as for a missing file whose error goes to /dev/null, gives "".
std::string Md5sum(const std::string& path) {
    const std::string cmd = "md5sum " + ShellQuote(path) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string();
    char buf[64] = {0};
    const size_t n = fread(buf, 1, 32, p);
    pclose(p);
    return n == 32 ? std::string(buf, 32) : std::string();
}

void RemoveTree(const std::string& path) {
    // Anything not starting with "/tmp/" or containing ".." is refused silently, and rm's exit
    // status is ignored.
    if (path.compare(0, 5, "/tmp/") != 0 || path.find("..") != std::string::npos) return;
    const std::string cmd = "rm -rf " + ShellQuote(path);
    if (system(cmd.c_str()) != 0) {
        // Leftovers below /tmp are harmless.
    }
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // Sorting makes listings comparable regardless of readdir order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace filetest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    filetest::TempDir base("main");
    // base lives until after RUN_ALL_TESTS returns, so the command-id file and log directory exist
    // throughout every test.
    HidTools::SetGlobalCmdIdFileForTest((base.Path() + "/HidGlobal.init").c_str());
    KDInitLogExx((base.Path() + "/log/").c_str(), true);
    // ThreadSanitizer starts a helper thread at the first thread creation: let it happen first.
    std::thread([] {}).join();
    return RUN_ALL_TESTS();
}
