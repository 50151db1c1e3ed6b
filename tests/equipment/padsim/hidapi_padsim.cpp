// libhidapi-padsim.so: the hidapi functions, served by a pad emulator over a Unix socket.
//
// Loaded with LD_PRELOAD in front of the real hidapi (or linked before it), it takes every hid_*
// call of the program: devices are the emulator listening on $INKWISE_PADSIM_SOCKET, reports are
// datagrams (PadSimSocket.h). Declarations and hid_device_info come from the installed hidapi.h,
// so the program is built exactly as for a real pad.
//
// Threads: every function may be called from any thread, as with hidapi; a device may be read on
// one thread while other threads write to it (the socket allows both at once).
#include <hidapi.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

#include <json/json.h>

#include "PadSimSocket.h"

namespace {

// A hid_write waits at most this long for the emulator to take the report (the USB stack gives
// up on an interrupt transfer after about as long).
constexpr int kWriteTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// The emulator's identity, from its hello.
struct Hello {
    unsigned short vendorId = 0;
    unsigned short productId = 0;
    std::wstring serial;
    std::wstring manufacturer;
    std::wstring product;
};

// UTF-8 to wide characters; a malformed sequence becomes U+FFFD.
std::wstring widen(const std::string& s) {
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            extra = 0, cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        bool ok = i + extra < s.size();
        for (size_t k = 1; ok && k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

wchar_t* wideDup(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Last error of calls that have no device (hid_enumerate, hid_open, ...).
std::mutex g_errorMutex;
std::wstring g_lastError;  // guarded by g_errorMutex

// hid_error hands out a pointer; each thread gets its own copy so that another thread's failure
// cannot change the text under it.
thread_local std::wstring t_errorCopy;

void setGlobalError(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    g_lastError = widen(text);
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd; -1 waits forever. Returns the revents, 0 on time-out, -1 on error.
// A signal handled during the wait ends it with -1 and errno EINTR when interruptible (as hidapi's
// reads end), else the wait goes on for the time left.
int pollFor(int fd, short events, int timeoutMs, bool interruptible = false) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (rc > 0) return p.revents;
        if (rc == 0) return 0;
        if (errno != EINTR || interruptible) return -1;
    }
}

// A descriptor closed when the owner goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool parseHello(const char* data, size_t n, Hello* out, std::string* why) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errs;
    if (!reader->parse(data, data + n, &v, &errs) || !v.isObject()) {
        *why = "hello is not a JSON object";
        return false;
    }
    const Json::Value& vid = v[padsim::kHelloVendorId];
    const Json::Value& pid = v[padsim::kHelloProductId];
    if (!vid.isIntegral() || !pid.isIntegral() || vid.asInt64() < 0 || vid.asInt64() > 0xFFFF || pid.asInt64() < 0 ||
        pid.asInt64() > 0xFFFF) {
        *why = "hello lacks a valid vendor_id/product_id";
        return false;
    }
    auto str = [&v](const char* key) {
        const Json::Value& s = v[key];
        return s.isString() ? widen(s.asString()) : std::wstring();
    };
    out->vendorId = static_cast<unsigned short>(vid.asInt());
    out->productId = static_cast<unsigned short>(pid.asInt());
    out->serial = str(padsim::kHelloSerial);
    out->manufacturer = str(padsim::kHelloManufacturer);
    out->product = str(padsim::kHelloProduct);
    return true;
}

// Connects to the emulator and reads its hello. Returns the socket, or -1 with *why set.
int connectAndGreet(const std::string& path, Hello* hello, std::string* why) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *why = "bad emulator socket path '" + path + "'";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int rc;
    do {
        rc = ::connect(s.fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *why = "no pad emulator at " + path + ": " + std::strerror(errno);
        return -1;
    }
    int ev = pollFor(s.fd, POLLIN, padsim::kHelloTimeoutMs);
    if (ev <= 0) {
        *why = ev == 0 ? "no hello from the pad emulator" : std::string("poll: ") + std::strerror(errno);
        return -1;
    }
    char buf[padsim::kMaxHelloSize + 1];
    ssize_t n;
    do {
        n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        *why = n == 0 ? "the pad emulator closed the connection (unplugged)"
                      : std::string("recv hello: ") + std::strerror(errno);
        return -1;
    }
    if (static_cast<size_t>(n) > padsim::kMaxHelloSize) {
        *why = "hello too long";
        return -1;
    }
    if (!parseHello(buf, static_cast<size_t>(n), hello, why)) return -1;
    return s.release();
}

std::string socketPathFromEnv(std::string* why) {
    const char* p = std::getenv(padsim::kSocketEnv);
    if (!p || !*p) {
        *why = std::string(padsim::kSocketEnv) + " is not set";
        return std::string();
    }
    return p;
}

bool idsMatch(const Hello& h, unsigned short vid, unsigned short pid) {
    return (vid == 0 || vid == h.vendorId) && (pid == 0 || pid == h.productId);
}

hid_device_info* makeInfo(const std::string& path, const Hello& h) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (!info) return nullptr;
    info->path = strdup(path.c_str());
    info->vendor_id = h.vendorId;
    info->product_id = h.productId;
    info->serial_number = wideDup(h.serial);
    info->release_number = 0x0100;
    info->manufacturer_string = wideDup(h.manufacturer);
    info->product_string = wideDup(h.product);
    info->usage_page = 0xFF00;  // vendor-defined, as a HID device carrying its own protocol
    info->usage = 0x0001;
    info->interface_number = 0;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void freeInfo(hid_device_info* info) {
    if (!info) return;
    std::free(info->path);
    std::free(info->serial_number);
    std::free(info->manufacturer_string);
    std::free(info->product_string);
    std::free(info);
}

}  // namespace

// One open connection to the emulator.
struct hid_device_ {
    int fd = -1;
    std::atomic<bool> nonblocking{false};
    std::atomic<bool> gone{false};  // the emulator closed the connection
    Hello hello;
    hid_device_info* info = nullptr;  // owned; hid_get_device_info hands it out
    std::mutex errorMutex;
    std::wstring lastError;  // guarded by errorMutex

