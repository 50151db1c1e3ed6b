// The fake hidapi: every hid_* function the link calls, over in-memory state.
#include "FakeHid.h"

#include <hidapi.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

// Stands in for hidapi: the extern "C" hid_* functions read and change one process-wide State
// behind a single mutex, while the fakehid functions let a test add devices, queue reads, program
// write failures and inspect writes and handle counts. Every change that a waiter watches goes
// through NotifyLocked, which signals the condition variable for timed waits and writes each
// blocked reader's eventfd. A read with no time-out waits in poll() without the mutex, so a signal
// ends it with EINTR. Handles are heap hid_device_ objects, counted on open and close.
struct hid_device_ {
    unsigned short vid;
    unsigned short pid;
};

namespace fakehid {
namespace {

// A queued result for hid_read_timeout: error makes it return -1 and carries no data.
struct Read {
    bool error;
    std::vector<uint8_t> data;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    struct Dev {
        unsigned short vid, pid;
        std::wstring serial;
    };
    std::vector<Dev> devices;                  // guarded by mutex
    bool plugged = true;                       // guarded by mutex
    bool blockingFails = false;                // guarded by mutex
    std::deque<Read> reads;                    // guarded by mutex
    // Writes still allowed before hid_write returns failResult: -1 never fails, 0 fails now.
    int writesBeforeFailure = -1;              // guarded by mutex
    int failResult = -1;                       // guarded by mutex
    std::vector<std::vector<uint8_t>> writes;  // guarded by mutex
    // opens counts successful hid_open calls, closes counts hid_close calls on non-null handles,
    // and handles is opens minus closes.
    int opens = 0, closes = 0, handles = 0;    // guarded by mutex
    // Readers waiting with no time-out: each waits in poll() on its eventfd, which a change
    // writes, so that a signal interrupts the wait as it interrupts hidapi's read().
    std::vector<int> blockedReaders;  // guarded by mutex
};

// Function-local static, built on first use: one State shared by every thread and test in the
// process.
State& S() {
    static State state;
    return state;
}

// Wakes every waiter. REQUIRES: S().mutex held.
void NotifyLocked() {
    S().changed.notify_all();
    const uint64_t one = 1;
    // Each write raises the reader's counter, which stays nonzero until read, so a reader that has
    // not reached poll() yet still wakes.
    for (int fd : S().blockedReaders) {
        if (write(fd, &one, sizeof one) < 0) {
            // A full counter is readable already.
        }
    }
}

// Waits with no time-out until a report is queued or the pad is unplugged; false when a signal
// interrupted the wait (errno EINTR then). REQUIRES: lock holds S().mutex.
bool WaitForever(std::unique_lock<std::mutex>& lock) {
    // A fresh eventfd starts at 0; if none can be made, no wait happens and the caller answers
    // from the queue at once (0 or -1).
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return true;
    S().blockedReaders.push_back(fd);
    // Lets WaitForBlockedRead see the new entry in blockedReaders.
    S().changed.notify_all();  // WaitForBlockedRead
    bool interrupted = false;
    // Rechecked under the mutex, so a wake from a write or Reset with nothing queued just polls
    // again.
    while (S().plugged && S().reads.empty()) {
        // Released during poll so pushers and setters can take the mutex and notify.
        lock.unlock();
        pollfd p = {fd, POLLIN, 0};
        const int rc = poll(&p, 1, -1);
        // Saved before read() and lock() can change errno.
        const int error = errno;
        uint64_t count = 0;
        // Reading resets the counter to zero, so the next poll blocks until a new notify.
        if (rc > 0 && read(fd, &count, sizeof count) < 0) {
            // Drained by the read above or never written: nothing to take.
        }
        lock.lock();
        // Only EINTR ends the wait; other poll failures loop and poll again.
        if (rc < 0 && error == EINTR) {
            interrupted = true;
            break;
        }
    }
    auto& readers = S().blockedReaders;
    // Removed before close so no later NotifyLocked writes to a closed or reused descriptor.
    readers.erase(std::remove(readers.begin(), readers.end(), fd), readers.end());
    close(fd);
    // Set after close() so the caller sees EINTR.
    if (interrupted) errno = EINTR;
    return !interrupted;
}

}  // namespace

void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    s.plugged = true;
    s.blockingFails = false;
    s.reads.clear();
    s.writesBeforeFailure = -1;
    s.writes.clear();
    s.opens = s.closes = s.handles = 0;
    // Wakes readers left from earlier calls; plugged and with an empty queue, a blocked reader
    // goes back to waiting.
    NotifyLocked();
}

void AddDevice(unsigned short vid, unsigned short pid, const std::wstring& serial) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().devices.push_back({vid, pid, serial});
}

