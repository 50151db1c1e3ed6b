// "GetSignatureData" and "ShowPadPicture" against the fake device library: the record follows the
// capture's samples, buttons and flags; every refusal is a whole reply text.
#include "DocumentHash.h"
#include "EvidenceTestSupport.h"
#include "FakeInkwiseDevice.h"
#include "JsonText.h"
#include "PadPicture.h"
#include "RecordFormats.h"
#include "ServiceApiTestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using inkwise::evidence::CaptureRecord;
using inkwise::evidence::DocumentHash;
using inkwise::evidence::PadPicture;
using inkwise::evidence::RecordFormats;

const std::string kSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string Refusal(const char* func, const char* ret, const std::string& msg) {
    return std::string("{\n   \"func\" : \"") + func + "\",\n   \"msg\" : \"" + msg + "\",\n   \"ret\" : \"" + ret +
           "\"\n}\n";
}

std::string Picture(const char* ext, int width, int height) {
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, cv::Mat(height, width, CV_8UC3, cv::Scalar(200, 100, 0)), bytes));
    return std::string(bytes.begin(), bytes.end());
}

class EvidenceRequests : public ::testing::Test {
protected:
    void SetUp() override {
        fakedev::Reset();
        server_ = std::make_unique<RecordingServer>();
        server_->OnClientOpened({RecordingServer::kPage, "https://shop.example", false});
        server_->OnClientOpened({kOtherPage, "https://other.example", false});
    }

    static constexpr RecordingServer::ClientId kOtherPage = 2;
    void TearDown() override { server_.reset(); }

    std::string Reply(const std::string& frame, RecordingServer::ClientId client = RecordingServer::kPage) {
        server_->Request(frame, client);
        const auto posted = server_->Take();
        return posted.empty() ? std::string() : posted.back().text;
    }
    void ReadDeviceInfo() {
        fakedev::SetDeviceInfo(fakedev::MakeDeviceInfo(800, 480, 2048));
        Reply(R"({"func":"GetDeviceInfo"})");
    }
    void Touch(int32_t x, int32_t y, int32_t pressure, int32_t btnId = -1) {
        ASSERT_TRUE(fakedev::DeliverTouch(x, y, pressure, btnId)) << "capture is not running";
    }
    // The finished record as the page gets it in JSON (with the document hash read back).
    std::unique_ptr<CaptureRecord> Record(const std::string& extra, std::optional<DocumentHash>* docHash) {
        const Json::Value reply = ParseMessage(Reply(R"({"func":"GetSignatureData","format":"json")" + extra + "}"));
        EXPECT_EQ(reply["ret"], "0") << reply.toStyledString();
        EXPECT_EQ(reply["format"], "json");
        EXPECT_EQ(reply["encrypted"], false);
        std::string error;
        auto record = RecordFormats::FromJson(evidencetest::DecodeBase64(reply["data"].asString()), docHash, &error);
        EXPECT_TRUE(record) << error;
        return record;
    }

    std::unique_ptr<RecordingServer> server_;
};

// The library gives each sample's place in the pad's message and the pad's rate: times one sample
// period apart within a message, ending at its receive time, strictly increasing over the capture.
TEST_F(EvidenceRequests, SampleTimesFollowThePadsRate) {
    ReadDeviceInfo();
    Reply(R"({"func":"SetCmdToDevice","flag":1,"point_type":0})");
    const std::vector<TOUCH_INFO> message = {{10, 20, 300, -1}, {11, 21, 400, -1}, {12, 22, 500, -1}, {13, 23, 0, -1}};
    ASSERT_TRUE(fakedev::DeliverMessage(message, 200, 100));
    ASSERT_TRUE(fakedev::DeliverMessage(message, 200, 150));  // received 50 ms later (say)
    Touch(0, 0, 0, 3);
    std::optional<DocumentHash> docHash;
    const auto record = Record("", &docHash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Info().timeSource, "pad-rate");
    EXPECT_EQ(record->Info().pad.sampleRate, 200);
    EXPECT_EQ(record->Info().pad.sampleRateOrigin, "pad");  // the pad's own rate before the model's
    // The model's figures from its USB ids.
    EXPECT_EQ(record->Info().pad.usbVendorId, 0x206D);
    EXPECT_EQ(record->Info().pad.usbProductId, 0x0003);
    EXPECT_GT(record->Info().pad.activeWidthMm, 0);
    EXPECT_EQ(record->Info().pad.usbProduct, "SP500 Signature Pad");  // the USB descriptors' texts
    EXPECT_EQ(record->Info().pad.firmware, "1.02");
    const auto& samples = record->Samples();
    ASSERT_EQ(samples.size(), 8u);
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].tMs, samples[i - 1].tMs) << i;
        if (i != 4) {
            EXPECT_EQ(samples[i].tMs - samples[i - 1].tMs, 5u) << i;  // within a message
        }
    }
    // The messages' receive times lie at least 50 ms apart: so do their last samples' times.
    EXPECT_GE(samples[7].tMs, samples[3].tMs + 49);
}

