// The pad's behaviour with a fake host: virtual time, every datagram captured. Replies are
// compared as whole texts.
#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <map>
#include <random>

#include "InkwiseIdentity.h"
#include "PadCodec.h"
#include "PadDevice.h"
#include "PadTestHost.h"

using namespace padsim;
using padtest::InMessage;
using padtest::InReport;

namespace {

// Captures the pad's datagrams and runs its timers on a clock the test moves.
class FakeHost : public PadHost {
public:
    void broadcast(const wire::Bytes& d) override { sent.push_back(d); }
    size_t backlog() const override { return backlogValue; }
    // Ids come from a counter starting at 1, and negative delays run at the current time. Timers
    // are keyed by (due, id), so timers due at the same moment run in the order they were
    // scheduled. dueOf lets cancel find that key from the id alone.
    uint64_t schedule(int delayMs, std::function<void()> fn) override {
        uint64_t id = ++seq;
        int64_t due = now + std::max(0, delayMs);
        timers[{due, id}] = std::move(fn);
        dueOf[id] = due;
        return id;
    }
    // Unknown ids, and ids whose timer already ran (erased from dueOf in advance), are ignored.
    void cancel(uint64_t id) override {
        auto it = dueOf.find(id);
        if (it == dueOf.end()) return;
        timers.erase({it->second, id});
        dueOf.erase(it);
    }
    int64_t nowMs() const override { return now; }
    void log(const std::string& line) override { logs.push_back(line); }

    // Moves the clock, running every timer that falls due on the way at its own time.
    void advance(int64_t ms) {
        // Each timer is extracted before it runs, so its handler may schedule or cancel without
        // breaking the loop. The clock is set to the timer's due time first, so work the handler
        // schedules is timed from there. For example, from 1000000, advance(1000) runs a timer due
        // at 1000999 with nowMs 1000999, then leaves now at 1001000. Timers a handler schedules at
        // or before the target also run in this call.
        const int64_t target = now + ms;
        while (!timers.empty() && timers.begin()->first.first <= target) {
            auto node = timers.extract(timers.begin());
            now = node.key().first;
            dueOf.erase(node.key().second);
            node.mapped()();
        }
        now = target;
    }

    std::vector<wire::Bytes> sent;
    std::vector<std::string> logs;
    size_t backlogValue = 0;
    // The clock starts at 1000000.
    int64_t now = 1000000;

private:
    uint64_t seq = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> timers;
    std::map<uint64_t, int64_t> dueOf;
};

// opt and host are declared before dev, so both exist when dev is built from them. The tests
// change opt in place later and expect dev to act on the new values.
class PadDeviceTest : public ::testing::Test {
protected:
    PadDeviceTest() : dev(host, opt) {
        // Two clients are connected. write() always speaks as client 1, while SurvivesGarbage uses
        // both.
        dev.connected(1);
        dev.connected(2);
    }

    void write(const padtest::Bytes& report) { dev.receive(1, report.data(), report.size()); }
    // Each message takes a fresh command id (101, 102 and so on), so two requests never look like
    // one continuing run. 0x0200 puts the message on the file layer.
    void request(const std::string& text, bool fileLayer = false) {
        for (const auto& r : padtest::hostMessage(++cmd, fileLayer ? 0x0200 : 0, text)) write(r);
    }
    // Every complete message sent since the last call.
    std::vector<InMessage> take() {
        // Checksums are checked only on non-file-data reports, because the file-data tests corrupt
        // data reports on purpose. Tests that spoil a reply's checksum or size read host.sent
        // directly and clear it, so this function never sees those reports.
        std::vector<InMessage> out;
        for (const auto& d : host.sent) {
            InReport r = padtest::parseInput(d);
            if (!(r.flag & 0x0100)) {
                EXPECT_TRUE(r.crcOk) << "pad report with a bad checksum";
            }
            // The pad's reports have 1024 bytes, one fewer than the 1025 that hostReport builds,
            // because they carry no leading report id.
            EXPECT_EQ(1024u, d.size());
            InMessage m;
            // in lives across calls, so a message split over two calls still completes. File-data
            // reports collect in in.fileData.
            if (in.add(r, &m)) out.push_back(m);
        }
        host.sent.clear();
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& m : take()) out.push_back(m.text);
        return out;
    }
    Snapshot snap() {
        Snapshot s;
        dev.fill(&s);
        return s;
    }

