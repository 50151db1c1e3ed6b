// LibraryDirs: the shared data directory when it is safe, this user's private one otherwise.
#include "LibraryDirs.h"

#include "SafeFs.h"
#include "UserPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char* kSharedParent = "/tmp";
constexpr const char* kSharedName = "HidData";

// Whether the shared directory may be used without creating it: absent (it would be made) or
// present and trusted.
bool SharedRootUsable(std::string* why) {
    struct stat st;
    if (lstat(LibraryDirs::kSharedRoot, &st) != 0 && errno == ENOENT) return true;
    const int fd = SafeFs::OpenTrustedDir(LibraryDirs::kSharedRoot, why);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

std::string LibraryDirs::DataRoot(bool create, std::string* why) {
    why->clear();
    if (create) {
        const int fd = SafeFs::MakeTrustedDir(kSharedParent, {kSharedName}, why);
        if (fd >= 0) {
            close(fd);
            return kSharedRoot;
        }
    } else if (SharedRootUsable(why)) {
        return kSharedRoot;
    }
    const std::string own = UserPaths::LibraryDir();
    if (create) {
        std::string ownWhy;
        const int fd = UserPaths::Make(own, &ownWhy);
        if (fd < 0) *why += "; " + ownWhy;
        else close(fd);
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