TEST_F(EvidenceRequests, RecordFollowsSamplesButtonsAndFlags) {
    ReadDeviceInfo();
    Reply(R"({"func":"SetCmdToDevice","flag":1,"point_type":0,"docHash":{"alg":"SHA-256","value":")" + kSha256 +
          "\"}}");
    Touch(5, 5, 100);
    Touch(6, 6, 0);
    Touch(0, 0, 0, 2);                               // clear on the pad: the samples so far go, the clear is noted
    Reply(R"({"func":"SetCmdToDevice","flag":2})");  // and one by the page
    const std::vector<TOUCH_INFO> kept = {{10, 20, 300, -1}, {11, 22, 900, -1},  {12, 24, 0, -1},
                                          {12, 24, 0, -1},   {40, 50, 2048, -1}, {41, 52, 0, -1}};
    for (size_t i = 0; i < kept.size(); ++i) {
        Touch(kept[i].x, kept[i].y, kept[i].pressure);
        if (i == 3) Touch(0, 0, 0, 7);  // a button the service does not act on
    }
    Touch(0, 0, 0, 3);  // confirm on the pad
    EXPECT_EQ(Reply(R"({"func":"SetCmdToDevice","flag":2})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");

    // Asked with the hash it is bound to, or with none: the bound record.
    std::optional<DocumentHash> docHash;
    const auto record = Record(R"(,"docHash":{"alg":"sha256","value":")" + kSha256 + "\"}", &docHash);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->Samples().size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& s = record->Samples()[i];
        EXPECT_EQ(std::tie(s.x, s.y, s.pressure), std::tie(kept[i].x, kept[i].y, kept[i].pressure)) << i;
        if (i > 0) {
            EXPECT_GE(s.tMs, record->Samples()[i - 1].tMs);
        }
    }
    ASSERT_EQ(record->Info().buttons.size(), 2u);
    EXPECT_EQ(record->Info().buttons[0].btnId, 7);
    EXPECT_EQ(record->Info().buttons[0].afterSample, 4u);
    EXPECT_EQ(record->Info().buttons[1].btnId, 3);
    ASSERT_EQ(record->Info().clears.size(), 2u);
    EXPECT_EQ(record->Info().clears[0].by, "pad");
    EXPECT_EQ(record->Info().clears[0].discardedSamples, 2u);
    EXPECT_EQ(record->Info().clears[1].by, "page");
    EXPECT_EQ(record->Info().clears[1].discardedSamples, 0u);
    EXPECT_EQ(record->Info().pad.serial, fakedev::MakeDeviceInfo(800, 480, 2048).serial);
    EXPECT_EQ(record->Info().pad.vendorName, "Inkwise");  // as the pad sent them
    EXPECT_EQ(record->Info().pad.productName, "SP500");
    EXPECT_EQ(record->Info().pad.signWidth, 800);
    EXPECT_EQ(record->StrokeCount(), 2u);
    EXPECT_EQ(record->Info().origin, "https://shop.example");
    ASSERT_TRUE(docHash);
    EXPECT_EQ(docHash->Hex(), kSha256);
    ASSERT_TRUE(record->Info().docHash);
    EXPECT_TRUE(Record("", &docHash));
    ASSERT_TRUE(docHash);
    EXPECT_EQ(docHash->Hex(), kSha256);

    // Another document, named after the signing: refused, however often the page asks.
    const std::string other(64, 'e');
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(
            Reply(R"({"func":"GetSignatureData","docHash":{"alg":"sha-256","value":")" + other + "\"}}"),
            Refusal("GetSignatureData", "-33", "the signature is bound to another document (sha-256 " + kSha256 + ")"));

    // The same record as InkML; asking again gives it again (it stays until the next capture).
    const Json::Value inkml = ParseMessage(Reply(R"({"func":"GetSignatureData","format":"inkml"})"));
    EXPECT_EQ(inkml["ret"], "0");
    EXPECT_EQ(evidencetest::DecodeBase64(inkml["data"].asString())
                  .rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ink ", 0),
              0u);

    // Another page sees no record; when the capturing page goes, its record goes with it.
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})", kOtherPage),
              "{\n   \"func\" : \"GetSignatureData\",\n   \"msg\" : \"no signature captured yet\",\n   \"ret\" : "
              "\"-30\"\n}\n");
    server_->OnClientClosed(RecordingServer::kPage);
    server_->OnClientOpened({3, "https://shop.example", false});
    EXPECT_EQ(ParseMessage(Reply(R"({"func":"GetSignatureData"})", 3))["ret"], "-30");
}

