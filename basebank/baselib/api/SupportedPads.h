// The USB vendor/product pairs of the supported signature pads, in the order they are tried.
// The one list: the library, inkwise-cli and the tests read it here; scripts/pad-ids reads it for
// the shell (scripts/start-service) and writes the package's udev rule from it at build time.
// Keep one {0xVVVV, 0xPPPP} pair per entry: that is the form scripts/pad-ids reads.
#pragma once

struct PadId {
    unsigned short vendorId;
    unsigned short productId;
};

constexpr PadId kPadIds[] = {
    {0x206D, 0x0003}, {0x0471, 0x0017}, {0x261A, 0x0A02}, {0x261A, 0x0A01}, {0x2207, 0x0019},
};
constexpr int kPadIdCount = static_cast<int>(sizeof kPadIds / sizeof kPadIds[0]);

// The list as the two id arrays the device manager takes (it wants them writable).
struct PadIdArrays {
    unsigned short vids[kPadIdCount];
    unsigned short pids[kPadIdCount];
    PadIdArrays() {
        for (int i = 0; i < kPadIdCount; ++i) {
            vids[i] = kPadIds[i].vendorId;
            pids[i] = kPadIds[i].productId;
        }
    }
};
