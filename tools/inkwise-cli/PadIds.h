// The USB vendor/product pairs of the supported signature pads, in the order they are tried.
#pragma once

struct PadId {
    unsigned short vendorId;
    unsigned short productId;
};

constexpr PadId kPadIds[] = {
    {0x206D, 0x0003}, {0x0471, 0x0017}, {0x261A, 0x0A02}, {0x261A, 0x0A01}, {0x2207, 0x0019},
};
constexpr int kPadIdCount = static_cast<int>(sizeof kPadIds / sizeof kPadIds[0]);
