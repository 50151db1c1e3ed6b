// Plugging broadcasts kernel-style uevents that any listener of group 1 receives (as root), and
// without root the pad says so and still closes and accepts connections.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "PadSim.h"
#include "PadTestHost.h"

namespace {

// A listener bound to the kernel's uevent group, as the library's hot-plug monitor is.
class UeventListener {
public:
    UeventListener() {
        fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        struct sockaddr_nl a;
        std::memset(&a, 0, sizeof a);
        a.nl_family = AF_NETLINK;
        a.nl_groups = 1;
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    ~UeventListener() {
        if (fd >= 0) ::close(fd);
    }
    // The header ("action@devpath") of the next event whose header contains marker.
    std::string next(const std::string& marker, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            struct pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            std::string head(buf, strnlen(buf, static_cast<size_t>(n)));
            if (head.find(marker) != std::string::npos) return head;
        }
    }
    int fd = -1;
    bool bound = false;
};

padsim::Options options(const std::string& tag) {
    padsim::Options o;
    o.socketPath = padsim::PadSim::makeSocketPath(tag);
    o.log = [](const std::string&) {};
    return o;
}

}  // namespace

TEST(PadUevents, PlugAndUnplugAreBroadcastAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "broadcasting uevents needs root";
    UeventListener listener;
    ASSERT_TRUE(listener.bound) << std::strerror(errno);
    // Ids that no library watches: other test programs running on the machine at the same time
    // (outside this ctest run's lock) must not see their pad go away.
    padsim::Options o = options("uevent");
    o.vendorId = 0xF00D;
    o.productId = 0x0042;
    o.ueventDevPath = "/devices/pci0000:00/0000:00:14.0/usb9/9-4/9-4:1.0/0003:F00D:0042.0F" +
                      std::to_string(getpid() % 100) + "/hidraw/hidraw9";
    padsim::PadSim pad(o);
    ASSERT_TRUE(pad.start());
    const std::string marker = o.ueventDevPath;

    pad.unplug();
    std::string removed = listener.next(marker, 3000);
    EXPECT_EQ("remove@" + o.ueventDevPath, removed);
    EXPECT_NE(std::string::npos, removed.find("F00D:0042"));
    EXPECT_NE(std::string::npos, removed.find("hidraw"));

    pad.plug();
    EXPECT_EQ("add@" + o.ueventDevPath, listener.next(marker, 3000));
    EXPECT_TRUE(
        pad.waitUntil([](const padsim::Snapshot& s) { return s.ueventsSent == 2 && s.ueventError.empty(); }, 3000));

    // The default path carries the ids in the kernel's form.
    padsim::Options d = options("uevent-default");
    d.vendorId = 0xBEEF;
    d.productId = 0x0A02;
    padsim::PadSim other(d);
    ASSERT_TRUE(other.start());
    other.unplug();
    std::string head = listener.next("0003:BEEF:0A02.", 3000);
    EXPECT_EQ(0u, head.rfind("remove@/devices/", 0)) << head;
    EXPECT_NE(std::string::npos, head.find("/hidraw/hidraw"));
}

TEST(PadUevents, WithoutRootOnlyConnectionsChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // The unprivileged part runs in a child that gives up root before it starts a pad.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        padsim::Options o;
        o.socketPath = "/tmp/padsim-nonroot-" + std::to_string(getpid()) + ".sock";
        o.log = [](const std::string&) {};
        padsim::PadSim pad(o);
        if (!pad.start()) _exit(11);
        auto finish = [&pad](int code) {
            pad.stop();  // removes the socket file; _exit runs no destructors
            _exit(code);
        };
        padtest::RawClient c;
        if (!c.connect(o.socketPath)) finish(12);
        pad.unplug();
        padtest::Bytes d;
        if (c.read(&d, 3000) != -1) finish(13);  // the connection is closed all the same
        if (!pad.waitUntil([](const padsim::Snapshot& s) { return !s.plugged; }, 3000)) finish(14);
        padsim::Snapshot s = pad.snapshot();
        if (s.ueventsSent != 0 || s.ueventError.find("root") == std::string::npos) finish(15);
        pad.plug();
        pad.sync();
        padtest::RawClient again;
        if (!again.connect(o.socketPath)) finish(16);
        finish(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed in the unprivileged child (10 = setuid ... 16 = reconnect)";
}