void SetPlugged(bool plugged) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().plugged = plugged;
    NotifyLocked();
}

void SetBlockingModeFails(bool fails) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().blockingFails = fails;
}

void PushRead(const std::vector<uint8_t>& datagram) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().reads.push_back({false, datagram});
    NotifyLocked();
}

void PushReadError() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().reads.push_back({true, {}});
    NotifyLocked();
}

void FailWritesAfter(int okWrites, int result) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().writesBeforeFailure = okWrites;
    S().failResult = result;
}

std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().writes;
}

bool WaitForWrites(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(S().mutex);
    // Returns the predicate's last value: with 2 writes, count 3 and 100 ms, false after 100 ms
    // unless hid_write records one more.
    return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return S().writes.size() >= count; });
}

int BlockedReads() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().blockedReaders.size());
}

bool WaitForBlockedRead(int timeoutMs) {
    std::unique_lock<std::mutex> lock(S().mutex);
    return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !S().blockedReaders.empty(); });
}

int OpenCount() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().opens;
}
int CloseCount() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().closes;
}
int OpenHandles() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().handles;
}

}  // namespace fakehid

using fakehid::S;

extern "C" {

int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }

// A vid or pid of 0 matches any; the list follows AddDevice order and is nullptr when unplugged or
// nothing matches.
struct hid_device_info* hid_enumerate(unsigned short vid, unsigned short pid) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!S().plugged) return nullptr;
    hid_device_info* head = nullptr;
    // tail points at the next link to fill, so each append keeps order without walking the list.
    hid_device_info** tail = &head;
    for (const auto& d : S().devices) {
        if ((vid != 0 && vid != d.vid) || (pid != 0 && pid != d.pid)) continue;
        // calloc zeroes the entry, so next and the unset strings start null.
        hid_device_info* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
        info->vendor_id = d.vid;
        info->product_id = d.pid;
        info->serial_number = wcsdup(d.serial.c_str());
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void hid_free_enumeration(struct hid_device_info* devs) {
    while (devs != nullptr) {
        hid_device_info* next = devs->next;
        free(devs->serial_number);
        free(devs);
        devs = next;
    }
}

hid_device* hid_open(unsigned short vid, unsigned short pid, const wchar_t* serial) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!S().plugged) return nullptr;
    for (const auto& d : S().devices) {
        // A null serial matches any serial; the first match in AddDevice order wins, and each open
        // makes a new handle.
        if (d.vid == vid && d.pid == pid && (serial == nullptr || d.serial == serial)) {
            ++S().opens;
            ++S().handles;
            return new hid_device_{vid, pid};
        }
    }
    return nullptr;
}

hid_device* hid_open_path(const char*) { return nullptr; }

int hid_set_nonblocking(hid_device*, int) {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().blockingFails ? -1 : 0;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    if (dev == nullptr) return -1;
    std::unique_lock<std::mutex> lock(S().mutex);
    // Negative time-out: a false from WaitForever means a signal, returned as -1 with errno EINTR.
    if (milliseconds < 0) {
        if (!fakehid::WaitForever(lock)) return -1;
    } else {
        S().changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [] { return !S().plugged || !S().reads.empty(); });
    }
    // Queued reads are served before an unplug is reported.
    if (!S().reads.empty()) {
        fakehid::Read r = std::move(S().reads.front());
        S().reads.pop_front();
        if (r.error) return -1;
        // Copies at most length bytes but returns the datagram's size: 70 bytes into a 64-byte
        // buffer copies 64 and returns 70.
        const size_t n = r.data.size() < length ? r.data.size() : length;
        memcpy(data, r.data.data(), n);
        return static_cast<int>(r.data.size());
    }
    // 0 is a time-out while plugged.
    return S().plugged ? 0 : -1;
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) { return hid_read_timeout(dev, data, length, -1); }

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    if (dev == nullptr) return -1;
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!S().plugged) return -1;
    // A failed write is not recorded and the count stays 0: after FailWritesAfter(2, -1) two
    // writes are recorded and each later one returns -1.
    if (S().writesBeforeFailure == 0) return S().failResult;
    if (S().writesBeforeFailure > 0) --S().writesBeforeFailure;
    S().writes.emplace_back(data, data + length);
    fakehid::NotifyLocked();
    return static_cast<int>(length);
}

const wchar_t* hid_error(hid_device*) { return L"fake hidapi error"; }

void hid_close(hid_device* dev) {
    if (dev == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        ++S().closes;
        --S().handles;
    }
    // Deleted after the counters are updated, outside the lock.
    delete dev;
}

}  // extern "C"
