// The record's JSON form (read back) and InkML form (read by Python's XML parser).
#include "EvidenceTestSupport.h"
#include "RecordFormats.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>

namespace {

using namespace inkwise::evidence;
using namespace evidencetest;

std::optional<DocumentHash> Sha256Of(const std::string& hex) {
    std::string error;
    return DocumentHash::Parse("SHA-256", hex, &error);
}

const std::string kHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RecordJson, ReadsBackWhatItWrote) {
    const CaptureRecord record = SmallRecord();
    const std::string text = RecordFormats::ToJson(record, Sha256Of(kHash));

    std::optional<DocumentHash> docHash;
    std::string error;
    std::unique_ptr<CaptureRecord> back = RecordFormats::FromJson(text, &docHash, &error);
    ASSERT_TRUE(back) << error;
    ASSERT_TRUE(docHash);
    EXPECT_EQ(docHash->Alg(), "sha-256");
    EXPECT_EQ(docHash->Hex(), kHash);
    const RecordInfo& a = record.Info();
    const RecordInfo& b = back->Info();
    EXPECT_EQ(b.pad.serial, a.pad.serial);
    EXPECT_EQ(b.pad.signWidth, 800);
    EXPECT_EQ(b.pad.pressureLevels, 2048);
    EXPECT_EQ(b.origin, a.origin);
    EXPECT_EQ(b.startUnixMs, a.startUnixMs);
    EXPECT_EQ(b.endMs, a.endMs);
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures[0].sha256, a.pictures[0].sha256);
    ASSERT_EQ(b.buttons.size(), 1u);
    EXPECT_EQ(b.buttons[0].btnId, 7);
    EXPECT_EQ(b.buttons[0].afterSample, 8u);
    ASSERT_EQ(back->Samples().size(), record.Samples().size());
    for (size_t i = 0; i < record.Samples().size(); ++i) {
        const RecordSample& s = record.Samples()[i];
        const RecordSample& t = back->Samples()[i];
        EXPECT_EQ(std::tie(s.x, s.y, s.pressure, s.tMs), std::tie(t.x, t.y, t.pressure, t.tMs)) << i;
    }

    // The text is plain JSON for any reader, with the documented summary members.
    Json::Value root;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &error)) << error;
    EXPECT_EQ(root["version"], 1);
    EXPECT_EQ(root["captureStart"], "2026-12-11T14:40:00.123Z");
    EXPECT_EQ(root["strokeCount"], 2);
    EXPECT_EQ(root["durationMs"], 120);
    EXPECT_EQ(root["timeSource"], "host-monotonic");
    EXPECT_TRUE(RecordFormats::FromJson(RecordFormats::ToJson(record, std::nullopt), &docHash, &error));
    EXPECT_FALSE(docHash);
}

