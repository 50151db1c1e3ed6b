// UhidDevice: the pad on /dev/uhid.
#include "PadUhid.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace padsim {

namespace {

constexpr size_t kReportSize = 1024;
// Output reports queued for the owner before the oldest are dropped (the loop drains them far
// faster than a host can write), and the bytes kept of each (the host writes the report id and
// 1024 bytes).
constexpr size_t kMaxQueuedOutputs = 8192;
constexpr size_t kOutputSlotBytes = 1 + kReportSize;

// Vendor-defined usage page 0xFF00, usage 1: one input and one output report of 1024 bytes,
// no report ids.
const uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x96, 0x00, 0x04,  //   Report Count (1024)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x96, 0x00, 0x04,  //   Report Count (1024)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

void closeFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// True when a hidraw node of a HID device with these ids and this unique id exists in /dev.
bool HidrawNodeExists(uint16_t vendorId, uint16_t productId, const std::string& uniq) {
    char id[64];
    std::snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X", vendorId, productId);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/sys/class/hidraw"), ::closedir);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.rfind("hidraw", 0) != 0) continue;
        std::ifstream uevent("/sys/class/hidraw/" + name + "/device/uevent");
        bool idMatches = false, uniqMatches = false;
        for (std::string line; std::getline(uevent, line);) {
            idMatches = idMatches || line == id;
            uniqMatches = uniqMatches || line == "HID_UNIQ=" + uniq;
        }
        if (idMatches && uniqMatches && ::access(("/dev/" + name).c_str(), F_OK) == 0) return true;
    }
    return false;
}

void copyText(char* to, size_t size, const std::string& text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

PiMutex::PiMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&m_mutex); }

void PiMutex::lock() { pthread_mutex_lock(&m_mutex); }

void PiMutex::unlock() { pthread_mutex_unlock(&m_mutex); }

UhidDevice::UhidDevice(Log log) : m_log(std::move(log)) {}

UhidDevice::~UhidDevice() { close(); }

bool UhidDevice::open(const std::string& path, std::string* error) {
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0 || m_stopFd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        close();
        return false;
    }
    // Allocated and touched once, here: the reader never allocates memory (see m_outputs).
    m_outputs.assign(kMaxQueuedOutputs, OutputSlot{});
    for (OutputSlot& slot : m_outputs) slot.data.assign(kOutputSlotBytes, 0);
    m_reader = std::thread([this] { read(); });
    return true;
}

void UhidDevice::close() {
    if (m_reader.joinable()) {
        uint64_t one = 1;
        if (::write(m_stopFd, &one, sizeof one) < 0) {
            // Cannot fail for a fresh eventfd; the reader would then wait for the next event.
        }
        m_reader.join();
    }
    if (m_created) {
        std::string ignored;
        destroy(&ignored);
    }
    closeFd(&m_fd);
    closeFd(&m_wakeFd);
    closeFd(&m_stopFd);
}

bool UhidDevice::writeEvent(const void* event, size_t size, std::string* error) {
    for (;;) {
        ssize_t n = ::write(m_fd, event, size);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        *error = std::string("write to uhid: ") + (n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
}

bool UhidDevice::create(uint16_t vendorId, uint16_t productId, const std::string& name, const std::string& serial,
                        std::string* error) {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    copyText(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, name);
    copyText(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "inkwise-padsim");
    copyText(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, serial);
    ev.u.create2.rd_size = sizeof kDescriptor;
    ev.u.create2.bus = 0x03;  // BUS_USB
    ev.u.create2.vendor = vendorId;
    ev.u.create2.product = productId;
    ev.u.create2.version = 0x0100;
    std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    {
        std::lock_guard<PiMutex> lock(m_mutex);
        m_started = false;
    }
    if (!writeEvent(&ev, sizeof ev, error)) return false;
    m_created = true;
    // The kernel starts the device (UHID_START), then makes its hidraw node.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    {
        std::unique_lock<PiMutex> lock(m_mutex);
        if (!m_startedChanged.wait_until(lock, deadline, [this] { return m_started; })) {
            *error = "the kernel did not start the UHID device within 10 s";
            return false;
        }
    }
    const std::string uniq = serial.substr(0, sizeof ev.u.create2.uniq - 1);
    while (!HidrawNodeExists(vendorId, productId, uniq)) {
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "the kernel made no hidraw node for the UHID device within 10 s";
            return false;
        }
        ::usleep(5000);
    }
    return true;
}

