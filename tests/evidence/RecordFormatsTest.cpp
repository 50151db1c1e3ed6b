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

// The value HashesAFileToThePublishedValues expects for its three-byte file, used here as the
// bound document hash.
const std::string kHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(RecordJson, ReadsBackWhatItWrote) {
    const CaptureRecord record = SmallRecord(kHash);
    const std::string text = RecordFormats::ToJson(record);

    // FromJson reports the hash through this out-parameter in addition to the record's own
    // docHash.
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
    EXPECT_EQ(b.pad.vendorName, "Inkwise");
    EXPECT_EQ(b.pad.productName, "SP500");
    EXPECT_EQ(b.timeSource, "pad-rate");
    EXPECT_EQ(std::tie(b.pad.usbVendorId, b.pad.usbProductId), std::tie(a.pad.usbVendorId, a.pad.usbProductId));
    EXPECT_EQ(std::tie(b.pad.usbManufacturer, b.pad.usbProduct, b.pad.usbSerial, b.pad.firmware),
              std::tie(a.pad.usbManufacturer, a.pad.usbProduct, a.pad.usbSerial, a.pad.firmware));
    EXPECT_EQ(std::tie(b.pad.sampleRate, b.pad.sampleRateOrigin), std::tie(a.pad.sampleRate, a.pad.sampleRateOrigin));
    EXPECT_DOUBLE_EQ(b.pad.activeWidthMm, 108);
    EXPECT_DOUBLE_EQ(b.pad.activeHeightMm, 64.8);
    EXPECT_EQ(b.origin, a.origin);
    EXPECT_EQ(b.startUnixMs, a.startUnixMs);
    EXPECT_EQ(b.endMs, a.endMs);
    ASSERT_EQ(b.pictures.size(), 1u);
    EXPECT_EQ(b.pictures[0].sha256, a.pictures[0].sha256);
    ASSERT_TRUE(b.docHash);
    EXPECT_EQ(b.docHash->Hex(), kHash);
    ASSERT_EQ(b.clears.size(), 1u);
    EXPECT_EQ(b.clears[0].by, "pad");
    // The one sample appended before SmallRecord's clear.
    EXPECT_EQ(b.clears[0].discardedSamples, 1u);
    ASSERT_EQ(b.buttons.size(), 1u);
    EXPECT_EQ(b.buttons[0].btnId, 7);
    // The button was appended after all eight samples.
    EXPECT_EQ(b.buttons[0].afterSample, 8u);
    ASSERT_EQ(back->Samples().size(), record.Samples().size());
    for (size_t i = 0; i < record.Samples().size(); ++i) {
        const RecordSample& s = record.Samples()[i];
        const RecordSample& t = back->Samples()[i];
        // Compared by value and position, so a dropped, repeated or reordered sample shows.
        EXPECT_EQ(std::tie(s.x, s.y, s.pressure, s.tMs), std::tie(t.x, t.y, t.pressure, t.tMs)) << i;
    }

    // The text is plain JSON for any reader, with the documented summary members.
    Json::Value root;
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &error)) << error;
    EXPECT_EQ(root["version"], 2);
    EXPECT_EQ(root["binding"], "captureStart");
    // startUnixMs written as an ISO 8601 UTC time with milliseconds.
    EXPECT_EQ(root["captureStart"], "2026-12-11T14:40:00.123Z");
    // The lone lift is not counted as a stroke.
    EXPECT_EQ(root["strokeCount"], 2);
    EXPECT_EQ(root["durationMs"], 120);
    EXPECT_EQ(root["timeSource"], "pad-rate");
    // USB ids are four lower-case hex digits with leading zeros, so 0x0003 becomes "0003".
    EXPECT_EQ(root["pad"]["usbVendorId"], "206d");
    EXPECT_EQ(root["pad"]["usbProductId"], "0003");
    EXPECT_EQ(root["pad"]["sampleRate"], 200);
    // The second entry of the pressure range is the pad's 2048 levels.
    EXPECT_EQ(root["pad"]["pressureRange"][1], 2048);
    EXPECT_DOUBLE_EQ(root["pad"]["activeAreaMm"]["height"].asDouble(), 64.8);
    EXPECT_DOUBLE_EQ(root["pad"]["resolutionPerMm"]["x"].asDouble(), 7.407);  // 800 units over 108 mm
    // 480 units over 64.8 mm give the same 7.407.
    EXPECT_DOUBLE_EQ(root["pad"]["resolutionPerMm"]["y"].asDouble(), 7.407);
    // docHash still holds the first read's value, so this also checks that FromJson empties it for
    // an unbound record.
    const auto unbound = RecordFormats::FromJson(RecordFormats::ToJson(SmallRecord()), &docHash, &error);
    ASSERT_TRUE(unbound) << error;
    EXPECT_FALSE(docHash);
    EXPECT_FALSE(unbound->Info().docHash);
}

