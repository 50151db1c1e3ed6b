// The library's one-time log set-up and its line layout. Each scenario runs in a child process,
// since the set-up happens once per process.
#include "TimeUtils.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class LibraryLog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-liblog-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Dir(const std::string& name) const { return root_ + "/" + name; }
    std::string LogFile(const std::string& name) const {
        return Dir(name) + "/log/" + TimeUtils::get_date_time_yymmdd() + ".log";
    }
    static std::vector<std::string> Lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Runs body in a child process; the child's exit code is what body returns.
    static int InChild(const std::function<int()>& body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }
    std::string root_;
};

TEST_F(LibraryLog, FirstSetUpWinsAndLinesShowTimeAndMessage) {
    ASSERT_EQ(0, InChild([this] {
        KDInitLogEx((Dir("first") + "/").c_str());
        KDInitLogExx(Dir("second").c_str(), false);
        KDLogI("hello %d %s", 5, "world");
        KDLogD("debug line");
        return 0;
    }));
    const auto lines = Lines(LogFile("first"));
    ASSERT_EQ(2u, lines.size());
    const std::regex layout(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    EXPECT_EQ("hello 5 world", m[1].str());
    ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
    EXPECT_EQ("debug line", m[1].str()) << "no level word in library lines";
    EXPECT_EQ(0, access(LogFile("second").c_str(), F_OK) == 0 ? 1 : 0) << "later set-ups change nothing";
}

TEST_F(LibraryLog, LongTextsAreNotShortened) {
    const std::string text(3000, 'k');
    ASSERT_EQ(0, InChild([&] {
        KDInitLogEx(Dir("long").c_str());
        KDLogI("%s", text.c_str());
        return 0;
    }));
    const auto lines = Lines(LogFile("long"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(13 + text.size(), lines[0].size());
}

TEST_F(LibraryLog, LoggingBeforeSetUpMeansConsoleOnlyForTheProcess) {
    ASSERT_EQ(0, InChild([this] {
        KDLogI("before any set-up");
        KDInitLogEx(Dir("late").c_str());
        KDLogI("after");
        return 0;
    }));
    EXPECT_NE(0, access(LogFile("late").c_str(), F_OK));
}

TEST_F(LibraryLog, ConsoleOnlyWritesNoFileButCreatesDirectories) {
    ASSERT_EQ(0, InChild([this] {
        KDInitLogExx(Dir("console").c_str(), true);
        KDLogI("to the console only");
        return 0;
    }));
    EXPECT_EQ(0, access(Dir("console").c_str(), F_OK));
    EXPECT_NE(0, access(LogFile("console").c_str(), F_OK));
    EXPECT_EQ(0, access(KD_TMPFILE_DIR, F_OK));
    EXPECT_EQ(0, access(KD_HIDDATA_DIR "/tmp", F_OK));
}

TEST_F(LibraryLog, ConcurrentFirstCallsSetUpOnce) {
    ASSERT_EQ(0, InChild([this] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([this, i] {
                KDInitLogEx(Dir("t" + std::to_string(i)).c_str());
                KDLogI("thread %d", i);
            });
        }
        for (auto& t : threads) t.join();
        return 0;
    }));
    int filesWritten = 0;
    for (int i = 0; i < 8; ++i) {
        const auto lines = Lines(LogFile("t" + std::to_string(i)));
        if (lines.empty()) continue;
        ++filesWritten;
        EXPECT_EQ(8u, lines.size()) << "every entry goes to the one configured file";
    }
    EXPECT_EQ(1, filesWritten);
}

}  // namespace
