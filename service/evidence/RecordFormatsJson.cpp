// RecordFormats: the JSON form, written by hand (streamed samples) and read with jsoncpp.
#include "RecordFormats.h"

#include "JsonText.h"

#include <json/reader.h>
#include <json/value.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace inkwise::evidence {

namespace {

// Record texts are printable ASCII (CaptureRecord::PrintableAscii): quotes and backslashes are
// all that need escaping.
// Texts may come from outside (the pad's serial, the page's origin): control characters are
// escaped so the record always reads back.
void AppendQuoted(std::string* out, const std::string& text) {
    *out += '"';
    // The quotes are added here; the escaping itself is done by jsontext::AppendEscaped.
    jsontext::AppendEscaped(out, text);
    *out += '"';
}

template <typename T>
void AppendNumber(std::string* out, T value) {
    // Same writer as in the InkML form; each file keeps its own copy in an anonymous namespace.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out->append(buffer, result.ptr);
}

// A USB id as four lower-case hex digits ("206d"); empty when not known (0).
std::string UsbIdText(uint16_t id) {
    // Zero is written as an empty text, which ReadPadDetails reads back as 0 because from_chars
    // fails on empty input; 0x1f becomes "001f".
    if (id == 0) return {};
    char text[8];
    snprintf(text, sizeof text, "%04x", id);
    return text;
}

// Millimetres and units per mm to a thousandth.
double Rounded(double value) { return std::round(value * 1000) / 1000; }

void AppendMember(std::string* out, const char* key, const std::string& text, bool last = false) {
    *out += "  \"";
    *out += key;
    *out += "\": ";
    AppendQuoted(out, text);
    *out += last ? "\n" : ",\n";
}

// Always ends with ",\n", so it cannot write the object's last member; "samples" closes the object
// instead.
template <typename T>
void AppendNumberMember(std::string* out, const char* key, T value) {
    *out += "  \"";
    *out += key;
    *out += "\": ";
    AppendNumber(out, value);
    *out += ",\n";
}

// Writes the whole pad object over three lines. activeAreaMm and resolutionPerMm are both null
// unless width and height are positive, e.g. signWidth 9600 over 96 mm gives x 100; pressureRange
// repeats pressureLevels as its upper bound.
void AppendPad(std::string* out, const PadIdentity& pad) {
    *out += "  \"pad\": {\"deviceType\": ";
    AppendNumber(out, pad.deviceType);
    *out += ", \"serial\": ";
    AppendQuoted(out, pad.serial);
    *out += ", \"signWidth\": ";
    AppendNumber(out, pad.signWidth);
    *out += ", \"signHeight\": ";
    AppendNumber(out, pad.signHeight);
    *out += ", \"pressureLevels\": ";
    AppendNumber(out, pad.pressureLevels);
    *out += ", \"vendorName\": ";
    AppendQuoted(out, pad.vendorName);
    *out += ", \"productName\": ";
    AppendQuoted(out, pad.productName);
    *out += ",\n          \"usbVendorId\": ";
    AppendQuoted(out, UsbIdText(pad.usbVendorId));
    *out += ", \"usbProductId\": ";
    AppendQuoted(out, UsbIdText(pad.usbProductId));
    *out += ", \"usbManufacturer\": ";
    AppendQuoted(out, pad.usbManufacturer);
    *out += ", \"usbProduct\": ";
    AppendQuoted(out, pad.usbProduct);
    *out += ", \"usbSerial\": ";
    AppendQuoted(out, pad.usbSerial);
    *out += ", \"firmware\": ";
    AppendQuoted(out, pad.firmware);
    *out += ",\n          \"sampleRate\": ";
    AppendNumber(out, pad.sampleRate);
    *out += ", \"sampleRateOrigin\": ";
    AppendQuoted(out, pad.sampleRateOrigin);
    *out += ", \"pressureRange\": [0, ";
    AppendNumber(out, pad.pressureLevels);
    *out += "], \"activeAreaMm\": ";
    if (pad.activeWidthMm > 0 && pad.activeHeightMm > 0) {
        *out += "{\"width\": ";
        AppendNumber(out, Rounded(pad.activeWidthMm));
        *out += ", \"height\": ";
        AppendNumber(out, Rounded(pad.activeHeightMm));
        *out += "}, \"resolutionPerMm\": {\"x\": ";
        AppendNumber(out, Rounded(static_cast<double>(pad.signWidth) / pad.activeWidthMm));
        *out += ", \"y\": ";
        AppendNumber(out, Rounded(static_cast<double>(pad.signHeight) / pad.activeHeightMm));
        *out += '}';
    } else {
        *out += "null, \"resolutionPerMm\": null";
    }
    *out += "},\n";
}

// An empty list is written as "[]" on one line; otherwise each entry gets its own line and the
// closing bracket its own line. "shown" is a readable copy of shownUnixMs, and the reader uses
// only the number.
void AppendPictures(std::string* out, const std::vector<PictureNote>& pictures) {
    *out += "  \"pictures\": [";
    for (size_t i = 0; i < pictures.size(); ++i) {
        const PictureNote& p = pictures[i];
        *out += i == 0 ? "\n    {\"sha256\": " : ",\n    {\"sha256\": ";
        AppendQuoted(out, p.sha256);
        *out += ", \"format\": ";
        AppendQuoted(out, p.format);
        *out += ", \"width\": ";
        AppendNumber(out, p.width);
        *out += ", \"height\": ";
        AppendNumber(out, p.height);
        *out += ", \"shown\": ";
        AppendQuoted(out, RecordFormats::UtcText(p.shownUnixMs));
        *out += ", \"shownUnixMs\": ";
        AppendNumber(out, p.shownUnixMs);
        *out += '}';
    }
    *out += pictures.empty() ? "],\n" : "\n  ],\n";
}

// Written with the same layout as the pictures; afterSample is the count of samples already taken
// when the button was pressed.
void AppendButtons(std::string* out, const std::vector<ButtonEvent>& buttons) {
    *out += "  \"buttons\": [";
    for (size_t i = 0; i < buttons.size(); ++i) {
        const ButtonEvent& b = buttons[i];
        *out += i == 0 ? "\n    {\"btnId\": " : ",\n    {\"btnId\": ";
        AppendNumber(out, b.btnId);
        *out += ", \"t\": ";
        AppendNumber(out, b.tMs);
        *out += ", \"afterSample\": ";
        AppendNumber(out, b.afterSample);
        *out += '}';
    }
    *out += buttons.empty() ? "],\n" : "\n  ],\n";
}

// Always written, although FromJson reads clears only from version 2 records.
void AppendClears(std::string* out, const std::vector<ClearEvent>& clears) {
    *out += "  \"clears\": [";
    for (size_t i = 0; i < clears.size(); ++i) {
        const ClearEvent& c = clears[i];
        *out += i == 0 ? "\n    {\"t\": " : ",\n    {\"t\": ";
        AppendNumber(out, c.tMs);
        *out += ", \"by\": ";
        AppendQuoted(out, c.by);
        *out += ", \"discardedSamples\": ";
        AppendNumber(out, c.discardedSamples);
        *out += '}';
    }
    *out += clears.empty() ? "],\n" : "\n  ],\n";
}

// Samples are the object's last member, so the closing bracket has no comma; each sample is a
// compact [x,y,pressure,t].
void AppendSamples(std::string* out, const std::deque<RecordSample>& samples) {
    *out += "  \"samples\": [";
    bool first = true;
    for (const RecordSample& s : samples) {
        *out += first ? "\n    [" : ",\n    [";
        first = false;
        AppendNumber(out, s.x);
        *out += ',';
        AppendNumber(out, s.y);
        *out += ',';
        AppendNumber(out, s.pressure);
        *out += ',';
        AppendNumber(out, s.tMs);
        *out += ']';
    }
    *out += samples.empty() ? "]\n" : "\n  ]\n";
}

// --- reading ---------------------------------------------------------------------------------

// Reads members of one object, noting the first that is missing or of the wrong type. A value
// that is not an object at all (jsoncpp throws on member access to an array or a text) reads as
// an object without members.
class MemberReader {
public:
    // A non-object value records its problem at once, naming "top" for the root and the dotted
    // prefix otherwise.
    MemberReader(const Json::Value& object, std::string where) : m_object(object), m_where(std::move(where)) {
        if (!m_object.isObject() && m_problem.empty())
            m_problem = "the record's " + (m_where.empty() ? std::string("top") : m_where) + " is not an object";
    }