TEST(RecordJson, RefusesWhatIsNoRecord) {
    const std::string good = RecordFormats::ToJson(SmallRecord(), std::nullopt);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "not a signature record"},
        {"[1,2]", "not a signature record"},
        {replaced("\"version\": 1", "\"version\": 2"), "version"},
        {replaced("[100,100,300,0]", "[100,100,300]"), "samples"},
        {replaced("[100,100,300,0]", "[100,\"100\",300,0]"), "samples"},
        {replaced("\"sampleCount\": 8", "\"sampleCount\": 9"), "sample count"},
        {replaced("\"serial\": \"IW5000000001\"", "\"serial\": 5"), "pad.serial"},
        {replaced("\"origin\": \"https://shop.example\",\n", "\"origin\": null,\n\"documentHash\": {\"alg\": \"md5\", \"value\": \"00\"},\n"),
         "unknown hash"},
        // Parts that are not objects where objects belong (jsoncpp throws on member access to them).
        {replaced("\"pad\": {", "\"pad\": [], \"padBefore\": {"), "pad. is not an object"},
        {replaced("\"droppedSamples\": 0", "\"droppedSamples\": -1"), "droppedSamples is not a count"},
        {replaced("\"pictures\": [", "\"pictures\": [7], \"picturesBefore\": ["), "pictures[]. is not an object"},
        {replaced("\"origin\": \"https://shop.example\",\n", "\"origin\": null,\n\"documentHash\": \"sha-256\",\n"),
         "documentHash. is not an object"},
    };
    for (const auto& [text, reason] : cases) {
        std::optional<DocumentHash> docHash;
        std::string error;
        EXPECT_FALSE(RecordFormats::FromJson(text, &docHash, &error)) << text.substr(0, 80);
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// Python's XML parser reads the InkML: the traceFormat with X, Y, F, T and the pad's ranges, one
// penDown trace per stroke ending with its lift, the lone lift in a penUp trace, every sample once
// and in order, the document hash and picture in annotations.
TEST(RecordInkml, IndependentParserSeesEveryStrokeAndSample) {
    ScratchDir dir;
    const CaptureRecord record = SmallRecord();
    WriteFile(dir.Path("record.inkml"), RecordFormats::ToInkml(record, Sha256Of(kHash)));
    std::string output;
    ASSERT_EQ(RunCommand(std::string(INKWISE_CHECK_INKML) + " " + dir.Path("record.inkml"), &output), 0) << output;
    Json::Value ink;
    std::string error;
    std::istringstream in(output);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &ink, &error)) << error << output;

    EXPECT_EQ(ink["channels"]["X"]["max"], "800");
    EXPECT_EQ(ink["channels"]["Y"]["max"], "480");
    EXPECT_EQ(ink["channels"]["F"]["min"], "0");
    EXPECT_EQ(ink["channels"]["F"]["max"], "2048");
    EXPECT_EQ(ink["channels"]["T"]["units"], "ms");
    EXPECT_EQ(ink["annotations"]["documentHash"][0]["text"], kHash);
    EXPECT_EQ(ink["annotations"]["documentHash"][0]["encoding"], "sha-256");
    EXPECT_EQ(ink["annotations"]["padPicture"][0]["text"], std::string(64, 'a'));
    EXPECT_EQ(ink["annotations"]["origin"][0]["text"], "https://shop.example");

    const Json::Value& traces = ink["traces"];
    std::vector<std::string> types;
    std::vector<std::vector<int>> points;
    for (const Json::Value& t : traces) {
        types.push_back(t["type"].asString());
        for (const Json::Value& p : t["points"])
            points.push_back({p[0].asInt(), p[1].asInt(), p[2].asInt(), p[3].asInt()});
    }
    EXPECT_EQ(types, (std::vector<std::string>{"penDown", "penUp", "penDown"}));
    EXPECT_EQ(traces[0]["points"].size(), 4u);  // three down, one lift
    ASSERT_EQ(points.size(), record.Samples().size());
    for (size_t i = 0; i < points.size(); ++i) {
        const RecordSample& s = record.Samples()[i];
        EXPECT_EQ(points[i], (std::vector<int>{s.x, s.y, s.pressure, static_cast<int>(s.tMs)})) << i;
    }
}

// Texts from the pad and the page cannot break the markup of either form.
TEST(RecordFormats, HostileTextsStayInsideTheirFields) {
    RecordInfo info;
    info.pad.serial = "a\"<b>&\x01\xff";
    info.origin = "https://x.example\"><trace>";
    CaptureRecord record(info);
    record.AppendSample({1, 2, 3, 4});
    std::optional<DocumentHash> docHash;
    std::string error;
    std::unique_ptr<CaptureRecord> back = RecordFormats::FromJson(RecordFormats::ToJson(record, std::nullopt), &docHash, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->Info().pad.serial, "a\"<b>&??");
    EXPECT_EQ(back->Info().origin, info.origin);

    ScratchDir dir;
    WriteFile(dir.Path("r.inkml"), RecordFormats::ToInkml(record, std::nullopt));
    std::string output;
    ASSERT_EQ(RunCommand(std::string(INKWISE_CHECK_INKML) + " " + dir.Path("r.inkml"), &output), 0) << output;
    EXPECT_NE(output.find("\"traces\": [{\"type\": \"penDown\", \"points\": [[1, 2, 3, 4]]}]"), std::string::npos)
        << output;
}

}  // namespace