    Options opt;
    FakeHost host;
    PadDevice dev;
    padtest::InAssembler in;
    uint16_t cmd = 100;
};

Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(parseObject(text, &v)) << text;
    return v;
}

}  // namespace

TEST_F(PadDeviceTest, AnswersEveryRequest) {
    const std::string info =
        std::string(R"({"DeviceType":"1","Manufacturer":")") + INKWISE_PAD_MANUFACTURER + R"(","PCode":")" +
        INKWISE_PAD_PCODE +
        R"(","PressureLevel":"2048","ProductName":"SP500","SampleRate":"200","SignHeight":"480","SignWidth":"800","VendorName":")" +
        INKWISE_PAD_MANUFACTURER + R"(","func":"GetDeviceInfo","ret":"0","serial":"IW5000000001"})";
    // An unknown func, a text that is not JSON, and a file message sent on the application layer
    // all get no answer at all, shown as an empty vector.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"({"func": "GetDeviceStatus"})", {R"({"func":"GetDeviceStatus","ret":"0"})"}},
        {R"({"func": "GetDeviceInfo"})", {info}},
        {R"({"func": "SetCmdToDevice","flag":"0"})", {R"({"func":"SetCmdToDevice","ret":"0"})"}},
        {R"({"func": "SetCmdToDevice","flag":"2"})", {R"({"func":"SetCmdToDevice","ret":"0"})"}},
        {R"({"func": "SetDeviceInfo","serial":"S1","VendorName":"V","ProductName":"P"})",
         {R"({"func":"SetDeviceInfo","ret":"0"})"}},
        {R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})",
         {R"({"flag":"0","func":"SetEvaluateCmd","ret":"0"})"}},
        {R"({"func": "close_all_operate"})", {R"({"func":"close_all_operate","ret":"0"})"}},
        {R"({"func": "NoSuchThing"})", {}},
        {R"(not json at all)", {}},
        {R"({"func": "file_info"})", {}},  // a file message on the application layer is not one
    };
    for (const auto& c : cases) {
        request(c.first);
        // texts() drains the replies, so each case sees only its own answer.
        EXPECT_EQ(c.second, texts()) << c.first;
    }
    request(R"({"func": "GetDeviceStatus"})");
    auto m = take();
    ASSERT_EQ(1u, m.size());
    // 0x0001 means the reply is the last report of a message and is not on the file layer.
    EXPECT_EQ(0x0001, m[0].flag) << "an application message in one report";
    // Two GetDeviceStatus requests were made: one from the table and the one just above.
    EXPECT_EQ(2, snap().requests["GetDeviceStatus"]);
}

TEST_F(PadDeviceTest, RemembersDeviceInfo) {
    request(R"({"func": "SetDeviceInfo","serial":"NEW-1","VendorName":"Acme","ProductName":"Pad X"})");
    texts();
    request(R"({"func": "GetDeviceInfo"})");
    Json::Value v = parse(texts().at(0));
    EXPECT_EQ("NEW-1", v["serial"].asString());
    EXPECT_EQ("Acme", v["VendorName"].asString());
    EXPECT_EQ("Pad X", v["ProductName"].asString());
    // PCode is not among the members that SetDeviceInfo sets, so it keeps the built-in value.
    EXPECT_EQ(INKWISE_PAD_PCODE, v["PCode"].asString());
    EXPECT_EQ("Acme", snap().vendorName);
    // Only the members given change.
    request(R"({"func": "SetDeviceInfo","serial":"NEW-2"})");
    texts();
    EXPECT_EQ("NEW-2", snap().serial);
    EXPECT_EQ("Pad X", snap().productName);
}