    // A failure records a problem and returns 0, so a caller can read every member and check
    // Failed once at the end.
    int64_t Int(const char* key) {
        const Json::Value& v = Member(key);
        if (!v.isInt64()) Fail(key, "an integer");
        return v.isInt64() ? v.asInt64() : 0;
    }
    // isUInt64 rejects negative numbers, so -1 fails here while it would pass Int.
    uint64_t Count(const char* key) {
        const Json::Value& v = Member(key);
        if (!v.isUInt64()) Fail(key, "a count (a whole number from 0)");
        return v.isUInt64() ? v.asUInt64() : 0;
    }
    std::string Text(const char* key) {
        const Json::Value& v = Member(key);
        if (!v.isString()) Fail(key, "a text");
        return v.isString() ? v.asString() : std::string();
    }
    // Returns the value even when it is not an array, so callers must check Failed afterwards; a
    // missing member is null, which iterates as empty.
    const Json::Value& Array(const char* key) {
        const Json::Value& v = Member(key);
        if (!v.isArray()) Fail(key, "an array");
        return v;
    }
    // Leaves *error untouched when there is no problem.
    bool Failed(std::string* error) const {
        if (m_problem.empty()) return false;
        *error = m_problem;
        return true;
    }

private:
    // kAbsent is a static null value, so the returned reference stays valid; a const Json::Value
    // returns a null value for a missing key without inserting it.
    const Json::Value& Member(const char* key) const {
        static const Json::Value kAbsent;
        return m_object.isObject() ? m_object[key] : kAbsent;
    }
    // Only the first problem is kept; m_where supplies the prefix, e.g. "the record's pad.serial
    // is not a text".
    void Fail(const char* key, const char* kind) {
        if (m_problem.empty()) m_problem = "the record's " + m_where + key + " is not " + kind;
    }

