// File-system helpers shared by both deliverables (toolkit::File and toolkit::get_file_path).
#include "File.h"

#include "Md5Utils.h"
#include "Owners.h"
#include "StrUtils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace toolkit {

namespace {

// A "/" is added only when dir does not already end with one: ("a", "b") and ("a/", "b") both give
// "a/b", and ("", "b") gives "/b".
std::string JoinPath(const char* dir, const char* name) {
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

// lstat examines the link itself, not the file it names.
bool IsSymlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// A directory that cannot be opened counts as empty, so the caller tries rmdir and that call
// reports its own failure.
bool IsEmptyDir(const char* path) {
    DirPtr dir(opendir(path));
    if (!dir) return true;
    while (struct dirent* entry = readdir(dir.get())) {
        if (!File::is_special_dir(entry->d_name)) return false;
    }
    return true;
}

}  // namespace

std::string File::GetModulePath() {
    char buf[1024] = {0};
    // readlink writes no terminating zero and truncates without notice; the length n, not a zero,
    // bounds the text.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // Cut just after the last slash: "/opt/app/bin/tool" gives "/opt/app/bin/".
    if (slash != std::string::npos) path.erase(slash + 1);
    return path;
}

int File::create_path(const char* path, unsigned int /*mode*/) {
    if (path == nullptr) return 0;
    const std::string full(path);
    // The search starts at index 1, so the leading "/" of an absolute path is not a prefix of its
    // own; "/a/b/c" creates "/a/" and "/a/b/" but not "c".
    for (size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
        const std::string prefix = full.substr(0, pos + 1);
        // A prefix that already exists is skipped, and its mode is left as it is.
        if (access(prefix.c_str(), F_OK) == 0) continue;
        // mkdir then chmod gives 0777 without touching the process-wide umask.
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return 0;  // errno set by mkdir
        chmod(prefix.c_str(), 0777);
    }
    return 1;
}

int File::isFileExit(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return (st.st_mode & S_IFDIR) ? 1 : 0;
}

bool File::is_dir(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::is_file(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool File::is_special_dir(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

long File::getFileLastModify(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0) return static_cast<long>(st.st_mtime);
    return -1;  // errno set by stat
}

int File::delete_file(const char* path) {
    if (is_file(path)) return remove(path);
    // Anything that is not a real directory, a link to a directory included, has only its own name
    // unlinked, and the call reports -1 whatever unlink did.
    if (!is_dir(path) || IsSymlink(path)) {
        unlink(path);
        return -1;
    }
    {
        DirPtr dir(opendir(path));
        if (!dir) return rmdir(path);
        while (struct dirent* entry = readdir(dir.get())) {
            if (is_special_dir(entry->d_name)) continue;
            // Children's results are not checked; any entry left behind makes the rmdir below
            // fail, and that is the result the caller sees.
            delete_file(JoinPath(path, entry->d_name).c_str());
        }
    }
    return rmdir(path);
}

void File::delete_timeout_file(const char* path, long seconds) {
    if (path == nullptr) return;
    if (is_file(path)) {
        const long mtime = getFileLastModify(path);
        // A file whose modification time is unreadable or zero is left in place.
        if (mtime <= 0) return;
        // With seconds 3600, a file modified 3601 s ago is removed and one modified exactly 3600 s
        // ago stays.
        if (static_cast<long>(time(nullptr)) - mtime > seconds) remove(path);
        return;
    }
    if (is_dir(path)) {
        // A link to a directory elsewhere is left alone: pruning must not reach outside the tree.
        if (IsSymlink(path)) return;
        if (DirPtr dir{opendir(path)}) {
            while (struct dirent* entry = readdir(dir.get())) {
                if (is_special_dir(entry->d_name)) continue;
                delete_timeout_file(JoinPath(path, entry->d_name).c_str(), seconds);
            }
        }
        // Tested after the recursion, so directories emptied by it are removed bottom up, path
        // itself included.
        if (IsEmptyDir(path)) rmdir(path);
        return;
    }
    // Neither a file nor a directory after following links (a socket, a fifo, a dangling link):
    // unlinked whatever its age.
    unlink(path);
}

std::string File::GetFileNameFromPath(std::string path) {
    // Double backslashes are replaced first, so two backslashes in a row become one "/" rather
    // than "//".
    path = StrUtils::ReplaceAll(path, "\\\\", "/");
    path = StrUtils::ReplaceAll(path, "\\", "/");
    const size_t slash = path.rfind('/');
    // A path ending in a separator gives "": "dir/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string File::FileDigest(const std::string& path) {
    if (isFileExit(path.c_str()) == -1) return std::string();
    // Whatever md5file returns is passed on, "" when the file cannot be read included.
    std::string digest = Md5Utils::md5file(path.c_str());
    if (digest.empty()) return digest;
    return digest;
}

char* get_file_path(const char* dir, const char* name, char* out) {
    const std::string joined = JoinPath(dir, name);
    // size() + 1 copies the terminating zero as well.
    memcpy(out, joined.c_str(), joined.size() + 1);
    return out;
}

}  // namespace toolkit
