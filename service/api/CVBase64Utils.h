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

    // Encodes image in the format named by ext (".jpg": JPEG at kJpegQuality; any other extension:
    // that format with the encoder's defaults) and returns the file's bytes as Base64 text (RFC
    // 4648, padded, no line breaks). When encoding fails, prints "MatToBase64 Exception" and returns
    // an empty text. Never throws. Any thread; image must not change during the call.
    static std::string Mat2Base64(const cv::Mat& image, const std::string& ext);
};