TEST_F(PadDeviceTest, DesktopPictureIsDecodedCheckedAndKept) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
    auto picture = [](const std::string& format, const std::string& base64) {
        Json::Value r(Json::objectValue);
        r["func"] = "SetDesktopPic";
        r["flag"] = "1";
        r["format"] = format;
        r["imgbase64"] = base64;
        // The multi-line text checks that the pad reads JSON with whitespace and newlines between
        // members.
        return r.toStyledString();  // multi-line, as the library writes it
    };
    auto b64 = [](const std::string& s) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < s.size(); i += 3) {
            // Packs up to three bytes into 24 bits, with missing bytes as zero. For example, a
            // single remaining byte gives two characters followed by "==".
            uint32_t n = uint8_t(s[i]) << 16 | (i + 1 < s.size() ? uint8_t(s[i + 1]) << 8 : 0) |
                         (i + 2 < s.size() ? uint8_t(s[i + 2]) : 0);
            out += t[n >> 18 & 63];
            out += t[n >> 12 & 63];
            out += i + 1 < s.size() ? t[n >> 6 & 63] : '=';
            out += i + 2 < s.size() ? t[n & 63] : '=';
        }
        return out;
    };
    const std::string ok = R"({"func":"SetDesktopPic","ret":"0"})", refused = R"({"func":"SetDesktopPic","ret":"12"})";
    request(picture("1", b64(png)));
    EXPECT_EQ(std::vector<std::string>{ok}, texts());
    ASSERT_TRUE(snap().picture);
    EXPECT_EQ("1", snap().picture->format);
    EXPECT_EQ(png, std::string(snap().picture->data.begin(), snap().picture->data.end()));

    // A PNG sent as format "2", an undecodable string, the unknown format "9" and empty data are
    // each refused while content checks are on. With the checks off (below), format "2" with
    // arbitrary bytes is accepted.
    for (const auto& bad :
         {picture("2", b64(png)), picture("1", "not*base64"), picture("9", b64(png)), picture("1", "")}) {
        request(bad);
        EXPECT_EQ(std::vector<std::string>{refused}, texts());
    }
    EXPECT_EQ("1", snap().picture->format) << "a refused picture leaves the last one";
    opt.checkPictureContent = false;
    request(picture("2", b64("any bytes")));
    EXPECT_EQ(std::vector<std::string>{ok}, texts());
    EXPECT_EQ("2", snap().picture->format);
}

TEST_F(PadDeviceTest, EvaluationReportsTheChoiceLater) {
    const std::string choice = R"({"choice":"1","flag":"1","func":"SetEvaluateCmd","ret":"0"})";
    request(R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})");
    EXPECT_EQ(1u, texts().size());
    EXPECT_TRUE(snap().evaluationPending);
    // The choice is due 1000 ms after the request: nothing has arrived at 999 ms, and it arrives
    // exactly at 1000 ms.
    host.advance(999);
    EXPECT_TRUE(texts().empty());
    host.advance(1);
    EXPECT_EQ(std::vector<std::string>{choice}, texts());
    EXPECT_FALSE(snap().evaluationPending);
    EXPECT_EQ(1, snap().evaluationsAnswered);

    // Cancelled by close_all_operate; never answered with a negative delay; answered at once on demand.
    request(R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})");
    request(R"({"func": "close_all_operate"})");
    host.advance(5000);
    // Only the replies to SetEvaluateCmd and close_all_operate arrive; no choice follows even
    // after 5000 ms.
    EXPECT_EQ(2u, texts().size());
    // With a negative delay no choice is ever scheduled, so the only reply is the acknowledgement
    // until chooseEvaluation answers immediately.
    opt.evaluateDelayMs = -1;
    request(R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})");
    host.advance(60000);
    EXPECT_EQ(1u, texts().size());
    dev.chooseEvaluation(4);
    EXPECT_EQ(std::vector<std::string>{R"({"choice":"4","flag":"1","func":"SetEvaluateCmd","ret":"0"})"}, texts());
}

TEST_F(PadDeviceTest, CaptureStreamsTheSignatureOnTime) {
    // The same width, height, pressure levels and rate that GetDeviceInfo reports, so the test can
    // predict every sample.
    const auto sig = makeSignature(800, 480, 2048, 200);
    request(R"({"func": "SetCmdToDevice","flag":"1"})");
    EXPECT_EQ(std::vector<std::string>{R"({"func":"SetCmdToDevice","ret":"0"})"}, texts());
    EXPECT_TRUE(snap().capturing);
    const int64_t start = host.now;

    // Step a millisecond at a time and note when each message leaves.
    struct Arrival {
        int64_t at;
        Json::Value info;
    };
    std::vector<Arrival> got;
    // Steps of 1 ms, running until 100 ms past the last sample's due time, which is counted from
    // the 500 ms capture delay.
    for (int64_t t = 0; t < 500 + sig.back().timeMs + 100; ++t) {
        host.advance(1);
        for (const auto& text : texts()) got.push_back({host.now - start, parse(text)["info"]});
    }
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.front().at, 500) << "nothing before the capture delay";
    size_t i = 0;
    for (const auto& a : got) {
        // Each TouchInfo message carries between one and five samples.
        ASSERT_LE(a.info.size(), 5u);
        ASSERT_GE(a.info.size(), 1u);
        for (Json::ArrayIndex k = 0; k < a.info.size(); ++k, ++i) {
            ASSERT_LT(i, sig.size());
            const Json::Value& s = a.info[k];
            EXPECT_EQ(std::to_string(sig[i].x), s["x"].asString());
            EXPECT_EQ(std::to_string(sig[i].y), s["y"].asString());
            EXPECT_EQ(std::to_string(sig[i].pressure), s["pressure"].asString());
            EXPECT_EQ("-1", s["btnId"].asString());
            if (sig[i].pressure == 0) {
                EXPECT_EQ(a.info.size() - 1, k) << "a lift ends its message";
            }
        }
        // A message leaves when its last sample is due.
        EXPECT_EQ(500 + sig[i - 1].timeMs, a.at);
    }
    EXPECT_EQ(sig.size(), i);
    EXPECT_EQ(1, snap().signaturesWritten);
    EXPECT_EQ(static_cast<int64_t>(sig.size()), snap().samplesSent);
    EXPECT_TRUE(snap().capturing) << "capture stays on until the host ends it";
}

