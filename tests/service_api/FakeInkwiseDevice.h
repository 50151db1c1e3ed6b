// A fake of the device library's exported functions for the service's tests: programmable
// results, a record of every call, the registered callbacks, and hooks that run inside the
// blocking requests (on the caller's thread) to play the library's receive thread.
#pragma once

#include "InkwiseDevice.h"

#include <functional>
#include <string>
#include <vector>

namespace fakedev {

// Clears results (all 0), the record, the callbacks, the hook and the device record.
void Reset();

// Result of a request function by name ("GetDeviceStatus", "GetDeviceInfo", "SetCmdToDevice",
// "SetEvaluateCmd", "RegisterDeviceStatusCallBack").
void SetResult(const std::string& func, int ret);
// Record GetDeviceInfo copies out when its result is 0.
void SetDeviceInfo(const DEVICE_INFO& info);
DEVICE_INFO MakeDeviceInfo(int64_t width, int64_t height, int32_t pressureLevel);

// Every call so far, in order, written like "SetCmdToDevice(1)" or "RegisterTouchInfoCallBack".
std::vector<std::string> Calls();

// Runs inside every request function, before it returns, on the caller's thread. Null: none.
void SetRequestHook(std::function<void(const std::string& func)> hook);

// Calls the registered touch callback as the library's receive thread does; false when none is
// registered.
bool DeliverTouch(const TOUCH_INFO& info);
bool DeliverTouch(int32_t x, int32_t y, int32_t pressure, int32_t btnId = -1);
// Delivers samples as one pad message received now (plus laterMs), with the pad's reported rate
// (0: none): GetTouchSamplePlace gives each its place inside the callback.
bool DeliverMessage(const std::vector<TOUCH_INFO>& samples, int32_t padSampleRate, int64_t laterMs = 0);
const KDTouchSamplePlace* CurrentPlace();
// Calls the callback given to the last SetEvaluateCmd; false when there was none.
bool DeliverEvaluation(int ret, int choice, int flag);
bool TouchCallbackRegistered();

}  // namespace fakedev
