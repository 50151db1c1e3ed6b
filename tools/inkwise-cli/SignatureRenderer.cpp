// SignatureRenderer: OpenCV drawing of the strokes and image encoding.
#include "SignatureRenderer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

// Pressure scale when the pad's is unknown.
constexpr int kDefaultPressureLevel = 2048;

}  // namespace

SignatureRenderer::SignatureRenderer(int width, int height, int pressureLevel)
    : m_width(width), m_height(height),
      m_pressureLevel(pressureLevel > 0 ? pressureLevel : kDefaultPressureLevel) {}

int SignatureRenderer::Thickness(int pressure) const {
    const long long p = std::clamp<long long>(pressure, 0, m_pressureLevel);
    return static_cast<int>(1 + p * (kMaxThickness - 1) / m_pressureLevel);
}

bool SignatureRenderer::Write(const std::vector<TOUCH_INFO>& samples, const std::string& path,
                              std::string* error) const {
    try {
        cv::Mat image(m_height, m_width, CV_8UC3, cv::Scalar(255, 255, 255));
        const cv::Scalar ink(0, 0, 0);
        bool penDown = false;
        cv::Point last;
        for (const TOUCH_INFO& s : samples) {
            if (s.pressure <= 0) {
                penDown = false;
                continue;
            }
            const cv::Point here(s.x, s.y);
            // A stroke's first sample is a dot; later ones join the previous sample.
            cv::line(image, penDown ? last : here, here, ink, Thickness(s.pressure), cv::LINE_AA);
            last = here;
            penDown = true;
        }
        if (!cv::imwrite(path, image)) {
            *error = "cannot write " + path + " (unknown image type or unwritable place)";
            return false;
        }
        return true;
    } catch (const cv::Exception& e) {
        *error = "cannot write " + path + ": " + e.what();
        return false;
    }
}
