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

// The physical figures of each supported model, as this product takes them: the model's nominal
// sample rate and the size of its signing area (resolution = the signing area's width and height
// in pad units over these millimetres). One entry per pair above, the ids written flat (not as a
// {vendor, product} pair, which scripts/pad-ids would take for another pad).
struct PadModel {
    unsigned short vendorId;
    unsigned short productId;
    int sampleRate;        // samples per second the pad sends while the pen touches
    double activeWidthMm;  // the signing area's size
    double activeHeightMm;
};

constexpr PadModel kPadModels[] = {
    {0x206D, 0x0003, 200, 108.0, 64.8}, {0x0471, 0x0017, 200, 96.0, 60.0},  {0x261A, 0x0A02, 220, 152.0, 91.2},
    {0x261A, 0x0A01, 220, 108.0, 64.8}, {0x2207, 0x0019, 200, 154.2, 86.7},
};
static_assert(sizeof kPadModels / sizeof kPadModels[0] == sizeof kPadIds / sizeof kPadIds[0],
              "one model entry per supported pad");

// The model entry of a vendor/product pair; null for a pad not in the list.
constexpr const PadModel* FindPadModel(unsigned short vendorId, unsigned short productId) {
    for (const PadModel& model : kPadModels)
        if (model.vendorId == vendorId && model.productId == productId) return &model;
    return nullptr;
}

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