TEST_F(PadDeviceTest, CaptureStopsOnFlagsButtonsAndCancel) {
    for (const char* stop :
         {R"({"func": "SetCmdToDevice","flag":"0"})", R"({"func": "SetCmdToDevice","flag":"3"})",
          R"({"func": "SetCmdToDevice","flag":"4"})", R"({"func": "close_all_operate"})", "press 3", "press 4"}) {
        request(R"({"func": "SetCmdToDevice","flag":"1"})");
        // 800 ms is past the 500 ms delay, so samples are already flowing and more than the bare
        // acknowledgement has arrived.
        host.advance(800);
        EXPECT_GT(texts().size(), 1u) << stop;
        if (std::string(stop) == "press 3")
            dev.press(3);
        else if (std::string(stop) == "press 4")
            dev.press(4);
        else
            request(stop);
        // Discards the reply to the stop request, if any, so only samples could appear after it.
        texts();
        host.advance(10000);
        EXPECT_TRUE(texts().empty()) << "samples after " << stop;
        EXPECT_FALSE(snap().capturing);
        EXPECT_FALSE(snap().signing);
    }
    // Without auto-sign capture is silent until sign().
    opt.autoSign = false;
    request(R"({"func": "SetCmdToDevice","flag":"1"})");
    host.advance(2000);
    // Only the acknowledgement of SetCmdToDevice arrives, with no samples.
    EXPECT_EQ(1u, texts().size());
    dev.sign();
    host.advance(100);
    EXPECT_FALSE(texts().empty());
}

TEST_F(PadDeviceTest, ButtonPress) {
    dev.press(2);
    EXPECT_EQ(std::vector<std::string>{R"({"func":"TouchInfo","info":[{"btnId":"2","pressure":"0","x":"0","y":"0"}]})"},
              texts());
    EXPECT_EQ(1, snap().buttonsSent);
}

TEST_F(PadDeviceTest, FaultsSpoilTheNextReply) {
    const std::string status = R"({"func": "GetDeviceStatus"})";
    const std::string answer = R"({"func":"GetDeviceStatus","ret":"0"})";

    // A fault is {func, kind, parameter, count}. LateReply uses the parameter as a delay in ms,
    // and WrongSize uses it as the report size. A count of 1 is used up by one reply, while 0
    // keeps the fault armed; "*" matches any func.
    dev.addFault({"GetDeviceStatus", FaultKind::NoReply, 0, 1});
    request(status);
    EXPECT_TRUE(host.sent.empty());
    request(status);
    EXPECT_EQ(std::vector<std::string>{answer}, texts()) << "count 1 hits once";

    dev.addFault({"GetDeviceStatus", FaultKind::LateReply, 300, 1});
    request(status);
    host.advance(299);
    EXPECT_TRUE(host.sent.empty());
    host.advance(1);
    EXPECT_EQ(std::vector<std::string>{answer}, texts());

    dev.addFault({"GetDeviceStatus", FaultKind::BadCrc, 0, 1});
    request(status);
    // Read directly rather than through take(), which would flag the bad checksum as a test
    // failure.
    ASSERT_EQ(1u, host.sent.size());
    EXPECT_FALSE(padtest::parseInput(host.sent[0]).crcOk);
    host.sent.clear();

    dev.addFault({"GetDeviceStatus", FaultKind::WrongSize, 100, 1});
    request(status);
    ASSERT_EQ(1u, host.sent.size());
    // The spoiled reply is 100 bytes long and is cleared before take() would reject its size.
    EXPECT_EQ(100u, host.sent[0].size());
    host.sent.clear();

    dev.addFault({"*", FaultKind::NotJson, 0, 0});
    request(status);
    request(R"({"func": "close_all_operate"})");
    // Both replies are spoiled, since "*" matches every func.
    for (const auto& t : texts()) {
        Json::Value v;
        EXPECT_FALSE(parseObject(t, &v)) << t;
    }
    // The count-1 faults were used up; only the NotJson fault with count 0 remains.
    EXPECT_EQ(1u, snap().faults.size()) << "count 0 stays armed";
    dev.clearFaults();
    request(status);
    EXPECT_EQ(std::vector<std::string>{answer}, texts());
}