// Records written before the pad's USB identity, rate and size were kept read with those unknown,
// and their host receive times may repeat.
TEST(RecordJson, RecordWithoutPadDetailsReads) {
    // Relies on ToJson's exact layout. It cuts from the comma before usbVendorId to the brace
    // closing the pad object, removing the members that follow there.
    std::string text = RecordFormats::ToJson(SmallRecord(kHash));
    const size_t from = text.find(",\n          \"usbVendorId\"");
    const size_t to = text.find("},\n", from);
    ASSERT_NE(from, std::string::npos);
    text.erase(from, to - from);
    // A repeated time is allowed under host-monotonic, so the edit below must leave no mark; under
    // pad-rate the same edit is marked in EditsThatLeaveMarks.
    const std::string source = "\"timeSource\": \"pad-rate\"";
    text.replace(text.find(source), source.size(), "\"timeSource\": \"host-monotonic\"");
    // 15 is the length of "[110,104,900,5]". The second sample now has time 0, the same as the
    // first.
    text.replace(text.find("[110,104,900,5]"), 15, "[110,104,900,0]");
    std::optional<DocumentHash> docHash;
    std::string error;
    std::vector<std::string> found;
    const auto record = RecordFormats::FromJson(text, &docHash, &error, &found);
    ASSERT_TRUE(record) << error << text;
    // found collects marks that FromJson reports without refusing the record.
    EXPECT_TRUE(found.empty()) << found[0];
    EXPECT_EQ(record->Info().timeSource, "host-monotonic");
    // Removed members read back as zero, while kept ones such as productName survive.
    EXPECT_EQ(record->Info().pad.usbVendorId, 0);
    EXPECT_EQ(record->Info().pad.sampleRate, 0);
    EXPECT_EQ(record->Info().pad.activeWidthMm, 0);
    EXPECT_EQ(record->Info().pad.productName, "SP500");
    // Written again, it claims no rate, size or resolution it does not know.
    const std::string again = RecordFormats::ToJson(*record);
    // An unknown size is written as null for both area and resolution, not as zero.
    EXPECT_NE(again.find("\"activeAreaMm\": null, \"resolutionPerMm\": null"), std::string::npos) << again;
    // With rate 0 the InkML names no sample rate at all.
    EXPECT_EQ(RecordFormats::ToInkml(*record).find("sampleRate"), std::string::npos);
}

// A version 1 record's hash was named after the signing: read, but not taken as a binding.
TEST(RecordJson, VersionOneHashIsNoBinding) {
    std::string text = RecordFormats::ToJson(SmallRecord(kHash));
    // Removes the binding line and turns version 2 into version 1. cut[1] is 'v' only for the
    // version text, which is the one given a replacement.
    for (const std::string cut : {"  \"binding\": \"captureStart\",\n", "\"version\": 2"}) {
        const size_t at = text.find(cut);
        ASSERT_NE(at, std::string::npos) << cut;
        text.replace(at, cut.size(), cut[1] == 'v' ? "\"version\": 1" : "");
    }
    std::optional<DocumentHash> docHash;
    std::string error;
    const auto record = RecordFormats::FromJson(text, &docHash, &error);
    ASSERT_TRUE(record) << error;
    // Still reported through the out-parameter, but not put on the record.
    ASSERT_TRUE(docHash);
    EXPECT_FALSE(record->Info().docHash);
}

