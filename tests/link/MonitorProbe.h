// Waiting until a device manager's hot-plug monitor listens (it binds its socket on its own thread).
#pragma once

#include "HidLibraryMgr.h"
#include "LinkTestUtil.h"

#include <chrono>
#include <thread>

namespace linktest {

// Broadcasts an event of no interest to the manager until the monitor has received one. Root only.
inline bool WaitUntilMonitorHears(const HidLibraryMgr& mgr, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!BroadcastUevent("change@/devices/virtual/inkwise-link-test-probe")) return false;
        for (int i = 0; i < 10; ++i) {
            if (mgr.UeventsReceived() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return mgr.UeventsReceived() > 0;
}

}  // namespace linktest
