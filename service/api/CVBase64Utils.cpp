// CVBase64Utils: image encoding (OpenCV) followed by Base64.
#include "CVBase64Utils.h"

#include "Base64Utils.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <exception>
#include <vector>

namespace {

// Encodes into bytes; false when the encoder refuses. Throws what OpenCV throws.
bool EncodeImage(const cv::Mat& image, const std::string& ext, std::vector<unsigned char>* bytes) {
    if (ext == ".jpg") {
        const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, CVBase64Utils::kJpegQuality};
        return cv::imencode(ext, image, *bytes, params);
    }
    return cv::imencode(ext, image, *bytes);
}

std::string BytesToBase64(const std::vector<unsigned char>& bytes) {
    size_t textLen = 0;
    if (!Base64Utils::Base64Encode(bytes.data(), bytes.size(), nullptr, &textLen)) return {};
    std::string text(textLen, '\0');
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&text[0]),
                              &textLen);
    return text;
}

}  // namespace

std::string CVBase64Utils::Mat2Base64(const cv::Mat& image, const std::string& ext) {
    try {
        std::vector<unsigned char> bytes;
        if (!EncodeImage(image, ext, &bytes)) return {};
        return BytesToBase64(bytes);
    } catch (const std::exception&) {
        // cv::Exception (empty image, unknown extension, ...) or an allocation failure.
        printf("MatToBase64 Exception\n");
        return {};
    }
}
