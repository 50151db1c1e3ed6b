// The fake device library: the exported C functions backed by one mutex-guarded state.
#include "FakeInkwiseDevice.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace fakedev {
namespace {

// Holds all of the fake's mutable data. Reset swaps in a default-constructed State, so each
// initializer here is also the value after a reset. A request name missing from results gives 0.
struct State {
    std::map<std::string, int> results;
    // The record that Calls copies out, in call order, with entries like "SetCmdToDevice(1)".
    std::vector<std::string> calls;
    DEVICE_INFO info{};
    // Null means DeliverTouch delivers nothing and returns false.
    KDTouchInfoCallback touch = nullptr;
    KDEvaluateCallback evaluate = nullptr;
    KDDeviceStatusCallback status = nullptr;
    // Request calls this only after it has released g_mutex.
    std::function<void(const std::string&)> hook;
};

std::mutex g_mutex;  // guards g_state
State g_state;       // guarded by g_mutex

// Records the call and returns the programmed result; runs the hook outside the lock.
int Request(const std::string& func, const std::string& call) {
    // The hook is copied under the lock and run after the lock is released. A hook that blocks,
    // such as one waiting on a promise, therefore does not stall other threads' calls into the
    // fake. A hook that calls back into the fake, such as DeliverTouch or SetResult, does not
    // deadlock on g_mutex. The call is recorded even when the programmed result is nonzero.
    std::function<void(const std::string&)> hook;
    int ret = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_state.calls.push_back(call);
        auto it = g_state.results.find(func);
        if (it != g_state.results.end()) ret = it->second;
        hook = g_state.hook;
    }
    if (hook) hook(func);
    return ret;
}

}  // namespace

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state = State();
}

void SetResult(const std::string& func, int ret) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Request looks results up by function name, not by the recorded call text, so one
    // "SetCmdToDevice" entry covers every flag. A later call for the same name overwrites the
    // earlier one.
    g_state.results[func] = ret;
}

void SetDeviceInfo(const DEVICE_INFO& info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.info = info;
}

DEVICE_INFO MakeDeviceInfo(int64_t width, int64_t height, int32_t pressureLevel) {
    DEVICE_INFO info;
    // Zeroing first leaves every unset field at 0, including SignRect's left and top, and keeps
    // the copied strings NUL-terminated. The rectangle therefore spans from (0,0) to (width,
    // height).
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.VendorName, "Inkwise");
    std::strcpy(info.ProductName, "SP500");
    info.SignRect.right = width;
    info.SignRect.bottom = height;
    info.PressureLevel = pressureLevel;
    info.DeviceType = 1;
    std::strcpy(info.serial, "IW5000000001");
    return info;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy, so callers can inspect the record without holding the lock while other
    // threads keep recording.
    return g_state.calls;
}

void SetRequestHook(std::function<void(const std::string& func)> hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.hook = std::move(hook);
}

bool DeliverTouch(const TOUCH_INFO& info) {
    KDTouchInfoCallback callback;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The pointer is copied under the lock and called unlocked. The callback can then call
        // GetTouchSamplePlace or unregister itself without deadlocking.
        callback = g_state.touch;
    }
    if (callback == nullptr) return false;
    callback(info);
    return true;
}

namespace {
// The place GetTouchSamplePlace gives inside the callback DeliverMessage runs (its thread only).
thread_local const KDTouchSamplePlace* t_place = nullptr;
}  // namespace

// All samples share one KDTouchSamplePlace, and only index changes between them. With three
// samples the callback sees index 0, 1, 2, each with count 3. Delivery stops at the first sample
// that finds no callback registered, and the function returns false.
bool DeliverMessage(const std::vector<TOUCH_INFO>& samples, int32_t padSampleRate, int64_t laterMs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    KDTouchSamplePlace place{};
    // tv_sec is widened to 64 bits before the multiply. For example, laterMs 5 adds 5000000 ns to
    // the monotonic time.
    place.receivedNs = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec + laterMs * 1000000;
    place.count = static_cast<uint32_t>(samples.size());
    place.padSampleRate = padSampleRate;
    for (const TOUCH_INFO& s : samples) {
        // t_place is set only around each callback. GetTouchSamplePlace called inside the callback
        // on this thread sees this sample's place, while other threads and later calls see null.
        t_place = &place;
        const bool delivered = DeliverTouch(s);
        t_place = nullptr;
        if (!delivered) return false;
        ++place.index;
    }
    return true;
}

const KDTouchSamplePlace* CurrentPlace() { return t_place; }

