// Owner types for hidapi's handles: an open device closed with hid_close, a device list freed
// with hid_free_enumeration.
#pragma once

#include <memory>

struct hid_device_;
typedef struct hid_device_ hid_device;
struct hid_device_info;

struct HidDeviceCloser {
    void operator()(hid_device* device) const;
};
using HidDevicePtr = std::unique_ptr<hid_device, HidDeviceCloser>;

struct HidEnumerationFree {
    void operator()(hid_device_info* list) const;
};
using HidEnumerationPtr = std::unique_ptr<hid_device_info, HidEnumerationFree>;
