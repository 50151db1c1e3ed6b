// Signature evidence end to end: the real KDInkwise program with the pad emulator (hidapi stand-in
// preloaded) and a page on python3-websockets. The record is checked against the samples the
// emulator sent, its InkML against Python's XML parser, its rendering (inkwise-cli) against the
// live image, and its encryption against the openssl program.
#include "ChildProcess.h"
#include "EvidenceTestSupport.h"
#include "MessageDecoding.h"
#include "PadSignature.h"
#include "PadSim.h"
#include "PageClient.h"
#include "RecordFormats.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace evidencetest;
using inkwise::evidence::CaptureRecord;
using inkwise::evidence::DocumentHash;
using inkwise::evidence::RecordFormats;

// The port the page client connects to; SetUp treats a successful open on it as the sign that the
// service is ready.
constexpr int kServicePort = 12351;

// Each test gets a fresh pad emulator, a fresh KDInkwise process working in its own scratch
// directory, and one page connection named "a"; every request and push in the tests goes through
// that connection.
class EvidenceEndToEnd : public ::testing::Test {
protected:
    // The order matters: the emulator starts first because the service is spawned with its socket
    // path, then the service, then the page connection, and last GetDeviceInfo, which the service
    // needs before it accepts a pad picture.
    void SetUp() override {
        padsim::Options o;
        o.socketPath = padsim::PadSim::makeSocketPath("evidence");
        // The emulator samples at 1000 Hz; the record's and the InkML's sample rates are compared
        // against this figure.
        o.sampleRate = 1000;
        o.captureStartDelayMs = 100;
        o.uevents = false;
        // Discards the emulator's log lines so test output holds only failures and the service's
        // output.
        o.log = [](const std::string&) {};
        pad_ = std::make_unique<padsim::PadSim>(o);
        std::string error;
        ASSERT_TRUE(pad_->start(&error)) << error;

        childproc::SpawnOptions s;
        s.argv = {INKWISE_SERVICE_PROGRAM};
        // The service runs with the emulator's hidapi library preloaded; padSocket tells that
        // library where the emulator listens.
        s.preload = INKWISE_PADSIM_HIDAPI;
        s.padSocket = o.socketPath;
        s.lsanSuppressions = INKWISE_LSAN_SUPPRESSIONS;
        // The service's working directory and its captured stdout/stderr live in the scratch
        // directory; TearDown prints that output when a test fails.
        s.workDir = dir_.Path("");
        s.outPath = dir_.Path("service.out");
        ASSERT_TRUE(service_.Start(s));
        pages_ = std::make_unique<PageClient>();
        // Stops waiting as soon as the service exits, so a crash fails quickly with the service's
        // output instead of waiting the full 30 s.
        ASSERT_TRUE(
            childproc::WaitUntil([&] { return !service_.Running() || pages_->Open("a", kServicePort, 2000); }, 30s));
        ASSERT_TRUE(service_.Running()) << ReadFile(dir_.Path("service.out"));
        // Its reply is not checked here; the call only makes the service read the pad's size and
        // details.
        Reply(R"({"func":"GetDeviceInfo"})");
    }

    // The page connection closes first and the service stops before the emulator, so the service
    // never loses its pad while it is still running; the printed output is cut to 20000
    // characters.
    void TearDown() override {
        pages_.reset();
        service_.Stop();
        if (HasFailure())
            printf("--- KDInkwise output ---\n%s\n", ReadFile(dir_.Path("service.out")).substr(0, 20000).c_str());
        pad_->stop();
    }

