// Signature capture: raw-point batches, image rendering (checked with an independent JPEG
// decoder), buttons, and hostile sample values.
#include "FakeInkwiseDevice.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        server_ = std::make_unique<RecordingServer>();
    }
    void TearDown() override { server_.reset(); }

    void Request(const std::string& frame) {
        server_->Request(frame);
        server_->Take();  // replies are the dispatcher's business
    }
    void ReadDeviceInfo(int64_t width, int64_t height, int32_t pressureLevel) {
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(width, height, pressureLevel));
        Request(R"({"func":"GetDeviceInfo"})");
    }
    void StartImageCapture() { Request(R"({"func":"SetCmdToDevice","flag":1})"); }
    void StartRawCapture() { Request(R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"); }

    void Touch(int32_t x, int32_t y, int32_t pressure, int32_t btnId = -1) {
        ASSERT_TRUE(fakedev::DeliverTouch(x, y, pressure, btnId)) << "capture is not running";
    }
    // Messages sent on the library's thread so far; none of them asks for a log entry.
    std::vector<std::string> Sent() {
        std::vector<std::string> texts;
        for (auto& posted : server_->Take()) {
            EXPECT_FALSE(posted.bLog);
            texts.push_back(posted.text);
        }
        return texts;
    }
    // The one image message sent since the last call, decoded.
    DecodedImage TakeImage() {
        const std::vector<std::string> texts = Sent();
        EXPECT_EQ(texts.size(), 1u);
        if (texts.empty()) return {};
        const Json::Value message = ParseMessage(texts.back());
        EXPECT_EQ(message["func"].asString(), "SignImgInfo");
        DecodedImage image;
        std::string error;
        EXPECT_TRUE(DecodeBase64Jpeg(message["data"].asString(), &image, &error)) << error;
        return image;
    }
    // A horizontal stroke at row y from x0 to x1 in steps, then a lift; returns the image.
    DecodedImage DrawHorizontal(int y, int x0, int x1, int pressure) {
        for (int x = x0; x <= x1; x += 100) Touch(x, y, pressure);
        Touch(x1, y, 0);
        return TakeImage();
    }

    std::unique_ptr<RecordingServer> server_;
};

std::string TouchInfoText(const std::vector<TOUCH_INFO>& samples) {
    std::string text = "{\n   \"func\" : \"TouchInfo\",\n   \"info\" : [\n";
    for (size_t i = 0; i < samples.size(); ++i) {
        const TOUCH_INFO& s = samples[i];
        text += "      {\n         \"btnId\" : \"" + std::to_string(s.btnId) +
                "\",\n         \"pressure\" : \"" + std::to_string(s.pressure) +
                "\",\n         \"x\" : \"" + std::to_string(s.x) + "\",\n         \"y\" : \"" +
                std::to_string(s.y) + "\"\n      }";
        text += i + 1 < samples.size() ? ",\n" : "\n";
    }
    return text + "   ]\n}\n";
}

const int kDark = 80;    // a pixel of a stroke
const int kWhite = 235;  // a pixel away from every stroke (JPEG noise allowed)

// Every pixel farther than margin from the horizontal segment (x0..x1, y) is white.
void ExpectWhiteAwayFrom(const DecodedImage& image, int x0, int x1, int y, int margin) {
    int offenders = 0;
    for (int py = 0; py < image.height; ++py)
        for (int px = 0; px < image.width; ++px) {
            const bool near = px >= x0 - margin && px <= x1 + margin && std::abs(py - y) <= margin;
            if (!near && image.Gray(px, py) < kWhite) ++offenders;
        }
    EXPECT_EQ(offenders, 0);
}

// Rows of column x that are dark (JPEG fringes left out).
int DarkRowsAt(const DecodedImage& image, int x) {
    int rows = 0;
    for (int y = 0; y < image.height; ++y) rows += image.Gray(x, y) < 64;
    return rows;
}

TEST_F(CaptureTest, FirstLiftWithoutDeviceInfoSendsWhiteImageOfDefaultSize) {
    StartImageCapture();
    Touch(10, 10, 0);
    const DecodedImage image = TakeImage();
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(image.height, 480);
    ExpectWhiteAwayFrom(image, 0, 0, 0, -1);
}

TEST_F(CaptureTest, StrokeIsDrawnInBlackAndSentOnlyAtTheLift) {
    ReadDeviceInfo(640, 400, 1024);
    StartImageCapture();
    for (int x = 100; x <= 300; x += 50) Touch(x, 200, 1024);
    EXPECT_TRUE(Sent().empty());
    Touch(300, 200, 0);
    const DecodedImage image = TakeImage();
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 400);
    for (int x = 100; x <= 300; x += 5) EXPECT_LT(image.Gray(x, 200), kDark) << "x=" << x;
    ExpectWhiteAwayFrom(image, 100, 300, 200, 16);
}

TEST_F(CaptureTest, LongStrokeSendsAnImageEveryEleventhSample) {
    StartImageCapture();
    std::vector<int> sentAt;
    for (int i = 1; i <= 25; ++i) {
        Touch(100 + i * 10, 100, 500);
        if (!Sent().empty()) sentAt.push_back(i);
    }
    EXPECT_EQ(sentAt, (std::vector<int>{11, 22}));
}