    // Held by reference: the value passed in must outlive the reader, and in FromJson every reader
    // refers into root.
    const Json::Value& m_object;
    std::string m_where;
    std::string m_problem;
};

// The pad's USB identity, rate and physical figures (written since this product's 0.1 records
// carry them; absent members keep their "not known" values).
void ReadPadDetails(const Json::Value& pad, PadIdentity* out) {
    // Lenient: each member is taken only if present and of the right type, otherwise the field in
    // *out keeps its current value.
    if (!pad.isObject()) return;
    auto text = [&](const char* key, std::string* to) {
        if (pad[key].isString()) *to = pad[key].asString();
    };
    // Accepts a text only when the whole of it parses as hex and fits 16 bits: "206d" gives
    // 0x206d, while "", "20x" and "10000" give 0.
    auto usbId = [&](const char* key) -> uint16_t {
        if (!pad[key].isString()) return 0;
        const std::string hex = pad[key].asString();
        unsigned value = 0;
        const auto result = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        return result.ec == std::errc() && result.ptr == hex.data() + hex.size() && value <= 0xFFFF
                   ? static_cast<uint16_t>(value)
                   : 0;
    };
    out->usbVendorId = usbId("usbVendorId");
    out->usbProductId = usbId("usbProductId");
    text("usbManufacturer", &out->usbManufacturer);
    text("usbProduct", &out->usbProduct);
    text("usbSerial", &out->usbSerial);
    text("firmware", &out->firmware);
    text("sampleRateOrigin", &out->sampleRateOrigin);
    // Only a positive integer rate is taken; 0 or a negative value leaves the rate as it was.
    if (pad["sampleRate"].isInt() && pad["sampleRate"].asInt() > 0) out->sampleRate = pad["sampleRate"].asInt();
    const Json::Value& area = pad["activeAreaMm"];
    // jsoncpp's isDouble also accepts integral numbers, so a width of 96 reads as 96.0.
    if (area.isObject() && area["width"].isDouble() && area["height"].isDouble()) {
        out->activeWidthMm = area["width"].asDouble();
        out->activeHeightMm = area["height"].asDouble();
    }
}

}  // namespace

// Whole seconds go through gmtime_r and strftime in ISO form, then the milliseconds are added as
// three digits with a trailing Z, e.g. 1234 ms past a second gives ".234Z" after the seconds.
std::string RecordFormats::UtcText(int64_t unixMs) {
    const time_t seconds = static_cast<time_t>(unixMs / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string result(text, length);
    char millis[8];
    snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(unixMs % 1000));
    return result + millis;
}

