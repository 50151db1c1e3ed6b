// Kernel uevent messages into the hot-plug monitor's classification. The monitor receives up to
// 1024 bytes and looks only at the header, the text before the first zero byte within the bytes
// received; this target cuts the header the same way and classifies it for a pad id pair.
//
// Input: vid u16, pid u16 (big-endian), then the received bytes (at most 1024 are used).
//
// Checked besides the sanitizers: "add" and "remove" only for a header that begins with "add@" or
// "remove@" and names "hidraw" and the pair (as "%04x:%04x" or "%04X:%04X"), and always for such a
// header when the pair is known (both ids non-zero).
#include "FuzzInput.h"
#include "HidLibraryMgr.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Input in(data, size);
    const uint16_t vid = in.u16();
    const uint16_t pid = in.u16();
    std::string received = in.bytes(HidLibraryMgr::kUeventBufferSize);
    const std::string header(received.c_str(), strnlen(received.c_str(), received.size()));

    const HidLibraryMgr::UeventAction action = HidLibraryMgr::ClassifyUevent(header, vid, pid);

    char lower[16], upper[16];
    snprintf(lower, sizeof lower, "%04x:%04x", vid, pid);
    snprintf(upper, sizeof upper, "%04X:%04X", vid, pid);
    const bool aboutPad = vid != 0 && pid != 0 && header.find("hidraw") != std::string::npos &&
                          (header.find(lower) != std::string::npos || header.find(upper) != std::string::npos);
    using Action = HidLibraryMgr::UeventAction;
    FUZZ_CHECK(action == Action::kNone || action == Action::kAdd || action == Action::kRemove);
    FUZZ_CHECK((action == Action::kAdd) == (aboutPad && StartsWith(header, "add@")));
    FUZZ_CHECK((action == Action::kRemove) == (aboutPad && StartsWith(header, "remove@")));
    return 0;
}
