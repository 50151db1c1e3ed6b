// CVBase64Utils: an OpenCV image as Base64 text of an encoded image file.
#pragma once

#include <string>

namespace cv {
class Mat;
}

class CVBase64Utils {
public:
    // Quality of ".jpg" images sent to the page.
    static constexpr int kJpegQuality = 50;

    // Encodes image in the format named by ext and returns the file's bytes as Base64 text (RFC
    // 4648, padded, no line breaks). ".jpg" is JPEG at kJpegQuality, the bytes OpenCV's encoder
    // gives; ".jpeg" and ".jpe" (any case) are JPEG at the encoder's default quality 95; image is
    // 8-bit grey or BGR. Other formats are not built in. When encoding fails or the format is not
    // built in, prints "MatToBase64 Exception" and returns an empty text. Never throws. Any thread;
    // image must not change during the call.
    static std::string Mat2Base64(const cv::Mat& image, const std::string& ext);
};
