// service_image_bench: the work behind one "SignImgInfo" message (eleven samples drawn, the JPEG
// encode, Base64 and the styled JSON) against a bare cv::imencode of the same image.
//
// Usage: service_image_bench [rounds]   (default 2000). Prints medians and the ratio.
#include "FakeInkwiseDevice.h"
#include "KDInkoraServer.h"

#include <easylogging++.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

INITIALIZE_EASYLOGGINGPP

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr int kPressureLevel = 2048;
constexpr int kSamplesPerMessage = 11;
constexpr int kPathSamples = 315;  // one loop of the path; the path repeats exactly

// The dispatcher with its messages counted and dropped.
class BenchServer : public KDInkoraServer {
public:
    BenchServer() { SetInstanceForTest(this); }
    ~BenchServer() override {
        StopServing();
        SetInstanceForTest(nullptr);
    }
    size_t messages = 0;
    size_t bytes = 0;

protected:
    void PostToPages(ClientId, const std::string& text, bool) override {
        ++messages;
        bytes = text.size();
    }
};

// A signature-like closed path: a loop with varying pressure, never lifting.
TOUCH_INFO PathSample(int i) {
    const double t = 2 * M_PI * (i % kPathSamples) / kPathSamples;
    TOUCH_INFO s;
    s.x = static_cast<int32_t>(400 + 300 * std::sin(t) + 40 * std::sin(7 * t));
    s.y = static_cast<int32_t>(240 + 150 * std::sin(2 * t) + 30 * std::cos(5 * t));
    s.pressure = static_cast<int32_t>(600 + 500 * std::sin(3 * t));
    s.btnId = -1;
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    // Keep the request log off the figures.
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::setDefaultConfigurations(quiet, true);

    fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(kWidth, kHeight, kPressureLevel));
    BenchServer server;
    server.HandlerWsMsg(1, R"({"func":"GetDeviceInfo"})");
    server.HandlerWsMsg(1, R"({"func":"SetCmdToDevice","flag":1})");
    if (!server.WaitUntilIdle(std::chrono::seconds(10))) return 1;

    // The same strokes drawn into a plain image, sample for sample (each sample redraws the last
    // three segments): the image the bare encode gets stays the one the dispatcher encodes.
    cv::Mat image(kHeight, kWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<cv::Point> window(4, cv::Point(PathSample(0).x, PathSample(0).y));
    auto drawPlain = [&](const TOUCH_INFO& s) {
        window.erase(window.begin());
        window.emplace_back(s.x, s.y);
        for (int k = 0; k < 3; ++k)
            cv::line(image, window[k], window[k + 1], cv::Scalar(0, 0, 0), s.pressure * 9 / kPressureLevel + 1,
                     cv::LINE_AA);
    };
    auto feed = [&](int index) {
        const TOUCH_INFO s = PathSample(index);
        drawPlain(s);
        KDInkoraServer::touch_info_fun(s);
    };
    const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 50};

    // Warm up both paths and bring the dispatcher's image to the full loop.
    int sample = 0;
    for (int i = 0; i < 4 * kPathSamples; ++i) feed(sample++);
    while (sample % kSamplesPerMessage != 0) feed(sample++);
    std::vector<unsigned char> jpeg;
    for (int i = 0; i < 20; ++i) cv::imencode(".jpg", image, jpeg, params);

    std::vector<double> bare, message;
    bare.reserve(rounds);
    message.reserve(rounds);
    size_t bareBytes = 0;
    for (int r = 0; r < rounds; ++r) {
        // Interleaved, so that drift of the machine hits both alike.
        for (int i = 0; i < kSamplesPerMessage; ++i) drawPlain(PathSample(sample + i));
        auto t0 = Clock::now();
        cv::imencode(".jpg", image, jpeg, params);
        auto t1 = Clock::now();
        bareBytes = jpeg.size();
        const size_t before = server.messages;
        for (int i = 0; i < kSamplesPerMessage; ++i) KDInkoraServer::touch_info_fun(PathSample(sample++));
        auto t2 = Clock::now();
        if (server.messages != before + 1) {
            fprintf(stderr, "expected one message per %d samples\n", kSamplesPerMessage);
            return 1;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        message.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }

    const double bareMedian = Median(bare), messageMedian = Median(message);
    printf("image %dx%d, %d rounds\n", kWidth, kHeight, rounds);
    printf("bare cv::imencode .jpg q50:           median %8.1f us  p90 %8.1f us  (%zu bytes)\n", bareMedian,
           Percentile(bare, 0.9), bareBytes);
    printf(
        "SignImgInfo (11 samples drawn, JPEG,\n"
        "  Base64, styled JSON):               median %8.1f us  p90 %8.1f us  (%zu bytes)\n",
        messageMedian, Percentile(message, 0.9), server.bytes);
    printf("ratio (median):                       %.3f\n", messageMedian / bareMedian);
    return 0;
}