bool DeliverTouch(int32_t x, int32_t y, int32_t pressure, int32_t btnId) {
    // The fields are listed in TOUCH_INFO order: x, y, pressure, btnId.
    return DeliverTouch(TOUCH_INFO{x, y, pressure, btnId});
}

bool DeliverEvaluation(int ret, int choice, int flag) {
    KDEvaluateCallback callback;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        callback = g_state.evaluate;
    }
    if (callback == nullptr) return false;
    callback(ret, choice, flag);
    return true;
}

bool TouchCallbackRegistered() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.touch != nullptr;
}

}  // namespace fakedev

using fakedev::g_mutex;
using fakedev::g_state;

extern "C" {

// Writes only "Success" for 0 and "Error" for anything else, so text must hold at least 8 bytes.
void GetErrorMessage(int code, char* text) { std::strcpy(text, code == 0 ? "Success" : "Error"); }

int GetDeviceInfo(DEVICE_INFO* info) {
    const int ret = fakedev::Request("GetDeviceInfo", "GetDeviceInfo()");
    // The record is copied out only on success, so a programmed failure leaves *info untouched.
    if (ret == 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        *info = g_state.info;
    }
    return ret;
}

int SetDeviceInfo(const char*, const char*, const char*) {
    return fakedev::Request("SetDeviceInfo", "SetDeviceInfo()");
}

int GetDeviceStatus(void) { return fakedev::Request("GetDeviceStatus", "GetDeviceStatus()"); }

int RegisterDeviceStatusCallBack(KDDeviceStatusCallback callback) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_state.calls.push_back("RegisterDeviceStatusCallBack");
        auto it = g_state.results.find("RegisterDeviceStatusCallBack");
        // A programmed nonzero result refuses the registration. The call is still recorded and the
        // previous callback stays. No hook runs for this function.
        if (it != g_state.results.end() && it->second != 0) return it->second;
        g_state.status = callback;
    }
    return 0;
}

int UnregisterDeviceStatusCallBack(KDDeviceStatusCallback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.calls.push_back("UnregisterDeviceStatusCallBack");
    g_state.status = nullptr;
    return 0;
}

int RegisterTouchInfoCallBack(KDTouchInfoCallback callback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.calls.push_back("RegisterTouchInfoCallBack");
    // Always succeeds and replaces any earlier callback. No programmed result applies here.
    g_state.touch = callback;
    return 0;
}

int UnregisterTouchInfoCallBack(KDTouchInfoCallback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.calls.push_back("UnregisterTouchInfoCallBack");
    const bool had = g_state.touch != nullptr;
    g_state.touch = nullptr;
    // Gives 1 when nothing was registered and 0 otherwise; the callback is cleared either way.
    return had ? 0 : 1;
}

int SetCmdToDevice(int flag) {
    return fakedev::Request("SetCmdToDevice", "SetCmdToDevice(" + std::to_string(flag) + ")");
}

int SetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The callback is stored before Request runs the hook. A hook, or a later
        // DeliverEvaluation, therefore finds it even when the programmed result is nonzero.
        g_state.evaluate = callback;
    }
    return fakedev::Request("SetEvaluateCmd", "SetEvaluateCmd(" + std::to_string(flag) + "," + std::to_string(timeout) +
                                                  "," + std::to_string(num) + ")");
}

int SetDeskTopPic(const char* path) {
    // A null path is recorded as "SetDeskTopPic()".
    return fakedev::Request("SetDeskTopPic", "SetDeskTopPic(" + std::string(path != nullptr ? path : "") + ")");
}

int regEventCallback(KDEventCallback) { return 0; }

// The first supported pair, as a real pad of the list would give.
int GetPadUsbIdentity(KDPadUsbIdentity* identity) {
    // Gives 12 for a null out pointer, as GetTouchSamplePlace does. Otherwise the identity is
    // zeroed first, so fields not set below are 0.
    if (identity == nullptr) return 12;
    *identity = KDPadUsbIdentity{};
    identity->vendorId = 0x206D;
    identity->productId = 0x0003;
    identity->releaseNumber = 0x0102;
    std::strcpy(identity->manufacturer, "Inkwise GmbH");
    std::strcpy(identity->product, "SP500 Signature Pad");
    std::strcpy(identity->serial, "IW5000000001");
    return 0;
}

int GetTouchSamplePlace(KDTouchSamplePlace* place) {
    if (place == nullptr) return 12;
    const KDTouchSamplePlace* current = fakedev::CurrentPlace();
    // Gives 1 outside a DeliverMessage callback on this thread, including inside callbacks reached
    // through DeliverTouch directly.
    if (current == nullptr) return 1;
    *place = *current;
    return 0;
}

}  // extern "C"
