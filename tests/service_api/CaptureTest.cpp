// Signature capture: raw-point batches, image rendering (checked with an independent JPEG
// decoder), buttons, and hostile sample values.
#include "FakeInkwiseDevice.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        text += "      {\n         \"btnId\" : \"" + std::to_string(s.btnId) + "\",\n         \"pressure\" : \"" +
                std::to_string(s.pressure) + "\",\n         \"x\" : \"" + std::to_string(s.x) +
                "\",\n         \"y\" : \"" + std::to_string(s.y) + "\"\n      }";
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
    const std::vector<Case> cases = {{1, 1}, {227, 1}, {228, 2}, {455, 2}, {456, 3}, {1024, 5}, {2048, 10}};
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
    for (const auto& size :
         {std::pair<int64_t, int64_t>{-5, 480}, {800, 0}, {100000, 100000}, {INT64_MIN, INT64_MAX}}) {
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
    const std::vector<TOUCH_INFO> samples = {{1, 2, 100, -1}, {3, 4, 200, -1}, {5, 6, 300, -1}, {5, 6, 0, -1}};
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
        fed.push_back({static_cast<int32_t>(rng() % 800), static_cast<int32_t>(rng() % 480), pressure, -1});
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
                                std::atoi(s["pressure"].asCString()), std::atoi(s["btnId"].asCString())});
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
    for (const Case c : {Case{2, false, true}, Case{3, true, true}, Case{4, true, false}, Case{7, false, true}}) {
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
    const std::vector<TOUCH_INFO> samples = {{INT_MAX, INT_MAX, 2048, -1},
                                             {INT_MIN, INT_MIN, 2048, -1},
                                             {5, 5, INT_MAX, -1},
                                             {INT_MIN, 7, INT_MAX, -1},
                                             {100, 100, -5, -1},
                                             {-1, -1, 1, -1},
                                             {400, 240, 5000, -1},
                                             {400, 240, INT_MIN, -1},
                                             {0, 0, 0, -1},
                                             {400, 240, 3000, -1},
                                             {400, 240, 0, -1}};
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

// ---- live delivery: "batch" and "frameMs" ----

// A long signature of pen samples: strokes of random length, each ended by a lift.
std::vector<TOUCH_INFO> LongSignature(size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<TOUCH_INFO> out;
    while (out.size() < samples) {
        const size_t stroke = 1 + rng() % 60;
        for (size_t i = 0; i < stroke && out.size() + 1 < samples; ++i)
            out.push_back({static_cast<int32_t>(rng() % 800), static_cast<int32_t>(rng() % 480),
                           1 + static_cast<int32_t>(rng() % 2048), -1});
        out.push_back({static_cast<int32_t>(rng() % 800), static_cast<int32_t>(rng() % 480), 0, -1});
    }
    return out;
}

// The messages a raw capture must send for samples when a batch goes at every lift and once
// batch samples are pending, built by this test's own writer.
std::vector<std::string> ExpectedBatches(const std::vector<TOUCH_INFO>& samples, size_t batch) {
    std::vector<std::string> texts;
    std::vector<TOUCH_INFO> pending;
    for (const TOUCH_INFO& s : samples) {
        pending.push_back(s);
        if (s.pressure == 0 || pending.size() == batch) {
            texts.push_back(TouchInfoText(pending));
            pending.clear();
        }
    }
    return texts;
}

// Without "batch" (and with every value from 1 to 11) every sample of a long signature arrives
// once, in order, in exactly the batches the rule gives: byte for byte what a capture without the
// member sends, and for batch 1 one message per sample.
TEST_F(CaptureTest, RawBatchSendsEverySampleInOrderInBatchesOfTheAskedSize) {
    const std::vector<TOUCH_INFO> signature = LongSignature(3000, 11);
    struct Case {
        std::string request;
        size_t batch;
    };
    const std::vector<Case> cases = {
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0})", 11},
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":11})", 11},
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":1})", 1},
        {R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":"4"})", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Request(c.request);
        for (const TOUCH_INFO& s : signature) Touch(s.x, s.y, s.pressure);
        const std::vector<std::string> sent = Sent();
        EXPECT_EQ(sent, ExpectedBatches(signature, c.batch));
        if (c.batch == 1) {
            EXPECT_EQ(sent.size(), signature.size());
        }
        server_->complete(false);
    }
}

