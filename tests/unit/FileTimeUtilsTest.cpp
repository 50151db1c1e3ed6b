// File, string, time and semaphore helpers of the base library.
#include "File.h"
#include "StrUtils.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using toolkit::File;

// Each test gets a fresh mkdtemp directory, which TearDown hands to File::delete_file. Touch
// writes a one-byte file and can backdate its access and modification times by ageSeconds, so
// delete_timeout_file sees it as old.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-files-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { File::delete_file(root_.c_str()); }
    std::string Touch(const std::string& rel, long ageSeconds = 0) {
        const std::string path = root_ + "/" + rel;
        std::ofstream(path) << "x";
        if (ageSeconds > 0) {
            struct utimbuf times;
            times.actime = times.modtime = time(nullptr) - ageSeconds;
            utime(path.c_str(), &times);
        }
        return path;
    }
    bool Exists(const std::string& rel) const { return access((root_ + "/" + rel).c_str(), F_OK) == 0; }
    std::string root_;
};

// Returns the permission bits together with the setuid, setgid and sticky bits. It returns 0 when
// stat fails, which matches none of the expected modes.
mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(ScratchDir, CreatePathMakesPrefixesWith0777UnderRestrictiveUmask) {
    // Under umask 077, a 0777 request would come out as 0700 if the umask applied, so an expected
    // 0777 shows that create_path sets the mode regardless of the umask.
    const mode_t old = umask(077);
    EXPECT_EQ(1, File::create_path((root_ + "/KDInkwise/logs").c_str(), 666));
    EXPECT_TRUE(Exists("KDInkwise"));
    // Only prefixes followed by '/' are created, so a final "logs" with no trailing slash is not.
    EXPECT_FALSE(Exists("KDInkwise/logs")) << "the last component is created only with a trailing /";
    EXPECT_EQ(0777u, Mode(root_ + "/KDInkwise"));
    EXPECT_EQ(1, File::create_path((root_ + "/a/b/").c_str(), 777));
    EXPECT_EQ(0777u, Mode(root_ + "/a/b"));
    EXPECT_EQ(077u, umask(old)) << "umask restored";
    // A relative name with no slash has no prefix to create and still yields 1.
    EXPECT_EQ(1, File::create_path("relative-without-slash", 777));
}

TEST_F(ScratchDir, CreatePathFailsAtFirstImpossiblePrefix) {
    Touch("file");
    // "file" is a regular file, so the prefix "file/sub/" cannot be made and the result is 0.
    EXPECT_EQ(0, File::create_path((root_ + "/file/sub/").c_str(), 777));
}

TEST_F(ScratchDir, IsFileExitAndKinds) {
    Touch("f");
    // isFileExit gives -1 for a missing path, 1 for a directory and 0 for a plain file.
    EXPECT_EQ(-1, File::isFileExit((root_ + "/missing").c_str()));
    EXPECT_EQ(1, File::isFileExit(root_.c_str()));
    EXPECT_EQ(0, File::isFileExit((root_ + "/f").c_str()));
    EXPECT_TRUE(File::is_file((root_ + "/f").c_str()));
    EXPECT_FALSE(File::is_dir((root_ + "/f").c_str()));
    EXPECT_TRUE(File::is_dir(root_.c_str()));
    EXPECT_EQ(-1, File::getFileLastModify((root_ + "/missing").c_str()));
}

TEST_F(ScratchDir, DeleteTimeoutFileRemovesOldFilesAndEmptyDirs) {
    // 432000 seconds is five days, so the six-day-old file is past the limit and the one-day-old
    // file is not.
    const long fiveDays = 432000;
    mkdir((root_ + "/d").c_str(), 0777);
    mkdir((root_ + "/d/empty").c_str(), 0777);
    Touch("d/old", 6 * 86400);
    Touch("d/new", 1 * 86400);
    File::delete_timeout_file((root_ + "/d").c_str(), fiveDays);
    EXPECT_FALSE(Exists("d/old"));
    EXPECT_FALSE(Exists("d/empty"));
    EXPECT_TRUE(Exists("d/new"));

    mkdir((root_ + "/e").c_str(), 0777);
    Touch("e/old", 6 * 86400);
    File::delete_timeout_file((root_ + "/e").c_str(), fiveDays);
    // The directory passed in is removed as well once its only old file is gone.
    EXPECT_FALSE(Exists("e")) << "a directory left empty is removed too";
}