TEST_F(PadDeviceTest, ReportsThatBreakTheRulesAreDropped) {
    // A valid one-report message under command 5. Index 14 is the second data byte (after the
    // report id and the 12-byte header), so flipping it breaks the checksum.
    padtest::Bytes good = padtest::hostReport(5, 1, 0, "{}", 2);
    padtest::Bytes bad = good;
    bad[14] ^= 1;
    write(bad);
    // All zeros and one byte short of the 1025 that hostReport builds.
    write(padtest::Bytes(1024, 0));
    padtest::Bytes id1 = good;
    // The same good report, but with report id 1 instead of 0.
    id1[0] = 1;
    write(id1);
    EXPECT_EQ(3, snap().reportsDropped);
    EXPECT_TRUE(host.sent.empty());
}

// ---- files from the host ----

namespace {

std::string fileInfo(const std::string& name, const std::string& size, const std::string& md5,
                     const std::string& type = "3") {
    return R"({"func":"file_info", "file_name":")" + name + R"(", "file_size":")" + size + R"(","isDir":"0","md5":")" +
           md5 + R"(","file_type":")" + type + R"("})";
}

std::string fileBytes(size_t n) {
    std::string s(n, '\0');
    // A pattern that depends on the offset, so data placed at the wrong offset changes the content
    // and its digest.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 13);
    return s;
}

}  // namespace

TEST_F(PadDeviceTest, ReceivesAFileFromTheHost) {
    const std::string data = fileBytes(2500);
    const std::string md5 = md5Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    request(fileInfo("a.bin", "2500", md5), true);
    auto m = take();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(R"({"func":"file_info_result","msg":"success","ret":"0"})", m[0].text);
    EXPECT_EQ(0x0201, m[0].flag) << "file-layer answer";
    // 2500 bytes go out as 1012 + 1012 + 476 at offsets 0, 1012 and 2024. Only the last report has
    // 0x0101, and every report of the run shares command 77.
    for (uint32_t off = 0; off < 2500; off += 1012) {
        size_t n = std::min<size_t>(1012, 2500 - off);
        write(padtest::hostReport(77, off + n == 2500 ? 0x0101 : 0x0100, off, data.data() + off, n));
    }
    m = take();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(R"({"func":"file_result","msg":"success","ret":"0"})", m[0].text);
    // 0x0201 means a file-layer message that ends in one report.
    EXPECT_EQ(0x0201, m[0].flag);
    Snapshot s = snap();
    ASSERT_EQ(1u, s.files.size());
    EXPECT_TRUE(s.files[0]->md5Ok);
    EXPECT_EQ("a.bin", s.files[0]->name);
    EXPECT_EQ("3", s.files[0]->type);
    EXPECT_EQ(data, std::string(s.files[0]->data.begin(), s.files[0]->data.end()));
}

