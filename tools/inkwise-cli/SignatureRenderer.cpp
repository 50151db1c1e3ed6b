// SignatureRenderer: OpenCV drawing of the strokes and image encoding.
#include "SignatureRenderer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Pressure scale when the pad's is unknown.
constexpr int kDefaultPressureLevel = 2048;

// Extensions offered; those whose writer this OpenCV build lacks are left out of the list.
const char* const kCandidateExtensions[] = {".png",  ".jpg",  ".jpeg", ".bmp", ".tif",
                                            ".tiff", ".webp", ".ppm",  ".pgm", ".pnm"};

bool HaveWriter(const std::string& path) {
    try {
        // cv::haveImageWriter chooses by the file name's extension; an exception from OpenCV
        // counts as no writer.
        return cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

// The directory part of path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "sig.png" gives ".", "/sig.png" gives "/", and "out/sig.png" gives "out".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SignatureRenderer::SignatureRenderer(int width, int height, int pressureLevel)
    : m_width(width), m_height(height), m_pressureLevel(pressureLevel > 0 ? pressureLevel : kDefaultPressureLevel) {}

int SignatureRenderer::Thickness(int pressure) const {
    // The pressure is clamped to [0, m_pressureLevel], and long long keeps the product from
    // overflowing. With level 2048: 0 gives 1, 1024 gives 1 + 1024*5/2048 = 3, and 2048 or more
    // gives 6.
    const long long p = std::clamp<long long>(pressure, 0, m_pressureLevel);
    return static_cast<int>(1 + p * (kMaxThickness - 1) / m_pressureLevel);
}

bool SignatureRenderer::Write(const std::vector<TOUCH_INFO>& samples, const std::string& path,
                              std::string* error) const {
    try {
        // Rows are the height and columns the width, three 8-bit channels all 255, so the page
        // starts white.
        cv::Mat image(m_height, m_width, CV_8UC3, cv::Scalar(255, 255, 255));
        const cv::Scalar ink(0, 0, 0);
        bool penDown = false;
        cv::Point last;
        for (const TOUCH_INFO& s : samples) {
            // Any sample without pressure ends the stroke, so the next pressed sample starts a new
            // one instead of joining across the gap.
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
        // errno is cleared so that a stale value is not shown when imwrite fails without setting
        // it.
        errno = 0;
        if (!cv::imwrite(path, image)) {
            *error = "cannot write " + path + (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
            return false;
        }
        return true;
    } catch (const cv::Exception& e) {
        // OpenCV's text names its own source lines: the user gets the file and the cause.
        *error = "cannot write " + path + " (the image encoder failed: " + e.err + ")";
        return false;
    }
}

std::string SignatureRenderer::SupportedExtensions() {
    std::string list;
    for (const char* ext : kCandidateExtensions) {
        // Writers are chosen by extension alone, so a dummy name "x.png" is enough to test each
        // one.
        if (!HaveWriter(std::string("x") + ext)) continue;
        if (!list.empty()) list += ", ";
        list += ext;
    }
    return list;
}

bool SignatureRenderer::CheckOutput(const std::string& path, std::string* error) {
    if (!HaveWriter(path)) {
        *error = path + ": unknown image type; the name must end in one of " + SupportedExtensions();
        return false;
    }
    struct stat st;
    // An existing target must be a non-directory this user may write, since it will be replaced.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = path + " is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = path + " cannot be written: " + strerror(errno);
            return false;
        }
        return true;
    }
    // A new file needs its parent to be an existing directory with write and search permission, so
    // the entry can be created there.
    const std::string dir = DirectoryOf(path);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + ": the directory " + dir + " does not exist";
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = path + ": the directory " + dir + " cannot be written: " + strerror(errno);
        return false;
    }
    return true;
}
