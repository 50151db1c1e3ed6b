// The built-in signature: strokes through hand-placed points, written at a varying speed.
#include "PadSignature.h"

#include <algorithm>
#include <cmath>

namespace padsim {

namespace {

struct Pt {
    double x, y;
};

// Strokes in a 1000 x 600 design space (the 5:3 of an 800 x 480 pad).
const std::vector<std::vector<Pt>>& strokes() {
    static const std::vector<std::vector<Pt>> s = {
        // A looping capital "M".
        {{110, 400},
         {128, 300},
         {150, 190},
         {178, 128},
         {205, 170},
         {222, 290},
         {232, 395},
         {246, 285},
         {272, 168},
         {305, 120},
         {333, 178},
         {344, 300},
         {350, 405},
         {372, 440},
         {398, 395}},
        // A cursive run of small letters with one tall loop.
        {{395, 340},
         {420, 300},
         {438, 345},
         {455, 300},
         {472, 350},
         {500, 330},
         {520, 250},
         {532, 160},
         {540, 240},
         {546, 350},
         {575, 310},
         {600, 345},
         {628, 300},
         {652, 352},
         {685, 305},
         {710, 350},
         {742, 318},
         {768, 352},
         {800, 300}},
        // The dot.
        {{462, 262}, {466, 258}, {469, 261}},
        // The underline flourish, pressed harder in the middle.
        {{160, 475}, {300, 458}, {460, 450}, {620, 447}, {760, 432}, {860, 400}, {905, 360}},
    };
    return s;
}

// Catmull-Rom point between p1 and p2.
Pt spline(const Pt& p0, const Pt& p1, const Pt& p2, const Pt& p3, double t) {
    double t2 = t * t, t3 = t2 * t;
    auto f = [&](double a, double b, double c, double d) {
        return 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 + (-a + 3 * b - 3 * c + d) * t3);
    };
    return {f(p0.x, p1.x, p2.x, p3.x), f(p0.y, p1.y, p2.y, p3.y)};
}

// A finely sampled polyline through the stroke's points.
std::vector<Pt> densify(const std::vector<Pt>& p) {
    std::vector<Pt> out;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        const Pt& a = p[i == 0 ? 0 : i - 1];
        const Pt& d = p[std::min(i + 2, p.size() - 1)];
        for (int k = 0; k < 40; ++k) out.push_back(spline(a, p[i], p[i + 1], d, k / 40.0));
    }
    if (!p.empty()) out.push_back(p.back());
    return out;
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kBaseSpeed = 0.9;  // design units per millisecond (a 100 mm/s pen on a 5-inch pad)
constexpr int kPenUpMs = 180;       // pen in the air between strokes

}  // namespace

std::vector<PenSample> makeSignature(int width, int height, int pressureLevel, int sampleRate) {
    std::vector<PenSample> out;
    if (width < 2 || height < 2 || pressureLevel < 1 || sampleRate < 1) return out;
    const double stepMs = 1000.0 / sampleRate;
    auto toPad = [&](const Pt& p, PenSample* s) {
        s->x = std::clamp(static_cast<int>(std::lround(p.x * width / 1000.0)), 1, width - 1);
        s->y = std::clamp(static_cast<int>(std::lround(p.y * height / 600.0)), 1, height - 1);
    };
    double clockMs = 0;
    int strokeNo = 0;
    for (const auto& stroke : strokes()) {
        std::vector<Pt> line = densify(stroke);
        std::vector<double> arc(line.size(), 0.0);
        for (size_t i = 1; i < line.size(); ++i)
            arc[i] = arc[i - 1] + std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
        const double total = arc.back();
        size_t seg = 0;
        double s = 0;
        PenSample last;
        for (;;) {
            while (seg + 1 < line.size() && arc[seg + 1] < s) ++seg;
            Pt p = line.back();
            if (seg + 1 < line.size() && arc[seg + 1] > arc[seg]) {
                double f = (s - arc[seg]) / (arc[seg + 1] - arc[seg]);
                p = {line[seg].x + f * (line[seg + 1].x - line[seg].x),
                     line[seg].y + f * (line[seg + 1].y - line[seg].y)};
            }
            // Pressure: rises over the first 12 % of the stroke, falls over the last 15 %, and
            // wavers in between; the flourish is pressed harder in its middle.
            double u = total > 0 ? s / total : 1.0;
            double envelope = std::min(1.0, u / 0.12) * std::min(1.0, (1.0 - u) / 0.15 + 0.2);
            double waver = 0.75 + 0.2 * std::sin(2 * kPi * s / 170.0 + strokeNo) + 0.05 * std::sin(2 * kPi * s / 37.0);
            if (strokeNo == 3) waver *= 0.8 + 0.4 * std::sin(kPi * u);
            double level = pressureLevel * (0.12 + 0.7 * envelope * waver);
            PenSample sample;
            sample.timeMs = static_cast<int>(std::lround(clockMs));
            toPad(p, &sample);
            sample.pressure = std::clamp(static_cast<int>(std::lround(level)), 1, pressureLevel);
            out.push_back(sample);
            last = sample;
            if (s >= total) break;
            // Slower in the turns of the loops, faster on the long runs.
            double speed = kBaseSpeed * (0.65 + 0.35 * std::fabs(std::sin(2 * kPi * s / 260.0 + 0.5 * strokeNo)));
            s = std::min(total, s + speed * stepMs);
            clockMs += stepMs;
        }
        clockMs += stepMs;
        last.timeMs = static_cast<int>(std::lround(clockMs));
        last.pressure = 0;
        out.push_back(last);
        clockMs += kPenUpMs;
        ++strokeNo;
    }
    return out;
}

}  // namespace padsim
