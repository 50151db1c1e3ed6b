// The pad's records of a file being received from the host and of its own file being sent.
// Private to PadDevice.
#pragma once

#include <cstdint>
#include <string>

#include "PadDevice.h"

namespace padsim {

// Announced by the host's "file_info"; data reports append to it in order.
struct PadDevice::IncomingFile {
    std::string name;
    std::string type;
    std::string md5;  // as announced
    bool isDir = false;
    int64_t size = 0;
    bool started = false;  // the first data report fixed cmdId
    uint16_t cmdId = 0;
    wire::Bytes data;
};

// The pad's own file: announced, sent as data reports from position, resumed after a loss
// report. The published state is PadDevice::m_outgoingInfo.
struct PadDevice::OutgoingJob {
    SendFileOptions options;
    wire::Bytes data;
    std::string md5;
    uint16_t cmdId = 0;                                     // of the current run's data reports
    int64_t position = 0;                                   // next file offset to send
    uint64_t timer = 0;                                     // time-out of the answer awaited, 0 when none
    bool lost = false, corrupted = false, garbled = false;  // each fault hits once
};

}  // namespace padsim