// A capture started without a document hash gives a record that says it is bound to none, and a
// hash named afterwards does not bind it; a capture confirmed without a stroke gives no record.
TEST_F(EvidenceRequests, UnboundAndEmptyCaptures) {
    const char* F = "GetSignatureData";
    ReadDeviceInfo();
    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    Touch(1, 1, 10);
    Touch(1, 1, 0);
    Reply(R"({"func":"SetCmdToDevice","flag":3})");
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData","docHash":{"alg":"sha-256","value":")" + kSha256 + "\"}}"),
              Refusal(F, "-33",
                      "the signature is bound to no document: name it with docHash when the capture starts "
                      "(SetCmdToDevice flag 1)"));
    std::optional<DocumentHash> docHash;
    const auto record = Record("", &docHash);
    ASSERT_TRUE(record);
    EXPECT_FALSE(docHash);
    EXPECT_FALSE(record->Info().docHash);
    const Json::Value reply = ParseMessage(Reply(R"({"func":"GetSignatureData"})"));
    const Json::Value root = ParseMessage(evidencetest::DecodeBase64(reply["data"].asString()));
    EXPECT_EQ(root["binding"], "none");
    EXPECT_FALSE(root.isMember("documentHash"));

    // Nothing but lifts and a clear, then confirmed: nothing was signed.
    for (const char* confirm : {R"({"func":"SetCmdToDevice","flag":3})", "pad"}) {
        Reply(R"({"func":"SetCmdToDevice","flag":1,"docHash":{"alg":"sha-256","value":")" + kSha256 + "\"}}");
        Touch(1, 1, 10);
        Touch(0, 0, 0, 2);
        Touch(1, 1, 0);
        if (std::string(confirm) == "pad")
            Touch(0, 0, 0, 3);
        else
            Reply(confirm);
        EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})"),
                  Refusal(F, "-30", "nothing was captured: the capture was confirmed without a stroke"));
    }

    // A wrong docHash at the start: refused before the pad is asked, no capture.
    fakedev::Reset();
    EXPECT_EQ(Reply(R"({"func":"SetCmdToDevice","flag":1,"docHash":{"alg":"md5","value":"00"}})"),
              Refusal("SetCmdToDevice", "-1",
                      "docHash: unknown hash algorithm \\\"md5\\\": use one of " + DocumentHash::AcceptedNames()));
    EXPECT_TRUE(fakedev::Calls().empty());
}