// The members are written in a fixed order with samples last; the summary counts come from the
// record itself and FromJson checks them against the samples.
std::string RecordFormats::ToJson(const CaptureRecord& record) {
    const RecordInfo& info = record.Info();
    const std::optional<DocumentHash>& docHash = info.docHash;
    std::string out;
    // The reservation allows about 28 bytes per sample line plus room for the header.
    out.reserve(1024 + record.Samples().size() * 28);
    out += "{\n";
    AppendMember(&out, "format", kJsonFormatName);
    AppendNumberMember(&out, "version", kJsonVersion);
    AppendMember(&out, "product", "Inkwise");
    AppendMember(&out, "productVersion", info.productVersion);
    // An empty origin is written as null, and FromJson reads origin only from a text, so it comes
    // back empty.
    if (info.origin.empty())
        out += "  \"origin\": null,\n";
    else
        AppendMember(&out, "origin", info.origin);
    AppendMember(&out, "captureStart", UtcText(info.startUnixMs));
    AppendNumberMember(&out, "captureStartUnixMs", info.startUnixMs);
    AppendMember(&out, "timeSource", info.timeSource);
    // Times are whole milliseconds, so the resolution is always 1.
    AppendNumberMember(&out, "timeResolutionMs", 1);
    AppendPad(&out, info.pad);
    // "captureStart": the page named the document before the signer signed.
    AppendMember(&out, "binding", docHash ? "captureStart" : "none");
    if (docHash) {
        out += "  \"documentHash\": {\"alg\": ";
        AppendQuoted(&out, docHash->Alg());
        out += ", \"value\": ";
        AppendQuoted(&out, docHash->Hex());
        out += "},\n";
    }
    AppendPictures(&out, info.pictures);
    AppendButtons(&out, info.buttons);
    AppendClears(&out, info.clears);
    // An unconfirmed capture is written as an explicit null rather than leaving the member out.
    if (info.endMs)
        AppendNumberMember(&out, "confirmedAtMs", *info.endMs);
    else
        out += "  \"confirmedAtMs\": null,\n";
    AppendNumberMember(&out, "durationMs", record.DurationMs());
    AppendNumberMember(&out, "strokeCount", record.StrokeCount());
    AppendNumberMember(&out, "sampleCount", record.Samples().size());
    AppendNumberMember(&out, "droppedSamples", info.droppedSamples);
    AppendSamples(&out, record.Samples());
    out += "}\n";
    return out;
}

