// FileLock: the exclusive flock owner of the command-id file, the origin lists and the instance lock.
#include "FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/inkwise-filelock-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/lock";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // An open file description of its own: its flock conflicts with every other one's.
    FileLock Open() const { return FileLock(ScopedFd(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))); }
    // flock(1), another program, takes the lock at once (exit 0) or finds it held (exit 1).
    int OutsideTry() const {
        const int status = std::system(("flock --nonblock --exclusive " + path_ + " true").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
    std::string path_;
};

// Each way of taking the lock fails while another open file holds it and works once it is
// released, by Unlock or by the holder's end; a moved owner keeps holding.
TEST_F(FileLockTest, HeldUntilUnlockedOrDestroyedAndMovesWithItsOwner) {
    FileLock other = Open();
    ASSERT_TRUE(other.valid());
    {
        FileLock holder = Open();
        ASSERT_TRUE(holder.TryLock());
        EXPECT_TRUE(holder.held());
        EXPECT_EQ(1, OutsideTry()) << "flock(1) must see the lock";

        errno = 0;
        EXPECT_FALSE(other.TryLock());
        EXPECT_EQ(EWOULDBLOCK, errno);
        EXPECT_FALSE(other.LockWithin(milliseconds(0), milliseconds(5))) << "a zero wait tries once";
        EXPECT_FALSE(other.LockWithin(milliseconds(30), milliseconds(5)));
        EXPECT_FALSE(other.held());

        FileLock moved(std::move(holder));
        EXPECT_TRUE(moved.held());
        FileLock assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(other.TryLock()) << "the lock went with its owner";

        assigned.Unlock();
        EXPECT_FALSE(assigned.held());
        EXPECT_TRUE(other.TryLock());
        other.Unlock();
        ASSERT_TRUE(assigned.Lock());
    }
    EXPECT_EQ(0, OutsideTry()) << "released when the owner ended";
    EXPECT_TRUE(other.LockWithin(milliseconds(0), milliseconds(5)));
    EXPECT_EQ(1, OutsideTry());
}

// Lock waits for another process to let go; LockWithin gives up while it does not.
TEST_F(FileLockTest, LockWaitsForAnotherProcess) {
    int locked[2], release[2];
    ASSERT_EQ(0, pipe(locked));
    ASSERT_EQ(0, pipe(release));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(locked[0]);
        close(release[1]);
        FileLock held = Open();
        if (!held.Lock()) _exit(1);
        const char one = 1;
        if (write(locked[1], &one, 1) != 1) _exit(2);
        char ignored;
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);  // the lock ends with the process
    }
    close(locked[1]);
    close(release[0]);
    char ready = 0;
    ASSERT_EQ(1, read(locked[0], &ready, 1));

    FileLock waiter = Open();
    EXPECT_FALSE(waiter.LockWithin(milliseconds(30), milliseconds(5)));
    close(release[1]);  // the child ends and so lets go
    EXPECT_TRUE(waiter.Lock());
    EXPECT_TRUE(waiter.held());
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(locked[0]);
}

// Without a descriptor every attempt fails at once with EBADF (a bounded wait does not poll on).
TEST_F(FileLockTest, NoDescriptorIsAnErrorNotAWait) {
    FileLock none;
    EXPECT_FALSE(none.valid());
    errno = 0;
    EXPECT_FALSE(none.Lock());
    EXPECT_EQ(EBADF, errno);
    EXPECT_FALSE(none.TryLock());
    errno = 0;
    EXPECT_FALSE(none.LockWithin(std::chrono::hours(1), milliseconds(5)));
    EXPECT_EQ(EBADF, errno);
    EXPECT_FALSE(none.held());
}

}  // namespace
