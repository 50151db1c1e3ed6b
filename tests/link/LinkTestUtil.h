// Helpers for link tests: an independent CRC-16/USB, hand-built reports, and a recorder of
// delivered messages that tests wait on with deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace linktest {

// Randomised fault tests: the seed from INKWISE_FAULT_SEED (a fresh one without it) and a count
// from the named variable (fallback without it), both printed so that a failing run can be
// repeated.
inline unsigned FaultSeed() {
    const char* text = std::getenv("INKWISE_FAULT_SEED");
    const unsigned seed =
        text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
    std::cout << "INKWISE_FAULT_SEED=" << seed << std::endl;
    return seed;
}
inline int FaultCount(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    const int count = text != nullptr ? std::atoi(text) : fallback;
    std::cout << variable << "=" << count << std::endl;
    return count;
}

// Bit-by-bit CRC-16/USB (reflected 0x8005, init and final xor 0xFFFF): written apart from the
// library's table-driven one, so that it can judge it. Check value 0xB4C8 for "123456789".
inline uint16_t Crc16Usb(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A 1024-byte input report (no report id), header written byte by byte in network order.
// lengthField < 0: 12 + payload size. The checksum is correct unless badCrc.
inline std::vector<uint8_t> MakeReport(uint16_t cmdId, uint16_t flag, uint32_t offset, const std::string& payload,
                                       bool badCrc = false, int lengthField = -1) {
    std::vector<uint8_t> r(1024, 0);
    const uint16_t length = static_cast<uint16_t>(lengthField < 0 ? 12 + payload.size() : lengthField);
    r[0] = cmdId >> 8;
    r[1] = cmdId & 0xFF;
    r[2] = flag >> 8;
    r[3] = flag & 0xFF;
    r[4] = length >> 8;
    r[5] = length & 0xFF;
    r[8] = offset >> 24;
    r[9] = (offset >> 16) & 0xFF;
    r[10] = (offset >> 8) & 0xFF;
    r[11] = offset & 0xFF;
    for (size_t i = 0; i < payload.size() && i < 1012; ++i) r[12 + i] = static_cast<uint8_t>(payload[i]);
    const size_t covered = length <= 1024 ? length : 1024;
    uint16_t crc = Crc16Usb(r.data(), covered);
    if (badCrc) crc ^= 0x5A5A;
    r[6] = crc >> 8;
    r[7] = crc & 0xFF;
    return r;
}

// The reports of one message as the pad sends them: 1012-byte pieces, last one flagged.
inline std::vector<std::vector<uint8_t>> SplitMessage(uint16_t cmdId, const std::string& text, uint16_t layerFlag = 0) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    do {
        const size_t n = text.size() - pos < 1012 ? text.size() - pos : 1012;
        const bool last = pos + n == text.size();
        out.push_back(MakeReport(cmdId, static_cast<uint16_t>(layerFlag | (last ? 1 : 0)), static_cast<uint32_t>(pos),
                                 text.substr(pos, n)));
        pos += n;
    } while (pos < text.size());
    return out;
}

// Text of `size` bytes, recognisable and varying.
inline std::string Filler(size_t size, char tag = 'a') {
    std::string s(size, ' ');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(tag + (i % 23));
    return s;
}

// Collects values delivered on library threads; tests wait for them with deadlines.
template <typename T>
class Recorder {
public:
    void Add(const T& v) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(v);
        m_cv.notify_all();
    }
    std::vector<T> Values() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.size();
    }
    // Waits until pred holds for the values so far, or timeoutMs passes.
    bool WaitUntil(const std::function<bool(const std::vector<T>&)>& pred, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_values); });
    }
    bool WaitForCount(size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_values.size() >= n; });
    }
    bool WaitFor(const T& v, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const T& x : m_values)
                if (x == v) return true;
            return false;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<T> m_values;
};

// Number of threads of this process.
int ThreadCount();

// Waits up to `deadlineMs` for the number of threads of this process to become `expected` and
// returns the last number seen. A joined thread can still be counted by the kernel for a moment
// after pthread_join returns (the join wakes when the thread clears its id, before the kernel
// releases it), so a count taken right after a join may be one too high on a loaded machine.
int ThreadCountSettlesAt(int expected, int deadlineMs = 2000);

// Waits up to `deadlineMs` until every name in `names` is the name of one of this process's threads
// (as /proc/self/task/*/comm gives it); the names missing at the end.
std::vector<std::string> ThreadNamesMissing(const std::vector<std::string>& names, int deadlineMs = 5000);

// Broadcasts a kernel-style uevent ("action@devpath", then ACTION and SUBSYSTEM fields) on the
// uevent netlink group 1. Needs root.
bool BroadcastUevent(const std::string& header);

}  // namespace linktest