    // Sends one request and reads messages until one carries the same "func". Pushes in between,
    // such as TouchInfo or SignImgInfo batches, are dropped, so a capture's pushes must be read by
    // CaptureSignature, not by this method. Each wait allows 20 s; on a timeout it records a
    // failure and returns a null value, so callers' ["ret"] checks fail instead of crashing.
    Json::Value Reply(const std::string& request) {
        EXPECT_TRUE(pages_->Send("a", request)) << pages_->LastError();
        const std::string func = ParseMessage(request)["func"].asString();
        std::string text;
        while (pages_->NextMessage("a", &text, 20000)) {
            const Json::Value message = ParseMessage(text);
            if (message["func"] == func) return message;
        }
        ADD_FAILURE() << "no reply to " << request.substr(0, 200) << ": " << pages_->LastError();
        return Json::Value();
    }

    // Starts capture, waits until every sample of the emulator's signature has gone through the
    // service (raw mode: all in "TouchInfo" batches; image mode: all its images, the last one in
    // *image), then confirms.
    // docHash: the request's "docHash" member as JSON text (none when empty).
    void CaptureSignature(bool imageMode, std::string* image = nullptr, const std::string& docHash = "") {
        // The member starts with a comma so it can be spliced in just before the request's closing
        // brace.
        const std::string member = docHash.empty() ? "" : ",\"docHash\":" + docHash;
        // Raw mode adds point_type 0; image mode leaves it out. Flag 1 starts the capture.
        ASSERT_EQ(Reply(imageMode ? R"({"func":"SetCmdToDevice","flag":1)" + member + "}"
                                  : R"({"func":"SetCmdToDevice","flag":1,"point_type":0)" + member + "}")["ret"],
                  "0");
        // The service sends an image at every lift and after every eleventh pending sample.
        size_t images = 0, pending = 0;
        // Example: 25 pressed samples and then a lift give an image at the 11th sample, one at the
        // 22nd, and one at the lift (pending 4), so 3 images.
        for (const auto& s : Signature())
            if (++pending > 10 || s.pressure == 0) ++images, pending = 0;
        size_t samples = 0, imagesSeen = 0;
        std::string text;
        // In image mode only images are counted; in raw mode only samples are counted, because
        // each mode waits for a different kind of push.
        while (imageMode ? imagesSeen < images : samples < Signature().size()) {
            ASSERT_TRUE(pages_->NextMessage("a", &text, 20000)) << pages_->LastError();
            const Json::Value message = ParseMessage(text);
            // A TouchInfo push carries a batch of samples in its "info" array.
            if (message["func"] == "TouchInfo") samples += message["info"].size();
            // Each image overwrites *image, so when the loop ends it holds the last one, which
            // should show the whole signature.
            if (message["func"] == "SignImgInfo") {
                *image = message["data"].asString();
                ++imagesSeen;
            }
        }
        // Flag 3 confirms the capture. It is sent only after every sample has arrived, so the
        // record can hold the whole signature.
        ASSERT_EQ(Reply(R"({"func":"SetCmdToDevice","flag":3})")["ret"], "0");
    }

    // Recomputes the signature from the emulator's own options. The tests treat it as exactly the
    // sample sequence the emulator sends; each call builds a new vector.
    std::vector<padsim::PenSample> Signature() const {
        const padsim::Options& o = pad_->options();
        return padsim::makeSignature(o.signWidth, o.signHeight, o.pressureLevel, o.sampleRate);
    }

    // The record's bytes from a "GetSignatureData" reply.
    static std::string Data(const Json::Value& reply) {
        // EXPECT rather than ASSERT, so a refused reply still returns a value: the decode of its
        // missing data.
        EXPECT_EQ(reply["ret"], "0") << reply.toStyledString().substr(0, 400);
        return DecodeBase64(reply["data"].asString());
    }

    // Runs inkwise-cli through the shell with stderr merged into the output and returns its exit
    // status.
    int Cli(const std::string& args, std::string* output = nullptr) {
        return RunCommand(std::string(INKWISE_CLI_PROGRAM) + " " + args + " 2>&1", output);
    }

    ScratchDir dir_;
    std::unique_ptr<padsim::PadSim> pad_;
    childproc::Child service_;
    std::unique_ptr<PageClient> pages_;
};

