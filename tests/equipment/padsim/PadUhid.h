// The pad as a kernel HID device through UHID (/dev/uhid): the kernel makes a /dev/hidrawN node
// of it, and programs reach it with the real hidapi, nothing preloaded.
//
// The device has the pad's USB ids on bus USB and a vendor-page report descriptor of one
// 1024-byte input and one 1024-byte output report without report ids, as the pad's HID interface.
// create() and destroy() plug and unplug it: the kernel sends the real add/remove uevents.
//
// Threads: a reader thread (real-time priority where allowed) takes the kernel's events as soon
// as they come, because the kernel keeps only 32 of them and drops the rest silently; it queues
// the host's output reports, and the owner takes them with takeOutputs() when wakeFd() turns
// readable. Every other method is for the owner's one thread.
#pragma once

#include <pthread.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace padsim {

// A mutex with priority inheritance: when the real-time reader waits for it, the thread holding
// it runs at the reader's priority until it lets go, so no ordinary thread (the host writing
// reports) can run in between and overflow the kernel's queue meanwhile.
class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;
    void lock();
    void unlock();

private:
    pthread_mutex_t m_mutex;
};

class UhidDevice {
public:
    using Log = std::function<void(const std::string&)>;  // called on the reader thread too

    explicit UhidDevice(Log log);
    ~UhidDevice();  // close()
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Opens the UHID device file and starts the reader. False with a reason.
    bool open(const std::string& path, std::string* error);
    // Stops the reader and closes the file (the kernel then removes a created device).
    void close();

    // UHID_CREATE2 / UHID_DESTROY. False with a reason. create() returns once the kernel has
    // started the device and its /dev/hidrawN exists (the kernel adds it on a worker of its
    // own), so that a program enumerating right after finds it, as it finds a pad plugged in.
    bool create(uint16_t vendorId, uint16_t productId, const std::string& name, const std::string& serial,
                std::string* error);
    bool destroy(std::string* error);
    bool created() const { return m_created; }

    // One input report (UHID_INPUT2). A shorter one is padded with zeros to the descriptor's
    // 1024 bytes (the kernel drops short reports), a longer one is passed whole.
    bool input(const uint8_t* data, size_t size, std::string* error);

    // Readable (an eventfd) while output reports are queued.
    int wakeFd() const { return m_wakeFd; }
    // The host's output reports since the last call, each exactly as the host wrote it (the
    // report id 0 first), in order.
    std::deque<std::vector<uint8_t>> takeOutputs();

private:
    void read();  // reader thread entry
    bool writeEvent(const void* event, size_t size, std::string* error);

    Log m_log;
    int m_fd = -1;
    int m_wakeFd = -1;
    int m_stopFd = -1;
    bool m_created = false;  // owner thread
    std::thread m_reader;
    PiMutex m_mutex;
    // The output reports read and not yet taken: a ring of fixed slots, allocated and touched by
    // open(), so that the real-time reader never calls malloc. An allocator's lock held by an
    // ordinary thread that the host's writer preempts would stall the reader meanwhile, and the
    // kernel drops what passes its 32 events ("Output queue is full").
    struct OutputSlot {
        size_t size = 0;
        std::vector<uint8_t> data;
    };
    std::vector<OutputSlot> m_outputs;  // slots fixed by open(); contents guarded by m_mutex
    size_t m_outputsFirst = 0;          // guarded by m_mutex
    size_t m_outputsQueued = 0;         // guarded by m_mutex
    uint64_t m_outputsDropped = 0;      // guarded by m_mutex
    bool m_started = false;             // UHID_START seen; guarded by m_mutex
    std::condition_variable_any m_startedChanged;
};

}  // namespace padsim