// Page B cannot spoil page A's signature: while A holds the pad (from its first picture until its
// capture ends) B's pictures, captures and rating prompts are busy; A's record lists only A's
// pictures and survives B's capture.
TEST_F(EvidenceRequests, ThePadBelongsToTheSigningPage) {
    ReadDeviceInfo();
    const std::string a =
        R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64(Picture(".png", 800, 480)) + "\"}";
    const std::string b =
        R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64(Picture(".jpg", 800, 480)) + "\"}";
    const Json::Value shownA = ParseMessage(Reply(a));
    ASSERT_EQ(shownA["ret"], "0");
    const std::string padHeld = "busy: another page holds the pad";
    // ... with the seconds A's picture may hold the pad still (at most a minute).
    const auto heldReply = [&](const std::string& frame) {
        Json::Value reply = ParseMessage(Reply(frame, kOtherPage));
        EXPECT_GE(reply["retryAfter"].asInt(), 1);
        EXPECT_LE(reply["retryAfter"].asInt(), 60);
        reply.removeMember("retryAfter");
        return jsontext::StyledText(reply);
    };
    EXPECT_EQ(heldReply(b), Refusal("ShowPadPicture", "11", padHeld));
    EXPECT_EQ(heldReply(R"({"func":"SetCmdToDevice","flag":1})"), Refusal("SetCmdToDevice", "11", padHeld));

    Reply(R"({"func":"SetCmdToDevice","flag":1,"docHash":{"alg":"sha-256","value":")" + kSha256 + "\"}}");
    const std::string held = "busy: another page holds the capture";
    EXPECT_EQ(Reply(b, kOtherPage), Refusal("ShowPadPicture", "11", held));
    EXPECT_EQ(Reply(R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})", kOtherPage),
              "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"msg\" : \"" + held + "\",\n   \"ret\" : 11\n}\n");
    const std::vector<std::string> calls = fakedev::Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) {
                                return c.rfind("SetDeskTopPic", 0) == 0 || c.rfind("SetEvaluateCmd", 0) == 0;
                            }),
              1)
        << "only A's picture reached the library";
    Touch(3, 3, 50);
    Touch(3, 3, 0);
    Reply(R"({"func":"SetCmdToDevice","flag":3})");

    // The capture ended: the pad is free. B shows its picture and captures; A's record stays.
    EXPECT_EQ(ParseMessage(Reply(b, kOtherPage))["ret"], "0");
    Reply(R"({"func":"SetCmdToDevice","flag":1})", kOtherPage);
    Touch(9, 9, 90);
    std::optional<DocumentHash> docHash;
    const auto record = Record("", &docHash);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->Info().pictures.size(), 1u);
    EXPECT_EQ(record->Info().pictures[0].sha256, shownA["sha256"].asString());
    EXPECT_EQ(record->Samples().size(), 2u);
    Reply(R"({"func":"SetCmdToDevice","flag":3})", kOtherPage);
    EXPECT_TRUE(Record("", &docHash));

    // A page that showed a picture and goes lets the pad go.
    Reply(a);
    server_->OnClientClosed(RecordingServer::kPage);
    EXPECT_EQ(ParseMessage(Reply(b, kOtherPage))["ret"], "0");
}

TEST_F(EvidenceRequests, RefusalsSayWhy) {
    const char* F = "GetSignatureData";
    ReadDeviceInfo();
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})"), Refusal(F, "-30", "no signature captured yet"));
    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    Touch(1, 1, 10);
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})"),
              Refusal(F, "-31", "the capture is still running: confirm it first"));
    Reply(R"({"func":"SetCmdToDevice","flag":4})");
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})"), Refusal(F, "-32", "the signature was discarded (cancelled)"));
    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    Touch(1, 1, 10);
    Touch(0, 0, 0, 4);  // cancel on the pad
    EXPECT_EQ(Reply(R"({"func":"GetSignatureData"})"), Refusal(F, "-32", "the signature was discarded (cancelled)"));

    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    Touch(1, 1, 10);
    Reply(R"({"func":"SetCmdToDevice","flag":3})");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("format":"pdf")", Refusal(F, "-1", "format must be \\\"json\\\" or \\\"inkml\\\"")},
        {R"("format":1)", Refusal(F, "-1", "format must be \\\"json\\\" or \\\"inkml\\\"")},
        {R"("docHash":")" + kSha256 + "\"",
         Refusal(F, "-1", "docHash must be {\\\"alg\\\": \\\"sha-256\\\", \\\"value\\\": \\\"<hex>\\\"}")},
        {R"("docHash":{"alg":"md5","value":"00112233445566778899aabbccddeeff"})",
         Refusal(F, "-1", "docHash: unknown hash algorithm \\\"md5\\\": use one of " + DocumentHash::AcceptedNames())},
        {R"("docHash":{"alg":"sha-256","value":")" + kSha256.substr(2) + "\"}",
         Refusal(F, "-1", "docHash: a sha-256 value has 64 hex digits, not 62")},
        {R"("format":"json","recipientCert":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")",
         Refusal(F, "-1", "recipientCert: the certificate is not a PEM X.509 certificate")},
        {R"("recipientCert":["pem"])", Refusal(F, "-1", "recipientCert must be a PEM certificate text")},
    };
    for (const auto& [members, reply] : cases)
        EXPECT_EQ(Reply(R"({"func":"GetSignatureData",)" + members + "}"), reply);
}

