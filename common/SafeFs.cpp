// SafeFs: no-follow, owner-checked opening of directories and files.
#include "SafeFs.h"

#include "Owners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Used both as the creation mode of every directory made here and as the mode a directory of this
// user's is narrowed to; mkdir and mkdirat still apply the process umask to it.
constexpr mode_t kPrivateDirMode = 0700;
// Only takes effect when the caller's flags include O_CREAT and the file does not exist yet.
constexpr mode_t kPrivateFileMode = 0600;

std::string ErrnoText(const std::string& path, int err) {
    // O_NOFOLLOW reports a symbolic link at the last component as ELOOP, so this error is named as
    // a link rather than as the generic text.
    if (err == ELOOP) return path + ": a symbolic link";
    if (err == ENOTDIR) return path + ": not a directory";
    return path + ": " + std::strerror(err);
}

// Why opening name in dirFd failed with err, naming what stands there when it is not a directory
// (O_DIRECTORY | O_NOFOLLOW reports a link to a directory as "not a directory").
std::string OpenFailureAt(int dirFd, const std::string& path, const std::string& name, int err) {
    struct stat st;
    // Looks at the entry itself without following it, and only for the two errors a link or FIFO
    // can cause; for example, /tmp/KD as a link to a directory fails with ENOTDIR and is then
    // reported as "a symbolic link". When fstatat fails, the errno text is used.
    if ((err == ENOTDIR || err == ELOOP) && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return path + ": a symbolic link";
        if (S_ISFIFO(st.st_mode)) return path + ": a FIFO";
    }
    return ErrnoText(path, err);
}

// Creates path and its missing parents (0700), following links; existing directories stay as
// they are.
bool MakeParents(const std::string& path) {
    struct stat st;
    // Recursion stops at the first existing ancestor, which must be a directory; an existing
    // non-directory anywhere on the way fails the whole call.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    // For "/a/b/c" with only /a present, this recurses to "/a/b", which recurses to "/a" (found),
    // then creates /a/b and finally /a/b/c; slash > 0 keeps "/x" from recursing into an empty
    // path.
    if (slash != std::string::npos && slash > 0 && !MakeParents(path.substr(0, slash))) return false;
    // EEXIST is accepted because another process may create the directory between the stat and the
    // mkdir.
    return mkdir(path.c_str(), kPrivateDirMode) == 0 || errno == EEXIST;
}

}  // namespace

std::string SafeFs::DirProblem(uid_t owner, mode_t mode) {
    // The order of the checks decides the message: a directory of another user is reported by its
    // owner even when it is also writable by others.
    if (owner != geteuid()) return "owned by uid " + std::to_string(owner) + " (not this user)";
    if (mode & S_IWOTH) return "writable by others";
    if (mode & S_IWGRP) return "writable by its group";
    return {};
}

bool SafeFs::IsTrustedDir(int fd, const std::string& path, std::string* why) {
    struct stat st;
    // Checks the opened object through its descriptor, so the verdict holds for what was opened
    // even if the name is replaced afterwards.
    if (fstat(fd, &st) != 0) {
        *why = ErrnoText(path, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = path + ": not a directory";
        return false;
    }
    const std::string problem = DirProblem(st.st_uid, st.st_mode);
    if (problem.empty()) return true;
    *why = path + ": " + problem;
    return false;
}

int SafeFs::OpenTrustedDir(const std::string& path, std::string* why) {
    // O_NOFOLLOW only guards the last component; ScopedFd closes the descriptor on every return
    // that does not release it.
    ScopedFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        *why = OpenFailureAt(AT_FDCWD, path, path, errno);
        return -1;
    }
    return IsTrustedDir(fd.get(), path, why) ? fd.release() : -1;
}

int SafeFs::MakeTrustedDirAt(int dirFd, const std::string& path, const std::string& name, std::string* why) {
    // A single component keeps mkdirat and openat inside dirFd; "." or ".." or a slash could reach
    // another directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        *why = path + ": not a single path component";
        return -1;
    }
    // An existing entry of any kind is accepted here; the open and the checks below decide whether
    // it is usable.
    if (mkdirat(dirFd, name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
        *why = ErrnoText(path, errno);
        return -1;
    }
    ScopedFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        *why = OpenFailureAt(dirFd, path, name, errno);
        return -1;
    }
    // A directory of this user's that others may read (an earlier version made them 0777):
    // narrowed, so that received files and logs are private and nobody else can replace entries.
    struct stat st;
    // Only a directory this user owns with any group or other bit is narrowed: 0755 gives 0755 &
    // 077 = 055, so it is set to 0700. Another user's directory is left as it is for IsTrustedDir
    // to refuse, and the fchmod result is not checked because IsTrustedDir reads the mode again.
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(fd.get(), kPrivateDirMode);
    return IsTrustedDir(fd.get(), path, why) ? fd.release() : -1;
}

int SafeFs::MakeTrustedDir(const std::string& base, const std::vector<std::string>& below, std::string* why) {
    if (base.empty() || base[0] != '/') {
        *why = "\"" + base + "\": not an absolute path";
        return -1;
    }
    if (!MakeParents(base)) {
        *why = ErrnoText(base, errno);
        return -1;
    }
    // No O_NOFOLLOW here: base and the links in it are followed as given.
    ScopedFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        *why = ErrnoText(base, errno);
        return -1;
    }
    std::string path = base;
    // The base itself is only judged when it is the result; otherwise it may be shared, and only
    // the chain below it must be trusted.
    if (below.empty() && !IsTrustedDir(fd.get(), path, why)) return -1;
    for (const std::string& name : below) {
        // With base "/home/u/.local/state" and below {"inkwise", "library"}, path becomes
        // ".../state/inkwise" and then ".../state/inkwise/library"; the check for a trailing slash
        // avoids "//" when base is "/".
        path += (path.back() == '/' ? "" : "/") + name;
        // The argument is evaluated with the parent still open, and reset then closes the parent,
        // so each level is opened relative to the descriptor of the level above it and never
        // through the full path again.
        fd.reset(MakeTrustedDirAt(fd.get(), path, name, why));
        if (!fd.valid()) return -1;
    }
    return fd.release();
}

int SafeFs::OpenOwnFileAt(int dirFd, const std::string& path, const std::string& name, int flags, std::string* why) {
    // O_NONBLOCK keeps an open of a FIFO from waiting for a peer.
    ScopedFd fd(openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode));
    if (!fd.valid()) {
        *why = OpenFailureAt(dirFd, path, name, errno);
        return -1;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd.get(), &st) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_uid != geteuid())
        problem = "owned by uid " + std::to_string(st.st_uid) + " (not this user)";
    if (!problem.empty()) {
        *why = path + ": " + problem;
        return -1;
    }
    // Blocking reads and writes are restored once the file is known to be a regular file.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}
