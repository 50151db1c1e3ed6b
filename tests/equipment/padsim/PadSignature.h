// The pad's built-in handwritten signature: pen samples with times, as a person writes it.
#pragma once

#include <vector>

namespace padsim {

struct PenSample {
    int timeMs = 0;  // since the pen first touched
    int x = 0;
    int y = 0;
    int pressure = 0;  // 0 only on the lift sample that ends each stroke
};

// Several strokes (a looping capital, a cursive run, a dot, an underline flourish) scaled to a
// width x height signing area, with pressure rising after touch-down, varying along the stroke
// and falling before the lift, sampled sampleRate times a second. Each stroke ends with one
// sample of pressure 0 at its last point; between strokes the pen is in the air (no samples).
// Pressures lie in 1..pressureLevel while the pen is down; no sample is at (0, 0).
// Deterministic: the same arguments give the same samples.
std::vector<PenSample> makeSignature(int width, int height, int pressureLevel, int sampleRate);

}  // namespace padsim
