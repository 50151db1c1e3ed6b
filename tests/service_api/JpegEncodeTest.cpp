// The service's JPEG encoding (libjpeg, driven as OpenCV's encoder drives it) gives the very bytes
// of cv::imencode for the same image and quality; formats that are not built in fail as before.
#include "CVBase64Utils.h"

#include "Base64Utils.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

namespace {

std::string Base64Of(const std::vector<unsigned char>& bytes) {
    size_t n = 0;
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), nullptr, &n);
    std::string text(n, '\0');
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&text[0]), &n);
    return text;
}

// What OpenCV's encoder gives for ext (with quality, or its defaults when quality < 0).
std::string OpenCvBase64(const cv::Mat& image, const std::string& ext, int quality) {
    std::vector<unsigned char> bytes;
    std::vector<int> params;
    if (quality >= 0) params = {cv::IMWRITE_JPEG_QUALITY, quality};
    EXPECT_TRUE(cv::imencode(ext, image, bytes, params));
    return Base64Of(bytes);
}

cv::Mat Signature(int width, int height) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::RNG rng(7);
    cv::Point last(width / 10, height / 2);
    for (int i = 0; i < 300; ++i) {
        const cv::Point next(last.x + rng.uniform(-3, 7), last.y + rng.uniform(-9, 10));
        cv::line(image, last, next, cv::Scalar(0, 0, 0), rng.uniform(1, 11), cv::LINE_AA, 0);
        last = next;
    }
    return image;
}

cv::Mat Noise(int width, int height, int type) {
    cv::Mat image(height, width, type);
    cv::RNG rng(11);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

TEST(JpegEncode, SameBytesAsOpenCvAtQuality50) {
    const std::vector<cv::Mat> images = {
        cv::Mat(480, 800, CV_8UC3, cv::Scalar(255, 255, 255)),  // a fresh signature image
        Signature(800, 480),
        Signature(1280, 800),
        Noise(800, 480, CV_8UC3),
        Noise(13, 7, CV_8UC3),  // sizes that are not whole blocks
        Noise(1, 1, CV_8UC3),
        Noise(64, 48, CV_8UC1),                              // grey
        Noise(200, 100, CV_8UC3)(cv::Rect(17, 9, 101, 53)),  // rows not contiguous
    };
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(CVBase64Utils::Mat2Base64(images[i], ".jpg"), OpenCvBase64(images[i], ".jpg", 50)) << "image " << i;
}

TEST(JpegEncode, OtherJpegExtensionsUseTheDefaultQuality) {
    const cv::Mat image = Signature(800, 480);
    EXPECT_EQ(CVBase64Utils::Mat2Base64(image, ".jpeg"), OpenCvBase64(image, ".jpeg", -1));
    EXPECT_EQ(CVBase64Utils::Mat2Base64(image, ".JPG"), OpenCvBase64(image, ".JPG", -1));
}

TEST(JpegEncode, FailuresGiveAnEmptyText) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(CVBase64Utils::Mat2Base64(cv::Mat(), ".jpg"), "");
    EXPECT_EQ(CVBase64Utils::Mat2Base64(Signature(80, 48), ".png"), "");
    EXPECT_EQ(CVBase64Utils::Mat2Base64(cv::Mat(48, 80, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)), ".jpg"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MatToBase64 Exception\nMatToBase64 Exception\nMatToBase64 Exception\n");
}

}  // namespace