// The picture reaches the library as a private file of its kind, holding exactly the page's
// bytes, removed afterwards; the record of the next capture notes its digest.
TEST_F(EvidenceRequests, ShowPadPictureHandsTheFileToTheLibrary) {
    const char* F = "ShowPadPicture";
    const std::string png = Picture(".png", 800, 480);
    const std::string request = R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64(png) + "\"}";
    EXPECT_EQ(Reply(request), Refusal(F, "-123", "the pad's size is not known: send GetDeviceInfo first"));
    ReadDeviceInfo();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"func":"ShowPadPicture"})", Refusal(F, "-1", "data must be the Base64 text of a PNG or JPEG file")},
        {R"({"func":"ShowPadPicture","data":"not base64!"})", Refusal(F, "-1", "the picture is not Base64 text")},
        {R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64("GIF89a....") + "\"}",
         Refusal(F, "-1", "the picture is not a PNG or JPEG file")},
        {R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64(Picture(".jpg", 640, 480)) + "\"}",
         Refusal(F, "-1", "the picture is 640x480; the pad's screen is 800x480")},
        // The limit is exact: one byte over it is refused before it is decoded.
        {R"({"func":"ShowPadPicture","data":")" + std::string((PadPicture::kMaxBytes + 3) / 3 * 4, 'A') + "\"}",
         Refusal(F, "-1", "the picture is larger than 4194304 bytes")},
    };
    for (const auto& [frame, reply] : cases) EXPECT_EQ(Reply(frame), reply);
    const std::vector<std::string> calls = fakedev::Calls();  // a copy: one list to walk
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("SetDeskTopPic", 0) == 0; }));

    std::string path, seen;
    fakedev::SetRequestHook([&](const std::string& func) {
        if (func != "SetDeskTopPic") return;
        path = fakedev::Calls().back().substr(14, fakedev::Calls().back().size() - 15);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        seen = bytes.str();
    });
    const Json::Value reply = ParseMessage(Reply(request));
    fakedev::SetRequestHook(nullptr);
    EXPECT_EQ(reply["ret"], "0");
    ASSERT_TRUE(reply["sha256"].isString());
    EXPECT_EQ(path.substr(path.size() - 4), ".png");
    EXPECT_TRUE(seen == png);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is left behind";

    // While this page holds the capture, another page cannot change what its signer sees.
    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    EXPECT_EQ(Reply(request, kOtherPage), Refusal(F, "11", "busy: another page holds the capture"));
    Reply(R"({"func":"SetCmdToDevice","flag":4})");

    // The pad refuses a picture: its code, nothing noted.
    fakedev::SetResult("SetDeskTopPic", 12);
    EXPECT_EQ(
        Reply(R"({"func":"ShowPadPicture","data":")" + evidencetest::EncodeBase64(Picture(".jpg", 800, 480)) + "\"}"),
        "{\n   \"func\" : \"ShowPadPicture\",\n   \"ret\" : \"12\"\n}\n");

    Reply(R"({"func":"SetCmdToDevice","flag":1})");
    Touch(1, 1, 10);
    Reply(R"({"func":"SetCmdToDevice","flag":3})");
    std::optional<DocumentHash> docHash;
    const auto record = Record("", &docHash);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->Info().pictures.size(), 1u);
    EXPECT_EQ(record->Info().pictures[0].sha256, reply["sha256"].asString());
    EXPECT_EQ(record->Info().pictures[0].format, "png");
}

}  // namespace