// Thickness is pressure * 9 / PressureLevel + 1: 1 for the lightest touch, 10 at full pressure,
// stepping up exactly where the integer rule does (227 -> 1, 228 -> 2 on a 2048 scale).
TEST_F(CaptureTest, ThicknessFollowsPressure) {
    struct Case {
        int pressure;
        int thickness;
    };
    const std::vector<Case> cases = {{1, 1},   {227, 1},   {228, 2},   {455, 2},
                                     {456, 3}, {1024, 5},  {2048, 10}};
    std::vector<int> rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressure);
        ReadDeviceInfo(800, 480, 2048);
        StartImageCapture();
        const DecodedImage image = DrawHorizontal(240, 100, 700, c.pressure);
        rows.push_back(DarkRowsAt(image, 400));
        // OpenCV renders a line of thickness t between t and t + 2 pixels wide.
        EXPECT_GE(rows.back(), c.thickness);
        EXPECT_LE(rows.back(), c.thickness + 2);
        server_->complete(false);
    }
    // Equal thickness draws equal lines, a step up draws a wider one.
    for (size_t i = 1; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pressure);
        if (cases[i].thickness == cases[i - 1].thickness)
            EXPECT_EQ(rows[i], rows[i - 1]);
        else
            EXPECT_GT(rows[i], rows[i - 1]);
    }
}

TEST_F(CaptureTest, StrokeStartingAtTheOriginBeginsAtItsSecondSample) {
    StartImageCapture();
    Touch(0, 0, 2048);
    Touch(100, 100, 2048);
    Touch(200, 100, 2048);
    Touch(200, 100, 0);
    const DecodedImage image = TakeImage();
    EXPECT_GT(image.Gray(50, 50), kWhite);  // (0,0) -> (100,100) is not drawn
    EXPECT_LT(image.Gray(150, 100), kDark);
}

// A pressure level of 0 means "never read": the standard pad is assumed when the image is made,
// and a level of 0 stored while an image exists does not stop the drawing.
TEST_F(CaptureTest, PressureLevelZeroNeverDividesByZero) {
    ReadDeviceInfo(640, 400, 0);
    StartImageCapture();
    Touch(100, 100, 1000);
    Touch(200, 100, 1000);
    ReadDeviceInfo(640, 400, 0);  // while the stroke is in progress
    Touch(300, 100, 1000);
    Touch(400, 100, 1000);
    Touch(400, 100, 0);
    const DecodedImage image = TakeImage();
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(image.height, 480);
    EXPECT_LT(image.Gray(350, 100), kDark);
}

TEST_F(CaptureTest, UnusablePadGeometryGivesTheDefaultImage) {
    for (const auto& size : {std::pair<int64_t, int64_t>{-5, 480}, {800, 0},
                             {100000, 100000}, {INT64_MIN, INT64_MAX}}) {
        SCOPED_TRACE(size.first);
        ReadDeviceInfo(size.first, size.second, 2048);
        StartImageCapture();
        Touch(1, 1, 0);
        const DecodedImage image = TakeImage();
        EXPECT_EQ(image.width, 800);
        EXPECT_EQ(image.height, 480);
        server_->complete(false);
    }
}

TEST_F(CaptureTest, RawModeLiftFlushesTheBatchWithTheLiftingSample) {
    StartRawCapture();
    const std::vector<TOUCH_INFO> samples = {
        {1, 2, 100, -1}, {3, 4, 200, -1}, {5, 6, 300, -1}, {5, 6, 0, -1}};
    for (size_t i = 0; i + 1 < samples.size(); ++i) Touch(samples[i].x, samples[i].y, samples[i].pressure);
    EXPECT_TRUE(Sent().empty());
    Touch(5, 6, 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText(samples)});
}

TEST_F(CaptureTest, RawModeSendsBatchesOfElevenAndEverySampleOnceInOrder) {
    StartRawCapture();
    std::mt19937 rng(7);
    std::vector<TOUCH_INFO> fed;
    for (int i = 0; i < 300; ++i) {
        const int32_t pressure = rng() % 8 == 0 ? 0 : 1 + static_cast<int32_t>(rng() % 2048);
        fed.push_back({static_cast<int32_t>(rng() % 800), static_cast<int32_t>(rng() % 480),
                       pressure, -1});
        Touch(fed.back().x, fed.back().y, fed.back().pressure);
    }
    Touch(0, 0, 0);
    fed.push_back({0, 0, 0, -1});

    std::vector<TOUCH_INFO> received;
    for (const std::string& text : Sent()) {
        const Json::Value info = ParseMessage(text)["info"];
        ASSERT_GE(info.size(), 1u);
        ASSERT_LE(info.size(), 11u);
        // A batch ends at a lift or when it is full.
        EXPECT_TRUE(info.size() == 11 || info[info.size() - 1]["pressure"].asString() == "0");
        for (const Json::Value& s : info)
            received.push_back({std::atoi(s["x"].asCString()), std::atoi(s["y"].asCString()),
                                std::atoi(s["pressure"].asCString()),
                                std::atoi(s["btnId"].asCString())});
    }
    ASSERT_EQ(received.size(), fed.size());
    for (size_t i = 0; i < fed.size(); ++i) {
        EXPECT_EQ(received[i].x, fed[i].x);
        EXPECT_EQ(received[i].y, fed[i].y);
        EXPECT_EQ(received[i].pressure, fed[i].pressure);
        EXPECT_EQ(received[i].btnId, -1);
    }
}