    void setError(const std::string& text) {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = widen(text);
    }
    ~hid_device_() {
        if (fd >= 0) ::close(fd);
        freeInfo(info);
    }
};

namespace {

hid_device* openDevice(const std::string& path, bool checkIds, unsigned short vid, unsigned short pid,
                       const wchar_t* serial) {
    std::string why;
    Hello hello;
    Fd fd(connectAndGreet(path, &hello, &why));
    if (fd.fd < 0) {
        setGlobalError(why);
        return nullptr;
    }
    if (checkIds && !idsMatch(hello, vid, pid)) {
        setGlobalError("no matching pad: the emulator is not the requested device");
        return nullptr;
    }
    if (checkIds && serial && hello.serial != serial) {
        setGlobalError("no pad with the requested serial number");
        return nullptr;
    }
    auto* dev = new (std::nothrow) hid_device_;
    if (!dev) {
        setGlobalError("out of memory");
        return nullptr;
    }
    dev->fd = fd.release();
    dev->hello = hello;
    dev->info = makeInfo(path, hello);
    setGlobalError("Success");
    return dev;
}

int copyString(const std::wstring& s, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0) return -1;
    std::wcsncpy(out, s.c_str(), maxlen);
    out[maxlen - 1] = L'\0';
    return 0;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    std::string why;
    std::string path = socketPathFromEnv(&why);
    if (path.empty()) {
        setGlobalError(why);
        return nullptr;
    }
    Hello hello;
    Fd fd(connectAndGreet(path, &hello, &why));
    if (fd.fd < 0) {
        setGlobalError(why);
        return nullptr;
    }
    if (!idsMatch(hello, vendor_id, product_id)) {
        setGlobalError("No HID devices with requested VID/PID found in the system.");
        return nullptr;
    }
    hid_device_info* info = makeInfo(path, hello);
    if (!info) setGlobalError("out of memory");
    return info;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        freeInfo(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    std::string why;
    std::string path = socketPathFromEnv(&why);
    if (path.empty()) {
        setGlobalError(why);
        return nullptr;
    }
    return openDevice(path, true, vendor_id, product_id, serial_number);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    if (!path) {
        setGlobalError("null path");
        return nullptr;
    }
    return openDevice(path, false, 0, 0, nullptr);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    if (!dev) return -1;
    if (!data || length == 0) {
        dev->setError("nothing to write");
        return -1;
    }
    if (dev->gone.load()) {
        dev->setError("device disconnected");
        return -1;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    for (;;) {
        ssize_t n = ::send(dev->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int ev = pollFor(dev->fd, POLLOUT, remainingMs(deadline));
            if (ev == 0) {
                dev->setError("write timed out: the pad does not take reports");
                return -1;
            }
            if (ev < 0) {
                dev->setError(std::string("poll: ") + std::strerror(errno));
                return -1;
            }
            if ((ev & (POLLHUP | POLLERR)) && !(ev & POLLOUT)) {
                dev->gone = true;
                dev->setError("device disconnected");
                return -1;
            }
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            dev->gone = true;
            dev->setError("device disconnected");
        } else {
            dev->setError(std::string("write: ") + std::strerror(errno));
        }
        return -1;
    }
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
    if (!dev) return -1;
    if (!data || length == 0) {
        dev->setError("no buffer to read into");
        return -1;
    }
    if (dev->gone.load()) {
        dev->setError("device disconnected");
        return -1;
    }
    // A report already waiting is taken at once; poll only when there is none (one system call a
    // report while the pad streams).
    bool waited = false;
    Clock::time_point deadline;
    for (;;) {
        ssize_t n = ::recv(dev->fd, data, length, MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // End of stream (the emulator never sends an empty report) or a broken connection.
            dev->gone = true;
            dev->setError(n == 0 ? "device disconnected" : std::string("read: ") + std::strerror(errno));
            return -1;
        }
        if (!waited) {
            waited = true;
            deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
        } else if (milliseconds >= 0 && remainingMs(deadline) == 0) {
            return 0;
        }
        // hidapi's hidraw back end ends a read interrupted by a handled signal with -1 and
        // errno EINTR (read() with no time-out, poll() with one), the device staying usable; a
        // reader woken that way for its stop request depends on it.
        int ev = pollFor(dev->fd, POLLIN, milliseconds < 0 ? -1 : remainingMs(deadline), true);
        if (ev == 0) return 0;
        if (ev < 0) {
            const int error = errno;
            dev->setError(std::string("poll: ") + std::strerror(error));
            errno = error;
            return -1;
        }
    }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (!dev) return -1;
    return hid_read_timeout(dev, data, length, dev->nonblocking.load() ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (!dev) return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
    if (dev) dev->setError("feature reports are not supported by the pad emulator");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    if (dev) dev->setError("feature reports are not supported by the pad emulator");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    if (dev) dev->setError("input report requests are not supported by the pad emulator");
    return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) { delete dev; }

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(dev->hello.manufacturer, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(dev->hello.product, string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copyString(dev->hello.serial, string, maxlen) : -1;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    return dev ? dev->info : nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    if (dev) dev->setError("indexed strings are not supported by the pad emulator");
    return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    if (dev) {
        std::lock_guard<std::mutex> lock(dev->errorMutex);
        t_errorCopy = dev->lastError.empty() ? std::wstring(L"Success") : dev->lastError;
    } else {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        t_errorCopy = g_lastError.empty() ? std::wstring(L"Success") : g_lastError;
    }
    return t_errorCopy.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version v = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &v;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