// What a hand-edited clear record shows: summaries that no longer follow from the samples, and
// times that go back. (A changed coordinate shows nothing: only sealing protects against it.)
TEST(RecordJson, EditsThatLeaveMarks) {
    const std::string good = RecordFormats::ToJson(SmallRecord(kHash));
    // Edits the first occurrence only. Text that is not found fails the test and comes back
    // unchanged.
    auto replacedIn = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(good, from, to); };
    // Each edit pairs with a substring expected among the marks, or "" for none. Mending
    // sampleCount from 8 to 5 keeps the record readable while its stroke count of 2 no longer fits
    // the one stroke left.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good, ""},
        {replaced("[110,104,900,5]", "[111,104,900,5]"), ""},
        // A stroke removed, the sample count mended.
        {replacedIn(replaced(",\n    [300,200,500,80],\n    [305,210,2048,85],\n    [306,212,0,90]", ""),
                    "\"sampleCount\": 8", "\"sampleCount\": 5"),
         "stroke count"},
        // Two samples swapped.
        {replaced("[110,104,900,5],\n    [120,110,1200,10]", "[120,110,1200,10],\n    [110,104,900,5]"),
         "earlier than the one before"},
        {replaced("\"durationMs\": 120", "\"durationMs\": 12"), "duration"},
        // Times from the pad's rate strictly increase: a repeated time was not the pad's.
        {replaced("[110,104,900,5]", "[110,104,900,0]"), "has the time of the one before"},
    };
    for (const auto& [text, mark] : cases) {
        std::optional<DocumentHash> docHash;
        std::string error;
        std::vector<std::string> found;
        // Every edited text still reads; marks are reported in found, not as a refusal.
        ASSERT_TRUE(RecordFormats::FromJson(text, &docHash, &error, &found)) << error;
        std::string all;
        // Joined with "; " so a mark can be searched for in one string.
        for (const std::string& f : found) all += f + "; ";
        if (mark.empty()) {
            EXPECT_TRUE(found.empty()) << all;
        } else {
            EXPECT_NE(all.find(mark), std::string::npos) << all;
        }
    }
}

