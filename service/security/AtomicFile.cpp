// AtomicFile: temporary file, fsync, rename, directory fsync.
#include "AtomicFile.h"

#include "Owners.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace inkwise {
namespace {

bool Fail(std::string* error, const std::string& what, const std::string& path) {
    if (error) {
        *error = what + " " + path + ": " + std::strerror(errno);
    }
    return false;
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& content, unsigned newFileMode,
                           std::string* error) {
    mode_t mode = static_cast<mode_t>(newFileMode);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    }
    std::string tmpl = path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    ScopedFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return Fail(error, "cannot create a temporary file next to", path);
    }
    const std::string tmpPath(name.data());
    auto failAndRemove = [&](const char* what) {
        bool result = Fail(error, what, tmpPath);
        ::unlink(tmpPath.c_str());
        return result;
    };
    if (::fchmod(fd.get(), mode) != 0) {
        return failAndRemove("fchmod");
    }
    if (!WriteAll(fd.get(), content)) {
        return failAndRemove("write");
    }
    if (::fsync(fd.get()) != 0) {
        return failAndRemove("fsync");
    }
    // Closed here to see its result: a delayed write error shows up there.
    if (::close(fd.release()) != 0) {
        return failAndRemove("close");
    }
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmpPath.c_str());
        errno = saved;
        return Fail(error, "cannot rename the temporary file over", path);
    }
    // The rename is durable only once the directory is; a failure here leaves the new content in
    // place, so it is not reported as a failure of the replacement.
    ScopedFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return true;
}

}  // namespace inkwise