TEST_F(PadDeviceTest, FileChecksAndRefusals) {
    const std::string refused = R"({"func":"file_info_result","msg":"Invalid paramter!","ret":"12"})";
    const std::string accepted = R"({"func":"file_info_result","msg":"success","ret":"0"})";
    const std::string good = R"({"func":"file_result","msg":"success","ret":"0"})";
    const std::string failed =
        R"({"func":"file_result","msg":"file received failed or md5 checked failed!","ret":"14"})";

    // An empty file is checked at once.
    request(fileInfo("empty", "0", "d41d8cd98f00b204e9800998ecf8427e"), true);
    // A zero-size file needs no data reports, so the acceptance and the file result arrive
    // together.
    EXPECT_EQ((std::vector<std::string>{accepted, good}), texts());
    // A digest that does not match.
    request(fileInfo("b", "3", "00000000000000000000000000000000"), true);
    texts();
    write(padtest::hostReport(78, 0x0101, 0, "abc", 3));
    EXPECT_EQ(std::vector<std::string>{failed}, texts());
    EXPECT_FALSE(snap().files.back()->md5Ok);
    // Announcements the pad cannot take.
    for (const auto& bad : {fileInfo("", "5", "x"), fileInfo("c", "-1", ""), fileInfo("c", "12x", "x"),
                            fileInfo("c", "999999999999", "x")}) {
        request(bad, true);
        EXPECT_EQ(std::vector<std::string>{refused}, texts()) << bad;
    }
    // Data without an announcement, and after a file_stop, is dropped without an answer.
    write(padtest::hostReport(79, 0x0101, 0, "abc", 3));
    request(fileInfo("d", "3", "x"), true);
    // Discards the acceptance of "d", so only what follows file_stop is checked.
    texts();
    request(
        R"({"func":"file_stop", "file_name":"/tmp/d","isDir":"0","file_type":"3","ret":"19","msg":"cancel operation"})",
        true);
    write(padtest::hostReport(80, 0x0101, 0, "abc", 3));
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(1, snap().fileStops);
}

TEST_F(PadDeviceTest, OutOfSequenceFileDataGetsALossReport) {
    const std::string data = fileBytes(5000);
    request(fileInfo("big.bin", "5000", md5Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size())), true);
    texts();
    write(padtest::hostReport(90, 0x0100, 0, data.data(), 1012));
    // The pad had 1012 bytes in order, so it reports cur_offset 1012 from start_offset 0.
    write(padtest::hostReport(90, 0x0100, 2024, data.data() + 2024, 1012));  // 1012 lost
    EXPECT_EQ(
        std::vector<std::string>{
            R"({"cur_offset":"1012","file_name":"big.bin","file_type":"3","func":"file_result","msg":"PACKETLOSS","ret":"34","start_offset":"0"})"},
        texts());
    EXPECT_EQ(1, snap().lossReportsSent);
}

// ---- files the pad sends ----

class PadSendsFile : public PadDeviceTest {
protected:
    void SetUp() override {
        data = fileBytes(5000);
        md5 = md5Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    void start(SendFileOptions f) {
        // The announcement carries only the last part of this path as file_name ("pad.log").
        f.path = "/somewhere/pad.log";
        std::string err;
        ASSERT_TRUE(dev.sendFile(f, wire::Bytes(data.begin(), data.end()), &err)) << err;
    }
    // Answers on the file layer.
    void answer(const std::string& text) { request(text, true); }
    // The data reports sent since the last call.
    std::vector<InReport> dataReports() {
        take();
        // take() sorted the file-data reports into in.fileData. They are moved out, and the clear
        // leaves the moved-from vector empty for the next call.
        std::vector<InReport> out = std::move(in.fileData);
        in.fileData.clear();
        return out;
    }

    std::string data, md5;
};

TEST_F(PadSendsFile, ResumesAfterALossReport) {
    SendFileOptions f;
    // The report at 2024 is left out, so the host sees offsets 0, 1012, 3036 and 4048. 5000 = 4 ×
    // 1012 + 952, so the last report has 952 bytes and carries the last flag.
    f.loseAt = 2024;
    start(f);
    auto m = take();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(0x0201, m[0].flag);
    EXPECT_EQ(R"({"file_name":"pad.log","file_size":"5000","file_type":"1","func":"file_info","isDir":"0","md5":")" +
                  md5 + R"("})",
              m[0].text);
    EXPECT_EQ(OutgoingState::Announced, snap().outgoing.state);

    answer(R"({"func":"file_info_result","ret":"0","msg":"success"})");
    auto first = dataReports();
    ASSERT_EQ(4u, first.size());
    const uint32_t offsets[] = {0, 1012, 3036, 4048};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(offsets[i], first[i].offset);
        EXPECT_EQ(i == 3 ? 0x0101 : 0x0100, first[i].flag);
        EXPECT_EQ(first[0].cmd, first[i].cmd);
        EXPECT_TRUE(first[i].crcOk);
        EXPECT_EQ(data.substr(offsets[i], 1012), first[i].data);
    }
    EXPECT_EQ(OutgoingState::WaitingResult, snap().outgoing.state);

    // The host kept 2024 bytes and asks for the rest.
    answer(
        R"({"cur_offset":"2024","file_name":"pad.log","file_type":"1","func":"file_result","msg":"PACKETLOSS","ret":"34","start_offset":"0"})");
    // The PACKETLOSS answer makes the pad announce the file again, from the offset the host kept.
    m = take();
    ASSERT_EQ(1u, m.size());
    Json::Value again = parse(m[0].text);
    EXPECT_EQ("file_info", again["func"].asString());
    EXPECT_EQ("2024", again["start_offset"].asString());
    EXPECT_EQ("5000", again["file_size"].asString());
    answer(R"({"func":"file_info_result","ret":"0","msg":"success"})");
    auto rest = dataReports();
    // Resuming from 2024, the reports are at offsets 2024, 3036 and 4048.
    ASSERT_EQ(3u, rest.size());
    EXPECT_EQ(2024u, rest[0].offset);
    EXPECT_NE(first[0].cmd, rest[0].cmd) << "a new run takes a new command id";
    std::string joined = data.substr(0, 2024);
    for (const auto& r : rest) joined += r.data;
    EXPECT_EQ(data, joined);

    answer(R"({"func":"file_result","ret":"0","msg":"success"})");
    OutgoingFile o = snap().outgoing;
    EXPECT_EQ(OutgoingState::Succeeded, o.state);
    EXPECT_EQ(1, o.resumes);
    EXPECT_EQ(2024, o.startOffset);
}