TEST(RecordJson, RefusesWhatIsNoRecord) {
    // Built unbound, so its JSON holds "binding": "none", which some cases rewrite.
    const std::string good = RecordFormats::ToJson(SmallRecord());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // A captureStart binding with no document hash does not match, a sampleCount one above the
    // eight samples is caught, and a member of the wrong type is named by its path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "not a signature record"},
        {"[1,2]", "not a signature record"},
        {replaced("\"version\": 2", "\"version\": 3"), "version"},
        {replaced("\"binding\": \"none\"", "\"binding\": \"captureStart\""), "binding does not match"},
        {replaced("\"binding\": \"none\"", "\"binding\": \"later\""), "binding"},
        {replaced("[100,100,300,0]", "[100,100,300]"), "samples"},
        {replaced("[100,100,300,0]", "[100,\"100\",300,0]"), "samples"},
        {replaced("\"sampleCount\": 8", "\"sampleCount\": 9"), "sample count"},
        {replaced("\"serial\": \"IW5000000001\"", "\"serial\": 5"), "pad.serial"},
        {replaced("\"origin\": \"https://shop.example\",\n",
                  "\"origin\": null,\n\"documentHash\": {\"alg\": \"md5\", \"value\": \"00\"},\n"),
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
        // The first 80 characters identify a case that was wrongly accepted.
        EXPECT_FALSE(RecordFormats::FromJson(text, &docHash, &error)) << text.substr(0, 80);
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// Python's XML parser reads the InkML: the traceFormat with X, Y, F, T and the pad's ranges, one
// penDown trace per stroke ending with its lift, the lone lift in a penUp trace, every sample once
// and in order, the document hash and picture in annotations.
TEST(RecordInkml, IndependentParserSeesEveryStrokeAndSample) {
    // Runs the command named by INKWISE_CHECK_INKML on the file and reads its standard output as
    // JSON of channels, rates, areas, annotations and traces.
    ScratchDir dir;
    const CaptureRecord record = SmallRecord(kHash);
    // Built the same way as record, which serves for the sample comparison below.
    WriteFile(dir.Path("record.inkml"), RecordFormats::ToInkml(SmallRecord(kHash)));
    std::string output;
    ASSERT_EQ(RunCommand(std::string(INKWISE_CHECK_INKML) + " " + dir.Path("record.inkml"), &output), 0) << output;
    Json::Value ink;
    std::string error;
    std::istringstream in(output);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &ink, &error)) << error << output;

    // Limits come back as attribute text, hence strings.
    EXPECT_EQ(ink["channels"]["X"]["max"], "800");
    EXPECT_EQ(ink["channels"]["Y"]["max"], "480");
    EXPECT_EQ(ink["channels"]["F"]["min"], "0");
    EXPECT_EQ(ink["channels"]["F"]["max"], "2048");
    EXPECT_EQ(ink["channels"]["T"]["units"], "ms");
    // The pad's rate and physical units: X and Y in mm through their resolution, the area in mm.
    ASSERT_EQ(ink["sampleRates"].size(), 1u);
    EXPECT_DOUBLE_EQ(ink["sampleRates"][0].asDouble(), 200);
    EXPECT_EQ(ink["channels"]["X"]["units"], "mm");
    EXPECT_EQ(ink["channels"]["Y"]["units"], "mm");
    // 800 units over 108 mm, as in the JSON form.
    EXPECT_DOUBLE_EQ(ink["resolutions"]["X"]["value"].asDouble(), 7.407);
    EXPECT_EQ(ink["resolutions"]["Y"]["units"], "1/mm");
    EXPECT_EQ(ink["activeAreas"][0]["width"], "108");
    EXPECT_EQ(ink["activeAreas"][0]["height"], "64.8");
    EXPECT_EQ(ink["activeAreas"][0]["units"], "mm");
    EXPECT_EQ(ink["annotations"]["padUsb"][0]["text"], "206d:0003");
    // The rate travels inside the timeSource annotation's encoding text.
    EXPECT_NE(ink["annotations"]["timeSource"][0]["encoding"].asString().find("sampleRate=200"), std::string::npos);
    EXPECT_EQ(ink["annotations"]["documentHash"][0]["text"], kHash);
    EXPECT_EQ(ink["annotations"]["documentHash"][0]["encoding"], "sha-256");
    EXPECT_EQ(ink["annotations"]["binding"][0]["text"], "captureStart");
    EXPECT_EQ(ink["annotations"]["clear"][0]["text"], "pad");
    EXPECT_EQ(ink["annotations"]["padPicture"][0]["text"], std::string(64, 'a'));
    EXPECT_EQ(ink["annotations"]["origin"][0]["text"], "https://shop.example");

    // Points of all traces are flattened in trace order to match the record's samples one for one.
    const Json::Value& traces = ink["traces"];
    std::vector<std::string> types;
    std::vector<std::vector<int>> points;
    for (const Json::Value& t : traces) {
        types.push_back(t["type"].asString());
        for (const Json::Value& p : t["points"])
            points.push_back({p[0].asInt(), p[1].asInt(), p[2].asInt(), p[3].asInt()});
    }
    // The lone lift forms its own penUp trace between the two strokes.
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
    // The serial holds a quote, markup characters, an ampersand, a control byte and a byte that is
    // not valid UTF-8. The origin tries to close an attribute and open a trace.
    RecordInfo info;
    info.pad.serial = "a\"<b>&\x01\xff";
    info.origin = "https://x.example\"><trace>";
    CaptureRecord record(info);
    record.AppendSample({1, 2, 3, 4});
    std::optional<DocumentHash> docHash;
    std::string error;
    std::unique_ptr<CaptureRecord> back = RecordFormats::FromJson(RecordFormats::ToJson(record), &docHash, &error);
    ASSERT_TRUE(back) << error;
    // Markup characters come back unchanged; the control byte and the invalid byte each read back
    // as '?'.
    EXPECT_EQ(back->Info().pad.serial, "a\"<b>&??");
    EXPECT_EQ(back->Info().origin, info.origin);

    ScratchDir dir;
    WriteFile(dir.Path("r.inkml"), RecordFormats::ToInkml(record));
    std::string output;
    ASSERT_EQ(RunCommand(std::string(INKWISE_CHECK_INKML) + " " + dir.Path("r.inkml"), &output), 0) << output;
    // A single penDown trace holding the one sample shows the origin text opened no trace of its
    // own.
    EXPECT_NE(output.find("\"traces\": [{\"type\": \"penDown\", \"points\": [[1, 2, 3, 4]]}]"), std::string::npos)
        << output;
}

}  // namespace