bool UhidDevice::destroy(std::string* error) {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    m_created = false;
    return writeEvent(&ev, sizeof ev, error);
}

bool UhidDevice::input(const uint8_t* data, size_t size, std::string* error) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    size = std::min<size_t>(size, sizeof ev.u.input2.data);
    std::memcpy(ev.u.input2.data, data, size);
    ev.u.input2.size = static_cast<uint16_t>(std::max(size, kReportSize));
    return writeEvent(&ev, sizeof ev, error);
}

std::deque<std::vector<uint8_t>> UhidDevice::takeOutputs() {
    uint64_t count;
    while (::read(m_wakeFd, &count, sizeof count) > 0) {
    }
    std::deque<std::vector<uint8_t>> out;
    std::lock_guard<PiMutex> lock(m_mutex);
    for (; m_outputsQueued > 0; --m_outputsQueued) {
        // A report longer than a slot keeps its length (the pad refuses it by that), not its tail.
        const OutputSlot& slot = m_outputs[m_outputsFirst];
        std::vector<uint8_t>& report = out.emplace_back(slot.size, 0);
        std::memcpy(report.data(), slot.data.data(), std::min(slot.size, kOutputSlotBytes));
        m_outputsFirst = (m_outputsFirst + 1) % m_outputs.size();
    }
    return out;
}

void UhidDevice::read() {
    // Real-time priority where the process may have it (root): the kernel's queue of 32 events
    // fills in well under a millisecond when a host writes a file.
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        m_log("uhid reader: no real-time priority; reports may be lost under load");
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    uhid_event ev;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            m_log(std::string("uhid reader: poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents) {
                m_log("uhid reader: the device file failed");
                return;
            }
            continue;
        }
        ssize_t n = ::read(m_fd, &ev, sizeof ev);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            m_log(std::string("uhid reader: read: ") + (n < 0 ? std::strerror(errno) : "end of file"));
            return;
        }
        switch (ev.type) {
            case UHID_OUTPUT: {
                const size_t size = std::min<size_t>(ev.u.output.size, sizeof ev.u.output.data);
                bool wake;
                {
                    std::lock_guard<PiMutex> lock(m_mutex);
                    if (m_outputsQueued == m_outputs.size()) {
                        m_outputsFirst = (m_outputsFirst + 1) % m_outputs.size();
                        --m_outputsQueued;
                        ++m_outputsDropped;
                    }
                    wake = m_outputsQueued == 0;
                    OutputSlot& slot = m_outputs[(m_outputsFirst + m_outputsQueued) % m_outputs.size()];
                    std::memcpy(slot.data.data(), ev.u.output.data, std::min(size, kOutputSlotBytes));
                    slot.size = size;
                    ++m_outputsQueued;
                }
                uint64_t one = 1;
                if (wake && ::write(m_wakeFd, &one, sizeof one) < 0) {
                    // EAGAIN: the counter is saturated, the owner is woken anyway.
                }
                break;
            }
            case UHID_GET_REPORT: {
                // The pad has no feature reports: answer at once, or the kernel waits for seconds.
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = ev.u.get_report.id;
                reply.u.get_report_reply.err = EIO;
                std::string why;
                if (!writeEvent(&reply, sizeof reply, &why)) m_log("uhid reader: " + why);
                break;
            }
            case UHID_SET_REPORT: {
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = ev.u.set_report.id;
                reply.u.set_report_reply.err = EIO;
                std::string why;
                if (!writeEvent(&reply, sizeof reply, &why)) m_log("uhid reader: " + why);
                break;
            }
            case UHID_START: {
                std::lock_guard<PiMutex> lock(m_mutex);
                m_started = true;
                m_startedChanged.notify_all();
                break;
            }
            default:
                break;  // UHID_STOP, UHID_OPEN, UHID_CLOSE
        }
    }
}

}  // namespace padsim