TEST_F(PadSendsFile, CorruptedAndGarbledReports) {
    SendFileOptions f;
    // corruptAt hits the report at offset 1012, which is index 1. garbleAt 3040 lies in the report
    // at 3036, which is index 3: byte 3040 − 3036 = 4 is flipped with 0xFF and the checksum is
    // made to match.
    f.corruptAt = 1012;
    f.garbleAt = 3040;
    start(f);
    answer(R"({"func":"file_info_result","ret":"0"})");
    auto r = dataReports();
    ASSERT_EQ(5u, r.size());
    EXPECT_FALSE(r[1].crcOk);
    EXPECT_TRUE(r[3].crcOk) << "a garbled report carries a matching checksum";
    EXPECT_NE(data.substr(3036, 1012), r[3].data);
    EXPECT_EQ(static_cast<char>(data[3040] ^ 0xFF), r[3].data[4]);
}

TEST_F(PadSendsFile, RefusalTimeOutAndBackPressure) {
    start({});
    answer(R"({"func":"file_info_result","ret":"12","msg":"start_offset error"})");
    EXPECT_EQ(OutgoingState::Failed, snap().outgoing.state);
    EXPECT_EQ(12, snap().outgoing.lastRet);

    opt.fileReplyTimeoutMs = 3000;
    // Starting again after a failure is allowed. This time no answer comes, and the state fails
    // exactly when 3000 ms have passed.
    start({});
    host.advance(2999);
    EXPECT_EQ(OutgoingState::Announced, snap().outgoing.state);
    host.advance(1);
    EXPECT_EQ(OutgoingState::Failed, snap().outgoing.state);
    EXPECT_EQ("no file_info_result in time", snap().outgoing.error);

    // A host that does not keep up holds the data back.
    start({});
    // Discards the announcement, so dataReports() sees only data.
    take();
    host.backlogValue = 64;
    answer(R"({"func":"file_info_result","ret":"0"})");
    EXPECT_TRUE(dataReports().empty());
    host.backlogValue = 0;
    // With the backlog at 0, pump() sends all five reports that were held back.
    dev.pump();
    EXPECT_EQ(5u, dataReports().size());
    host.advance(3000);
    EXPECT_EQ("no file_result in time", snap().outgoing.error);

    // Another file cannot start while one is on its way.
    start({});
    std::string err;
    // The previous file is still announced and waiting, so this sendFile fails and explains why in
    // err.
    EXPECT_FALSE(dev.sendFile({}, {}, &err));
    EXPECT_FALSE(err.empty());
}

TEST_F(PadDeviceTest, UnplugEndsWhatWasRunning) {
    request(R"({"func": "SetCmdToDevice","flag":"1"})");
    request(R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})");
    // Capture, an evaluation and a late reply are all pending when the pad is unplugged.
    dev.addFault({"GetDeviceStatus", FaultKind::LateReply, 500, 1});
    request(R"({"func": "GetDeviceStatus"})");
    texts();
    dev.unplugged();
    host.advance(60000);
    EXPECT_TRUE(texts().empty());
    Snapshot s = snap();
    EXPECT_FALSE(s.capturing);
    EXPECT_FALSE(s.evaluationPending);
}

