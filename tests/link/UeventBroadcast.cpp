// Broadcasts a kernel-style uevent on netlink group 1 (needs root); shared by the link and
// file-transfer tests.
#include "LinkTestUtil.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace linktest {

bool BroadcastUevent(const std::string& header) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    std::string msg = header;
    msg.push_back('\0');
    msg += "ACTION=" + header.substr(0, header.find('@'));
    msg.push_back('\0');
    msg += "SUBSYSTEM=hidraw";
    msg.push_back('\0');
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    dst.nl_groups = 1;
    const bool sent = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
                      static_cast<ssize_t>(msg.size());
    close(fd);
    return sent;
}

}  // namespace linktest
