// ClientFrameWatch: the registry of followed sockets and the recv() definition that feeds it.
// No fortified inline recv from the C library's headers: this unit defines the function itself.
#undef _FORTIFY_SOURCE
#include "ClientFrameWatch.h"

#include "ClientStreamParser.h"
#include "Mutex.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

namespace {

struct Followed {
    ClientFrameWatch::Alarm alarm = nullptr;
    void* owner = nullptr;
    void* tag = nullptr;
    ClientStreamParser parser;
};

// Constant-initialised, so that a recv() during another unit's static initialisation finds it.
Mutex g_mutex;
std::unordered_map<int, Followed> g_followed GUARDED_BY(g_mutex);
// True for registered descriptors below kFastDescriptors; written under g_mutex, read without it
// (a stale false only skips bytes of a socket registered after its first read, which the server
// never does; a stale true only takes the lock).
std::array<std::atomic<bool>, ClientFrameWatch::kFastDescriptors> g_fast{};

bool MaybeFollowed(int fd) {
    if (fd < 0) return false;
    if (fd < ClientFrameWatch::kFastDescriptors) return g_fast[static_cast<size_t>(fd)].load(std::memory_order_relaxed);
    return true;
}

void SetFast(int fd, bool value) REQUIRES(g_mutex) {
    if (fd >= 0 && fd < ClientFrameWatch::kFastDescriptors)
        g_fast[static_cast<size_t>(fd)].store(value, std::memory_order_relaxed);
}

using RecvFunction = ssize_t (*)(int, void*, size_t, int);

// The C library's recv (or a sanitizer's wrapper of it); recvfrom does the same when it cannot be
// found.
ssize_t RecvFromLibrary(int fd, void* buf, size_t len, int flags) {
    return recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

RecvFunction FindNextRecv() {
    void* next = dlsym(RTLD_NEXT, "recv");
    return next != nullptr ? reinterpret_cast<RecvFunction>(next) : RecvFromLibrary;
}

}  // namespace

void ClientFrameWatch::Register(int fd, Alarm alarm, void* owner, void* tag) {
    if (fd < 0) return;
    MutexLock lock(g_mutex);
    Followed& f = g_followed[fd];
    f = Followed();
    f.alarm = alarm;
    f.owner = owner;
    f.tag = tag;
    SetFast(fd, true);
}

void ClientFrameWatch::Forget(int fd, void* tag) {
    if (fd < 0) return;
    MutexLock lock(g_mutex);
    auto it = g_followed.find(fd);
    if (it == g_followed.end() || it->second.tag != tag) return;
    g_followed.erase(it);
    SetFast(fd, false);
}

void ClientFrameWatch::Observe(int fd, const void* data, size_t len) {
    if (len == 0 || !MaybeFollowed(fd)) return;
    MutexLock lock(g_mutex);
    auto it = g_followed.find(fd);
    if (it == g_followed.end()) return;
    Followed& f = it->second;
    if (f.parser.UnmaskedSeen()) return;
    if (f.parser.Feed(static_cast<const uint8_t*>(data), len) && f.alarm != nullptr) f.alarm(f.owner, f.tag);
}

// Any thread: every recv() of the process.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static const RecvFunction next = FindNextRecv();
    const ssize_t n = next(fd, buf, len, flags);
    if (n > 0 && (flags & MSG_PEEK) == 0 && MaybeFollowed(fd)) {
        const int savedErrno = errno;
        ClientFrameWatch::Observe(fd, buf, static_cast<size_t>(n));
        errno = savedErrno;
    }
    return n;
}
