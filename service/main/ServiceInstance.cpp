// ServiceInstance: the per-user, per-PID-namespace lock and the process-table count.
#include "ServiceInstance.h"

#include "Owners.h"
#include "SafeFs.h"
#include "UserPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The program name matched at the end of a command line or as the base name of argv[0].
constexpr const char* kProgramName = "KDInkwise";
constexpr const char* kNoTrayOption = "--no-tray";

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A process's arguments as read from /proc; empty for kernel threads, zombies and processes
// that are gone.
std::vector<std::string> ReadArguments(const std::string& pid) {
    // /proc cmdline holds NUL-terminated arguments, so "a\0b\0" gives {"a","b"}, and the final NUL
    // adds no empty argument because the loop stops at the end of the text.
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    if (!in) return args;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string NamespaceOf(const std::string& pid) {
    char link[128] = {};
    // readlink adds no terminator, so the length it returns sizes the string; namespaces are
    // compared by this link text.
    const ssize_t n = readlink(("/proc/" + pid + "/ns/pid").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string UserName() {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // Falls back to the numeric uid when the passwd entry cannot be found.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(getuid());
}

}  // namespace

// A line containing "grep" never counts, so a search for the program is not taken for it;
// otherwise either the line ends with the program name, or argv[0]'s base name is the program and
// the only argument is --no-tray.
bool ServiceInstance::IsServiceCommandLine(const std::string& argv0, const std::string& args) {
    const std::string joined = args.empty() ? argv0 : argv0 + " " + args;
    if (joined.find("grep") != std::string::npos) return false;
    if (EndsWith(joined, kProgramName)) return true;
    const size_t slash = argv0.find_last_of('/');
    const std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    return base == kProgramName && args == kNoTrayOption;
}

// Counts this user's processes in this PID namespace whose command line matches, this process
// included; 0 when /proc cannot be opened.
int ServiceInstance::CountInstances() {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return 0;
    const std::string ownNamespace = NamespaceOf("self");
    int count = 0;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        // Only numeric entries in /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        // Another user's service, or one in another PID namespace (a container, a test's
        // namespace), is not a second instance of this one.
        if (stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        if (NamespaceOf(pid) != ownNamespace) continue;
        const std::vector<std::string> args = ReadArguments(pid);
        if (args.empty()) continue;
        std::string rest;
        // Arguments after argv[0] are joined with single spaces for IsServiceCommandLine.
        for (size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? " " : "") + args[i];
        if (IsServiceCommandLine(args[0], rest)) ++count;
    }
    return count;
}

// Taking the lock means this is the only instance, with count 1. If the lock file cannot be opened
// the process table decides, and a count of at most 1 (this process) passes. If another holder has
// the lock, start-up is refused and the count is raised to at least 2.
bool ServiceInstance::Acquire(int* count, std::string* note) {
    note->clear();
    const std::string path = UserPaths::ServiceLockPath();
    const std::string dir = UserPaths::RuntimeDir();
    const ScopedFd dirFd(UserPaths::Make(dir, note));
    FileLock file;
    if (dirFd.valid()) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        // The file is opened relative to the runtime directory's descriptor under its base name.
        file = FileLock(ScopedFd(SafeFs::OpenOwnFileAt(dirFd.get(), path, name, O_RDWR | O_CREAT, note)));
    }
    // The process table is read only when the lock cannot decide (reading every process's command
    // line is most of the start-up's own work on a busy desktop).
    if (file.valid() && file.TryLock()) {
        m_lock = std::move(file);
        *count = 1;
        return true;
    }
    *count = CountInstances();
    if (!file.valid()) return *count <= 1;
    if (*count < 2) *count = 2;
    return false;
}

bool ServiceInstance::WriteRecord(const std::string& port, const std::string& version) {
    // Only the holder of the lock writes the record.
    if (!m_lock.held()) return false;
    const std::string record = "pid=" + std::to_string(getpid()) + "\nuser=" + UserName() + "\nport=" + port +
                               "\nversion=" + version + "\nstarted=" + std::to_string(time(nullptr)) + "\n";
    // Truncating before writing at offset 0 stops a longer old record from leaving its tail; a
    // short write returns false.
    if (ftruncate(m_lock.fd(), 0) != 0) return false;
    return pwrite(m_lock.fd(), record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
}
