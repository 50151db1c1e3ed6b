// Kernel-style device events for plugging the emulated pad in and out.
//
// The kernel announces a USB HID device's hidraw node on the uevent netlink group 1 as
// "add@<devpath>" or "remove@<devpath>" followed by KEY=VALUE fields, each ending in a zero
// byte. The device path holds the HID device in the kernel's form, bus:vendor:product.instance
// in upper-case hexadecimal ("0003:206D:0003.0001"), and ends in "hidraw/hidrawN".
#pragma once

#include <cstdint>
#include <string>

namespace padsim {

// A hidraw device path below a USB port, for this vendor/product pair.
std::string defaultUeventDevPath(uint16_t vendorId, uint16_t productId);

// The whole event datagram: "<action>@<devpath>\0ACTION=<action>\0DEVPATH=...\0SUBSYSTEM=hidraw\0
// ...SEQNUM=<seqnum>\0".
std::string buildUevent(const std::string& action, const std::string& devpath, uint64_t seqnum);

// Sends the event to every listener of group 1. Needs root (CAP_NET_ADMIN); false with a reason
// otherwise. Real udev ignores it, as it only takes events whose sender is the kernel.
bool broadcastUevent(const std::string& event, std::string* error);

}  // namespace padsim
