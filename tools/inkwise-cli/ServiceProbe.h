// ServiceProbe: what `inkwise-cli status` and `doctor` find out about the service, the port and the
// pads on this machine, without talking to the pad.
#pragma once

#include "FixedPaths.h"

#include <sys/types.h>

#include <string>
#include <vector>

class ServiceProbe {
public:
    static constexpr int kPort = FixedPaths::kServicePort;

    // Who listens on 127.0.0.1:kPort (from /proc/net/tcp and tcp6). The pid and program are
    // known only for processes this user may look at (its own, or any for root).
    struct PortHolder {
        bool listening = false;
        uid_t uid = 0;
        pid_t pid = -1;
        std::string program;  // the process's name ("KDInkwise"), "" when unknown
    };
    static PortHolder PortState();

    // This user's service in this PID namespace, from its record (UserPaths::ServiceLockPath()).
    struct Record {
        bool running = false;  // the record's lock is held
        std::string pid, user, port, version, started;
    };
    static Record OwnService();

    // hidraw nodes of supported pads (from sysfs) and what this user may do with them.
    struct PadNode {
        std::string device;  // "/dev/hidraw3"
        std::string usbId;   // "206D:0003"
        bool readable = false;
        bool writable = false;
    };
    static std::vector<PadNode> PadNodes();

    // The user's name for uid, or the number.
    static std::string UserName(uid_t uid);
    // "user bob's KDInkwise (pid 456)", "uid 1001 (bob)", ...: the holder for a message.
    static std::string Describe(const PortHolder& holder);
};
