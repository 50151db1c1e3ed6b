// LibraryDirs: the shared data directory when it is safe, this user's private one otherwise.
#include "LibraryDirs.h"

#include "Owners.h"
#include "SafeFs.h"
#include "UserPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char* kSharedParent = FixedPaths::kSharedParent;
constexpr const char* kSharedName = FixedPaths::kSharedDataName;

// Whether the shared directory may be used without creating it: absent (it would be made) or
// present and trusted.
bool SharedRootUsable(std::string* why) {
    struct stat st;
    if (lstat(LibraryDirs::kSharedRoot, &st) != 0 && errno == ENOENT) return true;
    return ScopedFd(SafeFs::OpenTrustedDir(LibraryDirs::kSharedRoot, why)).valid();
}

}  // namespace

std::string LibraryDirs::DataRoot(bool create, std::string* why) {
    why->clear();
    if (create) {
        if (ScopedFd(SafeFs::MakeTrustedDir(kSharedParent, {kSharedName}, why)).valid()) return kSharedRoot;
    } else if (SharedRootUsable(why)) {
        return kSharedRoot;
    }
    std::string own = UserPaths::LibraryDir();
    if (create) {
        std::string ownWhy;
        if (!ScopedFd(UserPaths::Make(own, &ownWhy)).valid()) *why += "; " + ownWhy;
    }
    return own;
}

int LibraryDirs::MakeDataDir(const std::vector<std::string>& below, std::string* dir, std::string* why) {
    why->clear();
    std::vector<std::string> shared{kSharedName};
    shared.insert(shared.end(), below.begin(), below.end());
    std::string rel;
    for (const std::string& name : below) rel += "/" + name;
    int fd = SafeFs::MakeTrustedDir(kSharedParent, shared, why);
    if (fd >= 0) {
        *dir = kSharedRoot + rel;
        return fd;
    }
    *dir = UserPaths::LibraryDir() + rel;
    std::string ownWhy;
    fd = UserPaths::Make(*dir, &ownWhy);
    if (fd < 0) *why += "; " + ownWhy;
    return fd;
}
