// Building and broadcasting hidraw uevents.
#include "PadUevent.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace padsim {

std::string defaultUeventDevPath(uint16_t vendorId, uint16_t productId) {
    char hid[32];
    // For example, vendor 0x1234 and product 0xAB give "0003:1234:00AB.0001". The node name is
    // always hidraw0.
    std::snprintf(hid, sizeof hid, "0003:%04X:%04X.0001", vendorId, productId);
    return std::string("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/") + hid + "/hidraw/hidraw0";
}

std::string buildUevent(const std::string& action, const std::string& devpath, uint64_t seqnum) {
    // DEVNAME is the part after the last '/'. With no '/' rfind gives npos, npos + 1 is 0, and the
    // whole path is used.
    std::string name = devpath.substr(devpath.rfind('/') + 1);
    std::string e;
    // Every field, the last one included, ends in a zero byte, as the netlink uevent format
    // requires.
    auto field = [&e](const std::string& text) {
        e += text;
        e.push_back('\0');
    };
    field(action + "@" + devpath);
    field("ACTION=" + action);
    field("DEVPATH=" + devpath);
    field("SUBSYSTEM=hidraw");
    field("MAJOR=240");
    field("MINOR=0");
    field("DEVNAME=" + name);
    field("SEQNUM=" + std::to_string(seqnum));
    return e;
}

bool broadcastUevent(const std::string& event, std::string* error) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        *error = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    struct sockaddr_nl self;
    std::memset(&self, 0, sizeof self);
    self.nl_family = AF_NETLINK;
    struct sockaddr_nl dest = self;
    // The destination is multicast group 1, the group uevent listeners join. The zeroed source
    // lets the kernel assign this socket's port id at bind.
    dest.nl_groups = 1;
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof self) == 0;
    if (!ok) {
        *error = std::string("netlink bind: ") + std::strerror(errno);
    } else if (::sendto(fd, event.data(), event.size(), 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof dest) <
               0) {
        *error = std::string("uevent broadcast refused (needs root): ") + std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace padsim