// Hard faults return nullptr with *error set; soft mismatches go to *inconsistencies when it is
// not null, and the record is still returned. *docHash is set even for version 1 records, whose
// info does not keep the hash.
std::unique_ptr<CaptureRecord> RecordFormats::FromJson(const std::string& text, std::optional<DocumentHash>* docHash,
                                                       std::string* error, std::vector<std::string>* inconsistencies) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parseError;
    bool parsed = false;
    // Exceptions from the parser are caught, so malformed text ends in the same "not a signature
    // record" error.
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &parseError);
    } catch (const std::exception& e) {
        parseError = e.what();
    }
    if (!parsed || !root.isObject() || root["format"] != kJsonFormatName) {
        *error = "not a signature record (JSON form)";
        return nullptr;
    }
    // Versions from 1 up to kJsonVersion are read; later versions are refused.
    if (!root["version"].isInt() || root["version"].asInt() < 1 || root["version"].asInt() > kJsonVersion) {
        *error = "the record's version is not one this program reads (" + std::to_string(kJsonVersion) + ")";
        return nullptr;
    }
    const int version = root["version"].asInt();
    // top and pad collect their first problem while every field is read; both are checked together
    // before the record is built.
    MemberReader top(root, "");
    RecordInfo info;
    info.productVersion = top.Text("productVersion");
    if (root["origin"].isString()) info.origin = root["origin"].asString();
    info.startUnixMs = top.Int("captureStartUnixMs");
    MemberReader pad(root["pad"], "pad.");
    info.pad.deviceType = static_cast<int32_t>(pad.Int("deviceType"));
    info.pad.serial = pad.Text("serial");
    info.pad.signWidth = pad.Int("signWidth");
    info.pad.signHeight = pad.Int("signHeight");
    info.pad.pressureLevels = static_cast<int32_t>(pad.Int("pressureLevels"));
    // Since version 2.
    if (root["pad"].isObject() && root["pad"]["vendorName"].isString())
        info.pad.vendorName = root["pad"]["vendorName"].asString();
    if (root["pad"].isObject() && root["pad"]["productName"].isString())
        info.pad.productName = root["pad"]["productName"].asString();
    if (root["timeSource"].isString()) info.timeSource = root["timeSource"].asString();
    // Runs after the required pad members so the optional details fill in what older records lack.
    ReadPadDetails(root["pad"], &info.pad);
    // A null or missing confirmedAtMs leaves endMs empty.
    if (root["confirmedAtMs"].isUInt()) info.endMs = root["confirmedAtMs"].asUInt();
    info.droppedSamples = top.Count("droppedSamples");
    // Each picture is checked as soon as it is read, and the first bad entry ends the read.
    for (const Json::Value& p : top.Array("pictures")) {
        MemberReader pr(p, "pictures[].");
        PictureNote note{pr.Text("sha256"), pr.Text("format"), static_cast<int32_t>(pr.Int("width")),
                         static_cast<int32_t>(pr.Int("height")), pr.Int("shownUnixMs")};
        if (pr.Failed(error)) return nullptr;
        info.pictures.push_back(note);
    }
    for (const Json::Value& b : top.Array("buttons")) {
        MemberReader br(b, "buttons[].");
        ButtonEvent event{static_cast<int32_t>(br.Int("btnId")), static_cast<uint32_t>(br.Int("t")),
                          br.Count("afterSample")};
        if (br.Failed(error)) return nullptr;
        info.buttons.push_back(event);
    }
    // Version 1 records carry no clears, so the member is neither required nor read for them.
    if (version >= 2) {
        for (const Json::Value& c : top.Array("clears")) {
            MemberReader cr(c, "clears[].");
            ClearEvent event{static_cast<uint32_t>(cr.Int("t")), cr.Text("by"), cr.Count("discardedSamples")};
            if (cr.Failed(error)) return nullptr;
            info.clears.push_back(event);
        }
    }
    *docHash = std::nullopt;
    // DocumentHash::Parse reports its own error; a version 1 hash is returned to the caller but
    // not stored in info.
    if (root.isMember("documentHash")) {
        MemberReader hr(root["documentHash"], "documentHash.");
        const std::string alg = hr.Text("alg");
        const std::string value = hr.Text("value");
        if (hr.Failed(error)) return nullptr;
        *docHash = DocumentHash::Parse(alg, value, error);
        if (!*docHash) return nullptr;
        if (version >= 2) info.docHash = *docHash;
    }
    if (version >= 2) {
        const std::string binding = top.Text("binding");
        if (top.Failed(error)) return nullptr;
        if (binding != "none" && binding != "captureStart") {
            *error = "the record's binding \"" + binding + "\" is not one this program knows";
            return nullptr;
        }
        // "captureStart" requires a document hash and "none" forbids one; any other combination is
        // a hard error.
        if ((binding == "captureStart") != docHash->has_value()) {
            *error = "the record's binding does not match its document hash";
            return nullptr;
        }
    }
    const Json::Value& samples = top.Array("samples");
    // Problems from the required top and pad members surface here, after the samples array has
    // been fetched.
    if (top.Failed(error) || pad.Failed(error)) return nullptr;

    auto record = std::make_unique<CaptureRecord>(std::move(info));
    std::vector<std::string> found;
    uint32_t previousT = 0;
    // Only pad-rate times must strictly increase; other time sources may repeat a time.
    const bool strictTimes = record->Info().timeSource == "pad-rate";
    for (const Json::Value& s : samples) {
        // Each sample must be exactly four integers with a non-negative time, or the whole read
        // fails.
        if (!s.isArray() || s.size() != 4 || !s[0].isInt() || !s[1].isInt() || !s[2].isInt() || !s[3].isUInt()) {
            *error = "the record's samples are not [x, y, pressure, t] integers";
            return nullptr;
        }
        // AppendSample would raise a time that goes back: note it first. Times taken from the
        // pad's rate strictly increase.
        const bool first = record->Samples().empty();
        // At most 8 messages are collected, so a record full of bad times does not produce one
        // message per sample.
        if (!first && s[3].asUInt() < previousT && found.size() < 8)
            found.push_back("sample " + std::to_string(record->Samples().size()) +
                            " is earlier than the one before it");
        else if (!first && strictTimes && s[3].asUInt() == previousT && found.size() < 8)
            found.push_back("sample " + std::to_string(record->Samples().size()) +
                            " has the time of the one before it (pad-rate times strictly increase)");
        // previousT takes the time as written, not as AppendSample may have raised it, so each
        // sample is compared with the one written before it.
        previousT = s[3].asUInt();
        record->AppendSample({s[0].asInt(), s[1].asInt(), s[2].asInt(), s[3].asUInt()});
    }
    // A wrong sample count is a hard error, while wrong stroke and duration counts are only noted.
    if (!root["sampleCount"].isUInt64() || root["sampleCount"].asUInt64() != record->Samples().size()) {
        *error = "the record's sample count does not match its samples";
        return nullptr;
    }
    if (!root["strokeCount"].isUInt64() || root["strokeCount"].asUInt64() != record->StrokeCount())
        found.push_back("the stroke count does not match the samples (" + std::to_string(record->StrokeCount()) +
                        " strokes)");
    if (!root["durationMs"].isUInt() || root["durationMs"].asUInt() != record->DurationMs())
        found.push_back("the duration does not match the samples and the confirmation");
    for (const ButtonEvent& b : record->Info().buttons)
        if (b.afterSample > record->Samples().size()) {
            found.push_back("a button press lies after the last sample");
            break;
        }
    if (inconsistencies != nullptr) *inconsistencies = std::move(found);
    return record;
}

}  // namespace inkwise::evidence