TEST_F(CaptureTest, ElevenRawSamplesMakeOneBatchAndTheTwelfthStartsTheNext) {
    StartRawCapture();
    std::vector<TOUCH_INFO> batch;
    for (int i = 0; i < 11; ++i) {
        batch.push_back({10 * i, 20, 300, -1});
        Touch(10 * i, 20, 300);
    }
    EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText(batch)});
    Touch(200, 20, 300);
    EXPECT_TRUE(Sent().empty());
    Touch(200, 20, 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText({{200, 20, 300, -1}, {200, 20, 0, -1}})});
}

// A button is forwarded alone (pending samples dropped); 2 clears the image, 3 ends capture
// keeping the image, 4 ends capture and frees it; other codes are only forwarded.
TEST_F(CaptureTest, ButtonsAreForwardedAndClearOrEndTheCapture) {
    struct Case {
        int button;
        bool endsCapture;
        bool keepsImage;
    };
    for (const Case c : {Case{2, false, true}, Case{3, true, true}, Case{4, true, false},
                         Case{7, false, true}}) {
        SCOPED_TRACE(c.button);
        server_.reset();
        fakedev::Reset();
        server_ = std::make_unique<RecordingServer>();
        ReadDeviceInfo(640, 400, 2048);
        StartImageCapture();
        for (int x = 100; x <= 500; x += 100) Touch(x, 300, 2048);
        Touch(555, 555, 0, c.button);
        EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText({{0, 0, 0, c.button}})});
        EXPECT_EQ(fakedev::TouchCallbackRegistered(), !c.endsCapture);

        // A pad of another size now: a kept image keeps its size, a freed one takes the new one.
        ReadDeviceInfo(320, 200, 2048);
        if (c.endsCapture) StartImageCapture();
        Touch(500, 100, 2048);
        Touch(500, 100, 0);
        const DecodedImage image = TakeImage();
        EXPECT_EQ(image.width, c.keepsImage ? 640 : 320);
        if (c.button == 2) {
            // Cleared, but the window still holds the stroke's last four points: it goes on from
            // (500, 300) and redraws only from (200, 300).
            EXPECT_GT(image.Gray(150, 300), kWhite);
            EXPECT_LT(image.Gray(500, 200), kDark);
        }
        if (c.button == 7) {
            EXPECT_LT(image.Gray(150, 300), kDark);  // nothing cleared
        }
    }
}

TEST_F(CaptureTest, RawModeButtonDropsPendingSamples) {
    StartRawCapture();
    Touch(1, 1, 100);
    Touch(2, 2, 100);
    Touch(0, 0, 0, 2);
    EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText({{0, 0, 0, 2}})});
    Touch(3, 3, 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{TouchInfoText({{3, 3, 0, -1}})});
}

// A pressure far above the pad's scale continues a stroke with the thickest line OpenCV draws.
TEST_F(CaptureTest, PressureFarAboveTheScaleStillDraws) {
    ReadDeviceInfo(800, 480, 2048);
    StartImageCapture();
    Touch(100, 240, 2048);
    Touch(300, 240, INT_MAX);
    Touch(300, 240, 0);
    const DecodedImage image = TakeImage();
    EXPECT_LT(image.Gray(200, 240), kDark);
}

// Samples far outside the image, pressures beyond the scale or negative: nothing stops.
TEST_F(CaptureTest, ExtremeSampleValuesAreDrawnOrIgnoredWithoutHarm) {
    const std::vector<TOUCH_INFO> samples = {
        {INT_MAX, INT_MAX, 2048, -1}, {INT_MIN, INT_MIN, 2048, -1}, {5, 5, INT_MAX, -1},
        {INT_MIN, 7, INT_MAX, -1},    {100, 100, -5, -1},           {-1, -1, 1, -1},
        {400, 240, 5000, -1},         {400, 240, INT_MIN, -1},      {0, 0, 0, -1},
        {400, 240, 3000, -1},         {400, 240, 0, -1}};
    for (bool image : {true, false}) {
        SCOPED_TRACE(image);
        if (image) {
            StartImageCapture();
        } else {
            StartRawCapture();
        }
        for (const TOUCH_INFO& s : samples) Touch(s.x, s.y, s.pressure);
        for (const std::string& text : Sent()) {
            const Json::Value message = ParseMessage(text);
            if (!image) continue;
            DecodedImage decoded;
            std::string error;
            EXPECT_TRUE(DecodeBase64Jpeg(message["data"].asString(), &decoded, &error)) << error;
        }
    }
}

}  // namespace
