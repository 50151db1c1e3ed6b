// The library's one-time log set-up and its line layout. Each scenario runs in a child process,
// since the set-up happens once per process.
#include "TimeUtils.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh mkdtemp directory under /tmp, and TearDown removes it with everything the
// children wrote.
class LibraryLog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-liblog-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; root_ copies the result before tmpl goes
        // out of scope.
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Dir(const std::string& name) const { return root_ + "/" + name; }
    std::string LogFile(const std::string& name) const {
        // The library names its file DIR/log/ followed by the date from
        // TimeUtils::get_date_time_yymmdd and ".log", so the test builds the same name with the
        // same call.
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
        // The child leaves through _exit with body's result. It runs no exit handlers and flushes
        // no stdio buffers, which is why a child that redirects stdout flushes it itself.
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal reports 255, so ASSERT_EQ(0, ...) fails instead of passing by
        // accident.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    }
    static unsigned Mode(const std::string& path) {
        struct stat st;
        // Only the permission and special bits are kept. A path that cannot be stat'ed gives 0, so
        // the 0700 and 0600 checks fail on a missing path.
        return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
    }
    std::string root_;
};

TEST_F(LibraryLog, FirstSetUpWinsAndLinesShowTimeAndMessage) {
    ASSERT_EQ(0, InChild([this] {
                  // The trailing slash and the later set-up with another directory check that the
                  // first call alone picks the log directory.
                  KDInitLogEx((Dir("first") + "/").c_str());
                  KDInitLogExx(Dir("second").c_str(), false);
                  KDLogI("hello %d %s", 5, "world");
                  KDLogD("debug line");
                  return 0;
              }));
    const auto lines = Lines(LogFile("first"));
    ASSERT_EQ(2u, lines.size());
    // Twelve characters of time (HH:MM:SS.mmm) and one blank come before the message, with no
    // level word between them.
    const std::regex layout(R"(^\d\d:\d\d:\d\d\.\d\d\d (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
    EXPECT_EQ("hello 5 world", m[1].str());
    ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
    EXPECT_EQ("debug line", m[1].str()) << "no level word in library lines";
    // The second directory's log file must not exist: the comparison is 0 only when access fails.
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
    // 13 prefix characters plus 3000 'k's give a line of 3013 characters, so the message reached
    // the file whole.
    EXPECT_EQ(13 + text.size(), lines[0].size());
}

TEST_F(LibraryLog, LoggingBeforeSetUpMeansConsoleOnlyForTheProcess) {
    ASSERT_EQ(0, InChild([this] {
                  KDLogI("before any set-up");
                  KDInitLogEx(Dir("late").c_str());
                  KDLogI("after");
                  return 0;
              }));
    // Logging before any set-up fixes the console for the rest of the process, so the later
    // KDInitLogEx writes no file.
    EXPECT_NE(0, access(LogFile("late").c_str(), F_OK));
}

TEST_F(LibraryLog, ConsoleOnlyWritesNoFileButCreatesDirectories) {
    char dataRoot[512] = {};
    ASSERT_EQ(0, InChild([&] {
                  // XDG_STATE_HOME is set inside the child, so the parent's environment stays as
                  // it was until it sets the same value itself below.
                  setenv("XDG_STATE_HOME", Dir("state").c_str(), 1);
                  KDInitLogExx(Dir("console").c_str(), true);
                  KDLogI("to the console only");
                  return 0;
              }));
    // Console-only mode still creates the given directory, but no dated log file in it.
    EXPECT_EQ(0, access(Dir("console").c_str(), F_OK));
    EXPECT_NE(0, access(LogFile("console").c_str(), F_OK));
    setenv("XDG_STATE_HOME", Dir("state").c_str(), 1);
    // KDGetTmpDir is called in the parent with the same XDG_STATE_HOME, so that it names the
    // scratch directory the child's set-up created.
    ASSERT_EQ(0, KDGetTmpDir(dataRoot, sizeof dataRoot));
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(0700u, Mode(std::string(dataRoot) + "/tmp")) << dataRoot << ": the scratch directory";
}

// Without a directory the log goes to this user's library directory; every directory on the way
// that the library creates is 0700, the file 0600.
TEST_F(LibraryLog, DefaultIsTheUsersPrivateLibraryDirectory) {
    ASSERT_EQ(0, InChild([this] {
                  setenv("XDG_STATE_HOME", Dir("state").c_str(), 1);
                  KDInitUserLog();
                  KDLogI("private");
                  return 0;
              }));
    // Without an explicit directory the file lands under XDG_STATE_HOME/inkwise/library.
    const std::string dir = Dir("state") + "/inkwise/library";
    const auto lines = Lines(dir + "/" + TimeUtils::get_date_time_yymmdd() + ".log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("private"));
    EXPECT_EQ(0700u, Mode(Dir("state") + "/inkwise"));
    EXPECT_EQ(0700u, Mode(dir));
    EXPECT_EQ(0600u, Mode(dir + "/" + TimeUtils::get_date_time_yymmdd() + ".log"));
}

// What another user may have planted at the log's path: the library refuses it with one line,
// logs to the console, and the file the plant points at stays as it was.
TEST_F(LibraryLog, PlantedPathsAreRefused) {
    // A file and a directory that the plants point at. Both are checked at the end to be exactly
    // as created.
    const std::string victim = Dir("victim.txt");
    const std::string victimDir = Dir("victim-dir");
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(0, mkdir(victimDir.c_str(), 0700));
    const std::string today = TimeUtils::get_date_time_yymmdd() + ".log";
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;
        // The text expected on the console for this plant, or nullptr when the wording is not
        // checked.
        const char* refusal;
    } cases[] = {
        {"link-dir", [&](const std::string& dir) { ASSERT_EQ(0, symlink(victimDir.c_str(), dir.c_str())); },
         "a symbolic link"},
        {"link-file",
         [&](const std::string& dir) {
             // This plant uses real directories, but makes today's log file itself a link to the
             // victim file.
             ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
             ASSERT_EQ(0, mkdir((dir + "/log").c_str(), 0700));
             ASSERT_EQ(0, symlink(victim.c_str(), (dir + "/log/" + today).c_str()));
         },
         "a symbolic link"},
        {"open-dir",
         [&](const std::string& dir) {
             ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
             // The world-writable mode is applied after mkdir, because mkdir's mode is narrowed by
             // the umask.
             ASSERT_EQ(0, chmod(dir.c_str(), 0777));
             // Only root can hand the directory to uid 65534. Only then is the "owned by" refusal
             // expected, so without root this case checks just that the line reaches the console.
             if (geteuid() == 0) {
                 ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
             }
         },
         geteuid() == 0 ? "owned by uid 65534" : nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = Dir(c.name);
        c.plant(dir);
        const std::string out = Dir(std::string(c.name) + ".out");
        ASSERT_EQ(0, InChild([&] {
                      // The child's stdout goes to a per-case file so the parent can read what the
                      // library printed. If the redirection fails, exit status 1 fails the
                      // assertion.
                      if (!freopen(out.c_str(), "w", stdout)) return 1;
                      KDInitLogEx((dir + "/").c_str());
                      KDLogI("a line");
                      // Flushed here because _exit in InChild would drop stdio's buffer.
                      fflush(stdout);
                      return 0;
                  }));
        std::ifstream in(out);
        // Reads the whole captured file into one string.
        const std::string console((std::istreambuf_iterator<char>(in)), {});
        if (c.refusal != nullptr) {
            EXPECT_NE(std::string::npos, console.find(c.refusal)) << console;
            EXPECT_NE(std::string::npos, console.find("refused, logging to the console only")) << console;
        }
        EXPECT_NE(std::string::npos, console.find("a line")) << console;
    }
    EXPECT_EQ(std::vector<std::string>{"precious"}, Lines(victim));
    int entries = 0;
    if (DIR* d = opendir(victimDir.c_str())) {
        while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(0, entries) << "nothing created in the linked directory";
}

TEST_F(LibraryLog, ConcurrentFirstCallsSetUpOnce) {
    ASSERT_EQ(0, InChild([this] {
                  std::vector<std::thread> threads;
                  for (int i = 0; i < 8; ++i) {
                      // Eight threads race to be the first set-up, each naming its own directory.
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
        // A directory whose file was never written gives no lines and is skipped.
        if (lines.empty()) continue;
        ++filesWritten;
        // The one file that exists must hold all eight threads' lines.
        EXPECT_EQ(8u, lines.size()) << "every entry goes to the one configured file";
    }
    EXPECT_EQ(1, filesWritten);
}

}  // namespace