// A 30-day-old file reachable only through a symlinked directory survives, so the link is not
// followed.
TEST_F(ScratchDir, DeleteTimeoutFileDoesNotFollowDirectoryLinks) {
    mkdir((root_ + "/outside").c_str(), 0777);
    Touch("outside/precious", 30 * 86400);
    mkdir((root_ + "/logs").c_str(), 0777);
    ASSERT_EQ(0, symlink((root_ + "/outside").c_str(), (root_ + "/logs/link").c_str()));
    File::delete_timeout_file((root_ + "/logs").c_str(), 432000);
    EXPECT_TRUE(Exists("outside/precious"));
}

TEST(FileName, FromPath) {
    // Both '\\' and '/' separate components, a doubled separator still ends at the last name, and
    // a trailing separator leaves an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"dir\\sub\\name.txt", "name.txt"},
        {"a\\\\b\\\\c", "c"},
        {"a/b/", ""},
        {"plain", "plain"},
        {"/tmp/x.png", "x.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, File::GetFileNameFromPath(c.first)) << c.first;
    char out[64];
    EXPECT_STREQ("/tmp/a", toolkit::get_file_path("/tmp", "a", out));
    // get_file_path joins with a single '/' whether or not the directory already ends with one.
    EXPECT_STREQ("/tmp/a", toolkit::get_file_path("/tmp/", "a", out));
}

TEST(StrUtils, ReplaceAll) {
    EXPECT_EQ("a-b-c", StrUtils::ReplaceAll("a/b/c", "/", "-"));
    // Replacement text is not scanned again, so "aa" becomes "aaaa" and the loop ends.
    EXPECT_EQ("aaaa", StrUtils::ReplaceAll("aa", "a", "aa")) << "replacements are not searched again";
    EXPECT_EQ("abc", StrUtils::ReplaceAll("abc", "", "x"));
}

// Wraps the va_list so that StringAppendV can be called like printf.
std::string Format(const char* fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    StrUtils::StringAppendV(&out, fmt, ap);
    va_end(ap);
    return out;
}

TEST(StrUtils, StringAppendVFormatsLongTextsWhole) {
    // The 5000-character argument checks that the result is not cut short.
    const std::string big(5000, 'q');
    EXPECT_EQ("<" + big + ">", Format("<%s>", big.c_str()));
    EXPECT_EQ("n=42", Format("n=%d", 42));
}

TEST(TimeUtils, TickCountStepsInWholeSeconds) {
    const long tick = TimeUtils::GetTickCount64();
    // The tick is whole seconds expressed in milliseconds, so it divides by 1000 and lags the
    // wall-clock seconds by at most 1000 ms.
    EXPECT_EQ(0, tick % 1000);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_LE(tv.tv_sec * 1000L - tick, 1000);
}

TEST(TimeUtils, DateForFileNames) {
    char expected[16];
    time_t now = time(nullptr);
    strftime(expected, sizeof expected, "%Y%m%d", localtime(&now));
    EXPECT_EQ(expected, TimeUtils::get_date_time_yymmdd());
}

TEST(ThreadUtils, TimedWaitEndsAtFirstSecondBoundaryAndTakesPosts) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    const long startTick = TimeUtils::GetTickCount64();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ThreadUtils::sem_timedwait_millsecs(&sem, 500));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The tick moves by exactly one second, so the 500 ms wait ends right after the next
    // whole-second boundary and not after 500 ms, within 1100 ms at most.
    EXPECT_EQ(startTick + 1000, TimeUtils::GetTickCount64()) << "returns right after the first boundary";
    EXPECT_LE(waited, std::chrono::milliseconds(1100));

    std::thread poster([&sem] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ThreadUtils::post_sem(&sem);
    });
    // A timeout of 0 waits with no limit; the post arrives after 50 ms, and the call returns 1.
    EXPECT_EQ(1, ThreadUtils::sem_timedwait_millsecs(&sem, 0)) << "0 waits until posted";
    poster.join();

    for (int i = 0; i < 3; ++i) sem_post(&sem);
    // sem_reset drains all three pending posts and leaves the value at 0.
    ThreadUtils::sem_reset(&sem);
    int value = -1;
    sem_getvalue(&sem, &value);
    EXPECT_EQ(0, value);
    sem_destroy(&sem);
}

}  // namespace