// A page's out-of-range or malformed value is refused with a clear message; capture does not start.
TEST_F(CaptureTest, DeliveryValuesOutOfRangeAreRefused) {
    const std::vector<std::string> requests = {
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":0})",
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":12})",
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":-1})",
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":"many"})",
        R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"batch":[1]})",
        R"({"func":"SetCmdToDevice","flag":1,"frameMs":15})",
        R"({"func":"SetCmdToDevice","flag":1,"frameMs":1001})",
        R"({"func":"SetCmdToDevice","flag":1,"frameMs":2.5})",
        R"({"func":"SetCmdToDevice","flag":1,"frameMs":4294967312})",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        server_->Request(request);
        const std::vector<RecordingServer::Posted> replies = server_->Take();
        ASSERT_EQ(replies.size(), 1u);
        const Json::Value reply = ParseMessage(replies[0].text);
        EXPECT_EQ(reply["ret"].asString(), "-1");
        EXPECT_NE(reply["msg"].asString().find("must be a whole number from"), std::string::npos);
        EXPECT_FALSE(fakedev::TouchCallbackRegistered());
    }
}

// A clock the test moves by hand: each sample takes its time from it.
class SteppedClockServer : public RecordingServer {
public:
    void SetMs(int64_t ms) { m_ms = ms; }

protected:
    std::chrono::steady_clock::time_point CaptureClock() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_ms.load()));
    }

private:
    std::atomic<int64_t> m_ms{0};
};

// With "frameMs" a picture goes with the first sample, then with the first sample at least
// frameMs after the last picture, and at every lift: the count follows the interval, not the
// number of samples.
TEST_F(CaptureTest, FrameMsSendsAPicturePerIntervalAndAtEveryLift) {
    struct Case {
        int periodMs;  // time between samples
        int frameMs;
        int samples;  // of one stroke, then a lift
        size_t pictures;
    };
    const std::vector<Case> cases = {
        {1, 16, 1000, 1 + 999 / 16 + 1},     // 1000 samples/s, about 60 pictures a second
        {5, 16, 200, 1 + 199 * 5 / 20 + 1},  // 200/s: one picture every fourth sample (20 ms)
        {5, 50, 200, 1 + 199 * 5 / 50 + 1},  // 200/s, 20 pictures a second
        {5, 1000, 200, 1 + 1},               // a picture at the start and at the lift
        {1, 100, 3, 1 + 1},                  // a short stroke: start and lift
    };
    server_.reset();
    fakedev::Reset();
    auto owned = std::make_unique<SteppedClockServer>();
    SteppedClockServer* server = owned.get();
    server_ = std::move(owned);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.periodMs << " ms, frameMs " << c.frameMs);
        Request(R"({"func":"SetCmdToDevice","flag":1,"frameMs":)" + std::to_string(c.frameMs) + "}");
        int64_t now = 1000000;
        for (int i = 0; i < c.samples; ++i, now += c.periodMs) {
            server->SetMs(now);
            Touch(100 + i % 600, 100 + i % 300, 1000);
        }
        server->SetMs(now);
        Touch(100, 100, 0);
        const std::vector<std::string> sent = Sent();
        EXPECT_EQ(sent.size(), c.pictures);
        for (const std::string& text : sent) EXPECT_EQ(ParseMessage(text)["func"].asString(), "SignImgInfo");
        server_->complete(false);
    }
    // The last picture of a stroke holds all of it.
    Request(R"({"func":"SetCmdToDevice","flag":1,"frameMs":1000})");
    server->SetMs(5000000);
    for (int x = 100; x <= 700; x += 20) Touch(x, 240, 2048);
    Touch(700, 240, 0);
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    DecodedImage image;
    std::string error;
    ASSERT_TRUE(DecodeBase64Jpeg(ParseMessage(sent.back())["data"].asString(), &image, &error)) << error;
    for (int x = 100; x <= 700; x += 25) EXPECT_LT(image.Gray(x, 240), kDark) << "x=" << x;
}

}  // namespace