// Image mode with a picture on the pad: the record holds each of the emulator's samples once, in
// order, lifts included, with non-decreasing host times; the InkML holds the same points in one
// penDown trace per stroke; inkwise-cli renders the record along the live image's dark path.
TEST_F(EvidenceEndToEnd, RecordHoldsEverySampleAndRendersLikeTheLiveImage) {
    std::vector<uchar> png;
    // An 800x480 picture matches the pad's screen size; a different size is refused. The colour is
    // in OpenCV's BGR order.
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(480, 800, CV_8UC3, cv::Scalar(250, 240, 230)), png));
    const std::string pngBytes(png.begin(), png.end());
    const Json::Value shown = Reply(R"({"func":"ShowPadPicture","data":")" + EncodeBase64(pngBytes) + "\"}");
    ASSERT_EQ(shown["ret"], "0") << shown.toStyledString();
    // The emulator's snapshot holds the exact bytes the page sent.
    ASSERT_TRUE(pad_->snapshot().picture);
    EXPECT_TRUE(pad_->snapshot().picture->data == std::vector<uint8_t>(png.begin(), png.end()));

    // The document is named before the signer signs.
    WriteFile(dir_.Path("contract.pdf"), "the signed contract\n");
    std::string hashOut;
    ASSERT_EQ(RunCommand("sha256sum '" + dir_.Path("contract.pdf") + "'", &hashOut), 0);
    // sha256sum prints 64 hex digits followed by the file name; only the digits are kept.
    const std::string docHash = hashOut.substr(0, 64);
    std::string liveImage;
    CaptureSignature(true, &liveImage, R"({"alg":"sha-256","value":")" + docHash + "\"}");
    const std::string json = Data(Reply(R"({"func":"GetSignatureData","format":"json"})"));
    std::optional<DocumentHash> bound;
    std::string error;
    // FromJson fills bound with the record's document hash when the record is bound to one.
    const std::unique_ptr<CaptureRecord> record = RecordFormats::FromJson(json, &bound, &error);
    ASSERT_TRUE(record) << error;

    const auto signature = Signature();
    ASSERT_EQ(record->Samples().size(), signature.size());
    for (size_t i = 0; i < signature.size(); ++i) {
        const auto& s = record->Samples()[i];
        ASSERT_EQ(std::tie(s.x, s.y, s.pressure), std::tie(signature[i].x, signature[i].y, signature[i].pressure)) << i;
        if (i > 0) {
            // Times are derived from the pad's rate, so no two samples may share a time.
            ASSERT_GT(s.tMs, record->Samples()[i - 1].tMs) << i;  // the pad's rate: strictly increasing
        }
    }
    EXPECT_GT(record->Samples().back().tMs, 0u);
    const auto& info = record->Info();
    EXPECT_EQ(info.pad.serial, pad_->options().serial);
    EXPECT_EQ(info.pad.vendorName, pad_->options().vendorName);
    EXPECT_EQ(info.pad.productName, pad_->options().productName);
    EXPECT_EQ(info.timeSource, "pad-rate");
    EXPECT_EQ(info.pad.sampleRate, pad_->options().sampleRate);
    EXPECT_EQ(info.pad.sampleRateOrigin, "pad");
    EXPECT_EQ(info.pad.usbVendorId, pad_->options().vendorId);  // the USB device the service opened
    EXPECT_EQ(info.pad.usbProductId, pad_->options().productId);
    EXPECT_EQ(info.pad.firmware, "1.00");
    EXPECT_GT(info.pad.activeWidthMm, 0);  // a model of the table
    EXPECT_EQ(info.pad.signWidth, 800);
    EXPECT_EQ(info.pad.pressureLevels, pad_->options().pressureLevel);
    ASSERT_EQ(info.pictures.size(), 1u);
    // The record notes the picture by the same digest that the ShowPadPicture reply returned.
    EXPECT_EQ(info.pictures[0].sha256, shown["sha256"].asString());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Hex(), docHash);

    // InkML, read by Python's XML parser.
    WriteFile(dir_.Path("record.inkml"), Data(Reply(R"({"func":"GetSignatureData","format":"inkml"})")));
    std::string parsed;
    // The checker parses the InkML with Python's XML parser and prints its sample rates and traces
    // as JSON; a non-zero exit fails the test.
    ASSERT_EQ(RunCommand(std::string(INKWISE_CHECK_INKML) + " '" + dir_.Path("record.inkml") + "'", &parsed), 0)
        << parsed;
    Json::Value ink;
    std::istringstream in(parsed);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &ink, &error)) << error;
    ASSERT_EQ(ink["sampleRates"].size(), 1u) << parsed;
    EXPECT_EQ(ink["sampleRates"][0].asDouble(), pad_->options().sampleRate);
    // The index runs across all traces, so the traces together must hold every sample once and in
    // signature order; p[0] is x and p[2] is pressure.
    size_t at = 0;
    for (const Json::Value& trace : ink["traces"]) {
        EXPECT_EQ(trace["type"], "penDown");
        for (const Json::Value& p : trace["points"]) {
            ASSERT_LT(at, signature.size());
            EXPECT_EQ(p[0].asInt(), signature[at].x);
            EXPECT_EQ(p[2].asInt(), signature[at].pressure);
            ++at;
        }
        EXPECT_EQ(trace["points"][trace["points"].size() - 1][2], 0);  // each stroke ends with its lift
    }
    EXPECT_EQ(at, signature.size());
    EXPECT_EQ(ink["traces"].size(), record->StrokeCount());

    // The CLI: summary, the document check, and the rendering against the live image.
    WriteFile(dir_.Path("record.json"), json);
    std::string out;
    ASSERT_EQ(Cli("evidence show '" + dir_.Path("record.json") + "'", &out), 0) << out;
    // The exact label padding of the CLI's summary lines is part of what is checked.
    EXPECT_NE(out.find("samples:      " + std::to_string(signature.size()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("strokes:      " + std::to_string(record->StrokeCount()) + "\n"), std::string::npos) << out;
    // verify: a clear record is at best "not protected" (3); edits that leave marks, another
    // document and an unbound record "do not match" (1).
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = json;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The opening of the first sample's array, for example "[120,340," for a sample at (120, 340);
    // changing x by one changes the record without touching its layout.
    const std::string first = "[" + std::to_string(signature[0].x) + "," + std::to_string(signature[0].y) + ",";
    // The samples in reverse order (one a line, as the service writes them).
    std::string reversed = json;
    {
        // 13 is the length of the text "samples": [ plus its newline, so from points at the first
        // sample line.
        const size_t from = reversed.find("\"samples\": [\n") + 13;
        const size_t to = reversed.find("\n  ]", from);
        std::vector<std::string> lines;
        std::istringstream in(reversed.substr(from, to - from));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.back() == ',' ? line.substr(0, line.size() - 1) : line);
        std::string joined;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) joined += (joined.empty() ? "" : ",\n") + *it;
        reversed.replace(from, to - from, joined);
    }
    struct Verdict {
        const char* name;
        std::string record;
        int status;
        const char* says;
    };
    // A clear record gives exit 3 even after a coordinate is edited, since nothing seals it. The
    // unbound case only matches if the service writes binding and documentHash exactly in this
    // layout.
    const std::vector<Verdict> verdicts = {
        {"as written", json, 3, "NOT PROTECTED"},
        {"a coordinate changed",
         edited(first, "[" + std::to_string(signature[0].x + 1) + "," + std::to_string(signature[0].y) + ","), 3,
         "NOT PROTECTED"},
        {"samples reversed", reversed, 1, "DOES NOT MATCH"},
        {"another document hash", edited(docHash, std::string(64, '0')), 1, "is not the signed document"},
        {"unbound",
         edited("\"binding\": \"captureStart\",\n  \"documentHash\": {\"alg\": \"sha-256\", \"value\": \"" + docHash +
                    "\"},\n",
                "\"binding\": \"none\",\n"),
         1, "unbound"},
    };
    // Every case is written to the same file and verified against the unchanged contract.
    for (const Verdict& v : verdicts) {
        WriteFile(dir_.Path("verdict.json"), v.record);
        EXPECT_EQ(
            Cli("evidence verify --doc '" + dir_.Path("contract.pdf") + "' '" + dir_.Path("verdict.json") + "'", &out),
            v.status)
            << v.name << ": " << out;
        EXPECT_NE(out.find(v.says), std::string::npos) << v.name << ": " << out;
    }
    // Changing the contract after signing makes the untouched record fail with 1.
    WriteFile(dir_.Path("contract.pdf"), "the signed contract, changed\n");
    EXPECT_EQ(Cli("evidence verify --doc '" + dir_.Path("contract.pdf") + "' '" + dir_.Path("record.json") + "'", &out),
              1)
        << out;
    EXPECT_NE(out.find("is not the signed document"), std::string::npos) << out;

    ASSERT_EQ(Cli("evidence render '" + dir_.Path("record.json") + "' --out '" + dir_.Path("sig.png") + "'", &out), 0)
        << out;
    ASSERT_EQ(Cli("evidence render '" + dir_.Path("record.json") + "' --out '" + dir_.Path("sig.svg") + "'", &out), 0)
        << out;
    EXPECT_NE(ReadFile(dir_.Path("sig.svg")).find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\""),
              std::string::npos);
    DecodedImage live;
    // The live image arrives as Base64 JPEG; its size must equal the rendering's so that pixel
    // positions compare directly.
    ASSERT_TRUE(DecodeBase64Jpeg(liveImage, &live, &error)) << error;
    const cv::Mat rendered = cv::imread(dir_.Path("sig.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(rendered.cols, live.width);
    ASSERT_EQ(rendered.rows, live.height);
    // Looks for a pixel darker than 100 in the 3x3 block around (x, y), so callers must keep x and
    // y at least one pixel from every edge.
    auto darkNear = [](auto gray, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (gray(x + dx, y + dy) < 100) return true;
        return false;
    };
    auto renderedGray = [&](int x, int y) { return static_cast<int>(rendered.at<uchar>(y, x)); };
    auto liveGray = [&](int x, int y) { return live.Gray(x, y); };
    int onPath = 0, darkInBoth = 0;
    for (const auto& s : signature) {
        // Lifts are skipped, and so are samples on the border, so that darkNear's block stays
        // inside both images.
        if (s.pressure == 0 || s.x < 1 || s.y < 1 || s.x >= live.width - 1 || s.y >= live.height - 1) continue;
        ++onPath;
        darkInBoth += darkNear(renderedGray, s.x, s.y) && darkNear(liveGray, s.x, s.y);
    }
    // At least 98% of on-path samples must be dark in both images. Kept in integers: with 500
    // samples on the path, 490 are needed.
    EXPECT_GE(darkInBoth * 100, onPath * 98) << darkInBoth << " of " << onPath;
    // Nothing dark in the rendering where the live image is white all around (other strokes).
    int strayDark = 0;
    // The 6-pixel margin keeps the ±6 window inside the live image.
    for (int y = 6; y < live.height - 6; ++y)
        for (int x = 6; x < live.width - 6; ++x) {
            if (renderedGray(x, y) >= 100) continue;
            bool liveDark = false;
            // Checks every second pixel in a 13x13 window. The looser threshold of 200 counts pale
            // live edges as ink, so only rendered ink far from any live stroke counts as stray.
            for (int d = -6; d <= 6 && !liveDark; d += 2)
                for (int e = -6; e <= 6 && !liveDark; e += 2) liveDark = live.Gray(x + e, y + d) < 200;
            strayDark += !liveDark;
        }
    EXPECT_EQ(strayDark, 0);
}

// Encrypted to an RSA and to an EC certificate: openssl decrypts the reply to the JSON record
// bound to the document hash sent; one flipped bit makes it fail; the CLI opens it with the key.
TEST_F(EvidenceEndToEnd, EncryptedRecordOpensWithOpensslForRsaAndEc) {
    WriteFile(dir_.Path("doc.txt"), "amount: 1200.00 EUR\n");
    std::string hashOut;
    // With -r, openssl prints the digest's hex first; SHA-384 gives 96 digits.
    ASSERT_EQ(RunCommand("openssl dgst -sha384 -r '" + dir_.Path("doc.txt") + "'", &hashOut), 0);
    const std::string docHash = hashOut.substr(0, 96);
    // The algorithm name is sent in upper case; the record gives it back as "sha-384".
    CaptureSignature(false, nullptr, R"({"alg":"SHA-384","value":")" + docHash + "\"}");
    for (const std::string kind : {"rsa", "ec"}) {
        SCOPED_TRACE(kind);
        const std::string cert = dir_.Path(kind + "-cert.pem"), key = dir_.Path(kind + "-key.pem");
        MakeCertificate(kind, cert, key);
        // Built with JsonCpp so that the PEM text's newlines are escaped correctly in the request.
        Json::Value request(Json::objectValue);
        request["func"] = "GetSignatureData";
        request["format"] = "json";
        request["docHash"]["alg"] = "SHA-384";
        request["docHash"]["value"] = docHash;
        request["recipientCert"] = ReadFile(cert);
        const Json::Value reply = Reply(Json::writeString(Json::StreamWriterBuilder(), request));
        EXPECT_EQ(reply["encrypted"], true);
        // The decoded data is the DER CMS message that openssl reads with -inform DER.
        const std::string der = Data(reply);
        const std::string sealed = dir_.Path(kind + ".p7m");
        WriteFile(sealed, der);
        std::string content;
        // The same command prefix serves both the real decryption and the tamper check.
        const std::string decrypt = "openssl cms -decrypt -inform DER -recip '" + cert + "' -inkey '" + key + "' -in ";
        ASSERT_EQ(RunCommand(decrypt + "'" + sealed + "'", &content), 0);
        std::optional<DocumentHash> bound;
        std::string error;
        const auto record = RecordFormats::FromJson(content, &bound, &error);
        ASSERT_TRUE(record) << error;
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->Alg(), "sha-384");
        EXPECT_EQ(bound->Hex(), docHash);
        EXPECT_EQ(record->Samples().size(), Signature().size());
        EXPECT_EQ(record->Info().pad.serial, pad_->options().serial);

        std::string changed = der;
        // Flips the lowest bit of the middle byte. Decryption must then fail, and its error text
        // is discarded.
        changed[der.size() / 2] = static_cast<char>(changed[der.size() / 2] ^ 0x01);
        WriteFile(dir_.Path("changed.p7m"), changed);
        EXPECT_NE(RunCommand(decrypt + "'" + dir_.Path("changed.p7m") + "' 2>/dev/null"), 0);

        std::string out;
        // The CLI's decryption with the private key must give byte for byte what openssl gave.
        EXPECT_EQ(Cli("evidence decrypt --key '" + key + "' '" + sealed + "'", &out), 0);
        EXPECT_TRUE(out == content);
        EXPECT_EQ(
            Cli("evidence verify --doc '" + dir_.Path("doc.txt") + "' --key '" + key + "' '" + sealed + "'", &out), 0)
            << out;
        EXPECT_NE(out.find("SEALED"), std::string::npos) << out;
        EXPECT_EQ(Cli("evidence show '" + sealed + "'", &out), 2) << out;  // encrypted: needs --key
    }
}

}  // namespace
