// ServiceProbe: the port's holder, this user's service record, the pads' hidraw nodes.
#include "ServiceProbe.h"

#include "Owners.h"
#include "SupportedPads.h"
#include "UserPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

// The st column of the /proc/net tables is hex, and a listening socket shows 0A there, so only
// listeners are considered.
constexpr const char* kListenState = "0A";

// The socket inode of a listener on kPort and its uid, from one /proc/net table.
bool FindListener(const char* table, unsigned long* inode, uid_t* uid) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is the column header, so it is read and dropped before the rows
    // are parsed.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0, node = 0;
        std::string timeout;
        // Columns are read in the kernel's order: slot, local address, remote address, state,
        // queues, timer, retransmits, uid, timeout and inode. A row that does not yield all ten is
        // skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >> node))
            continue;
        const size_t colon = local.find(':');
        if (state != kListenState || colon == std::string::npos) continue;
        // The local address is hex address, a colon, then hex port, so "0100007F:2328" gives port
        // 0x2328. Only the port is compared with kPort, and IPv6 addresses in tcp6 hold no colon
        // either.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(ServiceProbe::kPort))
            continue;
        *inode = node;
        *uid = static_cast<uid_t>(owner);
        // The first matching row wins, and inode and uid are written only here; on false both
        // outputs are left untouched.
        return true;
    }
    return false;
}

// The process holding socket inode, by its descriptors (readable for this user's processes).
pid_t FindSocketOwner(unsigned long inode) {
    // readlink on a socket descriptor yields "socket:[<inode>]", so the inode is compared as this
    // exact text.
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return -1;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        // Only all-digit entries of /proc are processes; ".", ".." and names like "self" are
        // skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(("/proc/" + pid + "/fd").c_str()), closedir);
        // Another user's fd directory cannot be opened without root, so such processes are passed
        // over and the owner stays unknown.
        if (!fds) continue;
        while (const dirent* fd = readdir(fds.get())) {
            char link[64] = {};
            const std::string path = "/proc/" + pid + "/fd/" + fd->d_name;
            // readlink adds no terminator; the zeroed buffer and the size minus one keep link
            // terminated, and longer targets are cut short.
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link) return std::stoi(pid);
        }
    }
    // -1 means no readable process holds the socket; PortState then leaves the program name empty.
    return -1;
}

std::string ProcessName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // comm ends in a newline, which getline drops; an unreadable file gives "".
    std::getline(in, name);
    return name;
}

}  // namespace

ServiceProbe::PortHolder ServiceProbe::PortState() {
    PortHolder holder;
    unsigned long inode = 0;
    // tcp is searched first, then tcp6; holder.uid is set only by the table that matched.
    if (!FindListener("/proc/net/tcp", &inode, &holder.uid) && !FindListener("/proc/net/tcp6", &inode, &holder.uid))
        return holder;
    holder.listening = true;
    holder.pid = FindSocketOwner(inode);
    if (holder.pid > 0) holder.program = ProcessName(holder.pid);
    return holder;
}

ServiceProbe::Record ServiceProbe::OwnService() {
    Record record;
    const std::string path = UserPaths::ServiceLockPath();
    // Without a lock path there is no descriptor, and the record stays empty and not running.
    // O_NOFOLLOW refuses a symlink at that path.
    const ScopedFd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return record;
    // The service holds an exclusive lock while it runs: a shared one is refused then.
    record.running = flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
    char buf[512] = {};
    // At most 511 bytes from offset 0 are read; a failed read counts as empty text, so every field
    // is "".
    const ssize_t n = pread(fd.get(), buf, sizeof buf - 1, 0);
    std::istringstream lines(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // Each key=value line splits at the first '=', so values may contain '='; a repeated key
        // keeps its last value.
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // operator[] yields "" for a key the record lacks.
    record.pid = fields["pid"];
    record.user = fields["user"];
    record.port = fields["port"];
    record.version = fields["version"];
    record.started = fields["started"];
    return record;
}

std::vector<ServiceProbe::PadNode> ServiceProbe::PadNodes() {
    std::vector<PadNode> nodes;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/sys/class/hidraw"), closedir);
    if (!dir) return nodes;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Only entries beginning with "hidraw" are examined, which also skips "." and "..".
        if (name.rfind("hidraw", 0) != 0) continue;
        std::ifstream uevent("/sys/class/hidraw/" + name + "/device/uevent");
        for (std::string line; std::getline(uevent, line);) {
            unsigned bus = 0, vendor = 0, product = 0;
            // The uevent line is hex bus:vendor:product, e.g. "HID_ID=0003:0000206D:00000003"
            // gives vendor 0x206D and product 0x0003.
            if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) != 3) continue;
            for (const PadId& id : kPadIds) {
                if (id.vendorId != vendor || id.productId != product) continue;
                PadNode node;
                node.device = "/dev/" + name;
                char usb[16];
                // %04X gives four upper-case digits each, as in "206D:0003".
                std::snprintf(usb, sizeof usb, "%04X:%04X", vendor, product);
                node.usbId = usb;
                // access tests with the real uid, so the answer is for the user running the tool.
                node.readable = access(node.device.c_str(), R_OK) == 0;
                node.writable = access(node.device.c_str(), W_OK) == 0;
                nodes.push_back(node);
            }
        }
    }
    return nodes;
}

std::string ServiceProbe::UserName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // If the name does not fit the 16384-byte buffer, or uid has no entry, the number is returned
    // instead.
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string ServiceProbe::Describe(const PortHolder& holder) {
    // Compared with the real uid; a holder uid 1001 without a passwd entry reads "user uid 1001's
    // ...".
    std::string text = holder.uid == getuid() ? "this user's " : "user " + UserName(holder.uid) + "'s ";
    text += holder.program.empty() ? "program" : holder.program;
    if (holder.pid > 0) text += " (pid " + std::to_string(holder.pid) + ")";
    return text;
}