TEST_F(PadDeviceTest, NewRateStartsTheSignatureAgain) {
    auto samplesIn = [this](const std::vector<std::string>& texts) {
        size_t n = 0;
        for (const auto& t : texts) n += parse(t)["info"].size();
        return n;
    };
    request(R"({"func": "SetCmdToDevice","flag":"1"})");
    texts();
    host.advance(800);
    size_t before = samplesIn(texts());
    // A change that does not affect sampling: the samples before and after it add up to exactly
    // one signature.
    opt.evaluateChoice = 3;
    dev.optionsChanged();
    host.advance(20000);
    EXPECT_EQ(makeSignature(800, 480, 2048, 200).size(), before + samplesIn(texts()))
        << "other settings leave the signature alone";

    request(R"({"func": "SetCmdToDevice","flag":"1"})");
    texts();
    host.advance(800);
    texts();
    // A new rate restarts the signature. The samples sent after the change form a whole signature
    // at 100, because those before it were discarded.
    opt.sampleRate = 100;
    dev.optionsChanged();
    host.advance(20000);
    EXPECT_EQ(makeSignature(800, 480, 2048, 100).size(), samplesIn(texts()));
}

// Spoiled and random writes are dropped without harm; the pad still answers afterwards.
TEST_F(PadDeviceTest, SurvivesGarbage) {
    // A fixed seed makes any failure repeat on every run.
    std::mt19937 rng(1234);
    const std::string text =
        R"({"func":"file_info", "file_name":"g", "file_size":"5000","isDir":"0","md5":"x","file_type":"1"})";
    // The seeds are a file-layer announcement, file data at 0 and at 1012 (the latter with the
    // last flag), and a GetDeviceInfo spread over several reports by 3000 padding bytes.
    std::vector<padtest::Bytes> seeds = padtest::hostMessage(1, 0x0200, text);
    seeds.push_back(padtest::hostReport(2, 0x0100, 0, "abc", 3));
    seeds.push_back(padtest::hostReport(3, 0x0101, 1012, "abc", 3));
    auto big = padtest::hostMessage(4, 0, R"({"func":"GetDeviceInfo","pad":")" + std::string(3000, 'q') + R"("})");
    seeds.insert(seeds.end(), big.begin(), big.end());
    for (int i = 0; i < 20000; ++i) {
        padtest::Bytes r = seeds[rng() % seeds.size()];
        switch (rng() % 4) {
            case 0:  // flip a few bytes anywhere
                for (int k = 0; k < 3; ++k) r[rng() % r.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // a random header, then a checksum that fits it when the length allows
                for (int k = 1; k < 13; ++k) r[k] = static_cast<uint8_t>(rng());
                // r[0] is the report id, so the length is at r[5..6] and the checksum at r[7..8].
                // The checksum is zeroed, computed over len bytes from r[1], then written back,
                // just as hostReport does.
                if (uint16_t len = padtest::be16(&r[5]); len >= 12 && len <= 1024) {
                    r[7] = r[8] = 0;
                    uint16_t crc = padtest::crcBitwise(&r[1], len);
                    r[7] = crc >> 8, r[8] = crc & 0xFF;
                }
                break;
            case 2:  // a random size
                // This can leave the write empty, or longer than any real report.
                r.resize(rng() % 2100);
                break;
            default:  // a valid report of some message, possibly out of order
                break;
        }
        // Writes come from either client at random, so runs from two clients interleave.
        dev.receive(1 + static_cast<int>(rng() % 2), r.data(), r.size());
        // Every 1000 writes, 20 s pass so that delayed replies and time-outs set off by the
        // garbage fire.
        if (i % 1000 == 0) host.advance(20000);
    }
    // A zero-length write with no buffer must also be taken without harm.
    dev.receive(2, nullptr, 0);
    // Discards everything the garbage provoked and resets the assembler, so half-built messages
    // cannot mix with the final reply.
    host.sent.clear();
    in = padtest::InAssembler();
    request(R"({"func": "GetDeviceStatus"})");
    EXPECT_EQ(std::vector<std::string>{R"({"func":"GetDeviceStatus","ret":"0"})"}, texts());
}
