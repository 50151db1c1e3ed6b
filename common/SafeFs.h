// Opening files and directories in places another local user can reach (/tmp, a shared data
// directory) without following what that user may have planted there: symbolic links, FIFOs,
// files or directories of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A directory is trusted when this user (the effective uid) owns it and neither its group nor
// others may write to it: nobody else can then add, rename or replace its entries. Every
// function returns a descriptor the caller owns (O_CLOEXEC), or -1 with *why saying what was
// refused ("/tmp/KD: a symbolic link", "...: owned by uid 65534", "...: writable by others").
class SafeFs {
public:
    // Opens base (following links: it is the caller's own choice, e.g. $XDG_STATE_HOME), creating
    // it and its missing parents with mode 0700 when absent, then each name of `below` in turn
    // with mkdirat(0700) + openat(O_NOFOLLOW). Each of `below` must be trusted; one this user owns
    // that others may read or write is narrowed to 0700 first.
    static int MakeTrustedDir(const std::string& base, const std::vector<std::string>& below, std::string* why);
    // The same for one name below an open trusted directory (path: its full path, for *why).
    static int MakeTrustedDirAt(int dirFd, const std::string& path, const std::string& name, std::string* why);
    // Opens an existing directory as trusted, without following a link at its last component.
    static int OpenTrustedDir(const std::string& path, std::string* why);
    // Opens name in dirFd with O_NOFOLLOW | O_NONBLOCK added to flags (a FIFO never blocks the
    // open) and insists on a regular file of this user; O_NONBLOCK is cleared again. New files get
    // mode 0600.
    static int OpenOwnFileAt(int dirFd, const std::string& path, const std::string& name, int flags, std::string* why);
    // True when fd is a directory trusted as above; *why says why not.
    static bool IsTrustedDir(int fd, const std::string& path, std::string* why);
    // "owned by uid N (not this user)", "writable by others", ... for st, empty when trusted.
    static std::string DirProblem(uid_t owner, mode_t mode);
};
