// ServiceInstance: one service per user and PID namespace, and the record `inkwise-cli status`
// reads.
#pragma once

#include "FileLock.h"

#include <string>

// The single-instance rule: another KDInkwise of this user in this PID namespace runs. Decided by
// an exclusive lock on UserPaths::ServiceLockPath() ($XDG_RUNTIME_DIR/inkwise/service-<PID
// namespace>.lock), which
// the running service holds until it ends: atomic, so that the autostart entry and the systemd
// unit starting at once leave exactly one. Only when no lock file can be had does the count of
// the process table decide (count > 1). The holder writes its record into the lock file:
//   pid=<pid>\nuser=<name>\nport=<port>\nversion=<version>\nstarted=<seconds since the epoch>\n
//
// Threads: GUI thread only.
class ServiceInstance {
public:
    ServiceInstance() = default;
    ServiceInstance(const ServiceInstance&) = delete;
    ServiceInstance& operator=(const ServiceInstance&) = delete;

    // True when this process may run as the service (it then holds the lock until destroyed).
    // *count: 1 when this process took the lock; otherwise this user's KDInkwise processes in this
    // PID namespace, this one included, at least 2 when another holds the lock. *note: why the
    // lock could not be used ("" when it was).
    bool Acquire(int* count, std::string* note);
    // Writes the record; false when no lock file is held.
    bool WriteRecord(const std::string& port, const std::string& version);

    // This user's processes in this PID namespace that run the service: the command line ends
    // with "KDInkwise" (the program started without arguments), or the program is KDInkwise and
    // every argument is one the service runs with (--no-tray). Lines with "grep" never count.
    static int CountInstances();
    // True for the arguments the service runs with (none, or --no-tray).
    static bool IsServiceCommandLine(const std::string& argv0, const std::string& args);

private:
    FileLock m_lock;  // the lock file; held from Acquire until destroyed (the record stays for the next holder)
};
