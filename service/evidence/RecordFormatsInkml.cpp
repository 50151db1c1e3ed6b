// RecordFormats: the W3C InkML form (one trace per stroke, X Y F T channels).
#include "RecordFormats.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace inkwise::evidence {

namespace {

// Record texts are printable ASCII: the markup characters are all that need escaping.
std::string Escaped(const std::string& text) {
    // Only &, <, > and the double quote are replaced, which covers both element text and
    // double-quoted attribute values; every other byte is copied as is, so a<b"c becomes
    // a&lt;b&quot;c.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

template <typename T>
void AppendNumber(std::string* out, T value) {
    // std::to_chars writes no terminator and reports where it stopped in result.ptr, so only the
    // written characters are appended; integers come out in plain decimal and doubles in their
    // shortest round-tripping form.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out->append(buffer, result.ptr);
}

// Wraps AppendNumber into a fresh string so numbers can be joined into attribute values with
// operator+.
template <typename T>
std::string Num(T value) {
    std::string s;
    AppendNumber(&s, value);
    return s;
}

// The type is inserted without escaping, so callers pass only fixed names; text and encoding are
// escaped, and an empty encoding leaves out the encoding attribute altogether.
void AppendAnnotation(std::string* out, const std::string& type, const std::string& text,
                      const std::string& encoding = "") {
    *out += "  <annotation type=\"" + type + "\"";
    if (!encoding.empty()) *out += " encoding=\"" + Escaped(encoding) + "\"";
    *out += ">" + Escaped(text) + "</annotation>\n";
}

// %04x pads to four lower-case hex digits, e.g. 0x56a gives "056a"; a uint16_t never needs more
// than four, so the 8-byte buffer holds them and the terminator.
std::string UsbId(uint16_t id) {
    char text[8];
    snprintf(text, sizeof text, "%04x", id);
    return text;
}

// Millimetres and units per mm to a thousandth.
std::string Decimal(double value) { return Num(std::round(value * 1000) / 1000); }

void AppendContext(std::string* out, const RecordInfo& info) {
    const PadIdentity& pad = info.pad;
    // Physical units are used only when all four figures are positive, which also keeps the
    // resolution divisions below from dividing by zero.
    const bool physical = pad.activeWidthMm > 0 && pad.activeHeightMm > 0 && pad.signWidth > 0 && pad.signHeight > 0;
    *out += "  <definitions>\n";
    *out += "    <timestamp xml:id=\"captureStart\" time=\"" + Num(info.startUnixMs) + "\" timeString=\"" +
            RecordFormats::UtcText(info.startUnixMs) + "\"/>\n";
    *out += "    <context xml:id=\"pad\">\n";
    // An empty productName drops both the name and its comma, leaving e.g. "deviceType 3".
    const std::string model =
        (pad.productName.empty() ? "" : pad.productName + ", ") + "deviceType " + Num(pad.deviceType);
    *out += "      <inkSource xml:id=\"padSource\" manufacturer=\"" + Escaped(pad.vendorName) + "\" model=\"" +
            Escaped(model) + "\" serialNo=\"" + Escaped(pad.serial) + "\">\n";
    // X and Y are the pad's integer units; with the signing area's size known they are declared
    // in mm, a unit being 1/resolution mm (channelProperties).
    const char* xyUnits = physical ? "mm" : "dev";
    *out += "        <traceFormat>\n";
    *out += "          <channel name=\"X\" type=\"integer\" units=\"" + std::string(xyUnits) + "\" min=\"0\" max=\"" +
            Num(pad.signWidth) + "\"/>\n";
    *out += "          <channel name=\"Y\" type=\"integer\" units=\"" + std::string(xyUnits) + "\" min=\"0\" max=\"" +
            Num(pad.signHeight) + "\"/>\n";
    *out += "          <channel name=\"F\" type=\"integer\" units=\"dev\" min=\"0\" max=\"" + Num(pad.pressureLevels) +
            "\"/>\n";
    *out += "          <channel name=\"T\" type=\"integer\" units=\"ms\" respectTo=\"#captureStart\"/>\n";
    *out += "        </traceFormat>\n";
    // Only a known rate: InkML wants a value. Not uniform: the pad sends nothing while the pen is away.
    if (pad.sampleRate > 0) *out += "        <sampleRate uniform=\"false\" value=\"" + Num(pad.sampleRate) + "\"/>\n";
    // The active area follows the same physical choice as the X and Y units, so in the fallback
    // its width and height equal the channels' max values in device units.
    if (physical)
        *out += "        <activeArea width=\"" + Decimal(pad.activeWidthMm) + "\" height=\"" +
                Decimal(pad.activeHeightMm) + "\" units=\"mm\"/>\n";
    else
        *out += "        <activeArea width=\"" + Num(pad.signWidth) + "\" height=\"" + Num(pad.signHeight) +
                "\" units=\"dev\"/>\n";
    *out += "        <channelProperties>\n";
    // Resolution is units per mm rounded to a thousandth, e.g. signWidth 2540 over 60.96 mm gives
    // 41.6666… and is written as 41.667.
    if (physical) {
        *out += "          <channelProperty channel=\"X\" name=\"resolution\" value=\"" +
                Decimal(static_cast<double>(pad.signWidth) / pad.activeWidthMm) + "\" units=\"1/mm\"/>\n";
        *out += "          <channelProperty channel=\"Y\" name=\"resolution\" value=\"" +
                Decimal(static_cast<double>(pad.signHeight) / pad.activeHeightMm) + "\" units=\"1/mm\"/>\n";
    } else {
        *out += "          <channelProperty channel=\"X\" name=\"resolution\" value=\"1\" units=\"1/dev\"/>\n";
        *out += "          <channelProperty channel=\"Y\" name=\"resolution\" value=\"1\" units=\"1/dev\"/>\n";
    }
    *out += "          <channelProperty channel=\"F\" name=\"resolution\" value=\"1\" units=\"1/dev\"/>\n";
    *out += "          <channelProperty channel=\"T\" name=\"resolution\" value=\"1\" units=\"1/ms\"/>\n";
    *out += "        </channelProperties>\n";
    *out += "      </inkSource>\n";
    *out += "    </context>\n";
    *out += "  </definitions>\n";
}

// One trace per stroke: the samples with pressure above 0 and the lift sample that ends them
// ("penDown"). Samples of pressure 0 that follow no stroke form "penUp" traces, so that every
// sample of the record appears exactly once, in order.
void AppendTraces(std::string* out, const std::deque<RecordSample>& samples) {
    // open tracks which kind of trace element is still unterminated; first says whether the next
    // point needs a ", " separator and is reset for every new trace.
    enum class Open { kNone, kDown, kUp } open = Open::kNone;
    bool first = true;
    // Closes any open trace before opening the next, so trace elements never nest.
    auto start = [&](Open kind) {
        if (open != Open::kNone) *out += "</trace>\n";
        *out += kind == Open::kDown ? "  <trace contextRef=\"#pad\" type=\"penDown\">"
                                    : "  <trace contextRef=\"#pad\" type=\"penUp\">";
        open = kind;
        first = true;
    };
    for (const RecordSample& s : samples) {
        // A sample is down when its pressure is positive; the first pressure-0 sample after a down
        // run is the lift and belongs to that penDown trace.
        const bool down = s.pressure > 0;
        const bool liftOfStroke = !down && open == Open::kDown;
        if (down && open != Open::kDown) start(Open::kDown);
        // A pressure-0 sample that is not a lift goes into a penUp trace, opened only if none is
        // open, so consecutive hover samples share one trace; pressures 0,5,7,0,0,3 give penUp[0],
        // penDown[5,7,0], penUp[0], penDown[3].
        if (!down && !liftOfStroke && open != Open::kUp) start(Open::kUp);
        if (!first) *out += ", ";
        first = false;
        // Points are comma-separated and their values space-separated, in the X Y F T order that
        // traceFormat declares.
        AppendNumber(out, s.x);
        *out += ' ';
        AppendNumber(out, s.y);
        *out += ' ';
        AppendNumber(out, s.pressure);
        *out += ' ';
        AppendNumber(out, s.tMs);
        // Closing right after the lift makes the next down sample start a new penDown trace, and
        // the next hover sample a new penUp trace.
        if (liftOfStroke) {
            *out += "</trace>\n";
            open = Open::kNone;
        }
    }
    // A record that ends mid-stroke or while hovering still has a trace open here; an empty record
    // writes no trace at all.
    if (open != Open::kNone) *out += "</trace>\n";
}

}  // namespace

// Annotations come first, then the definitions, then the traces; AppendContext must run before
// AppendTraces because every trace refers to the #pad context defined there.
std::string RecordFormats::ToInkml(const CaptureRecord& record) {
    const RecordInfo& info = record.Info();
    const std::optional<DocumentHash>& docHash = info.docHash;
    std::string out;
    // The reservation allows about 24 bytes per sample plus a fixed amount for the header, so long
    // records seldom reallocate.
    out.reserve(4096 + record.Samples().size() * 24);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<ink xmlns=\"" + std::string(kInkmlNamespace) + "\">\n";
    AppendAnnotation(&out, "recordFormat", std::string(kJsonFormatName) + " " + Num(kJsonVersion));
    AppendAnnotation(&out, "product", "Inkwise " + info.productVersion);
    if (!info.origin.empty()) AppendAnnotation(&out, "origin", info.origin);
    AppendAnnotation(&out, "captureStart", UtcText(info.startUnixMs));
    // For pad-rate times the encoding attribute also carries the rate and where it came from;
    // other time sources get only their name.
    if (info.timeSource == "pad-rate")
        AppendAnnotation(&out, "timeSource", "pad-rate, ms since captureStart, resolution 1 ms",
                         "sampleRate=" + Num(info.pad.sampleRate) + " origin=" + info.pad.sampleRateOrigin);
    else
        AppendAnnotation(&out, "timeSource", info.timeSource + ", ms since captureStart, resolution 1 ms");
    AppendAnnotation(&out, "padSerial", info.pad.serial);
    // A USB id of 0 means not known, so the annotation is written only when at least one id is
    // known.
    if (info.pad.usbVendorId != 0 || info.pad.usbProductId != 0)
        AppendAnnotation(&out, "padUsb", UsbId(info.pad.usbVendorId) + ":" + UsbId(info.pad.usbProductId),
                         "manufacturer=" + info.pad.usbManufacturer + "; product=" + info.pad.usbProduct +
                             "; serial=" + info.pad.usbSerial + "; firmware=" + info.pad.firmware);
    // The binding is "captureStart" exactly when a document hash is present, and the hash
    // annotation then carries the hex value with the algorithm as its encoding.
    AppendAnnotation(&out, "binding", docHash ? "captureStart" : "none");
    if (docHash) AppendAnnotation(&out, "documentHash", docHash->Hex(), docHash->Alg());
    for (const PictureNote& p : info.pictures)
        AppendAnnotation(
            &out, "padPicture", p.sha256,
            "sha-256; " + p.format + " " + Num(p.width) + "x" + Num(p.height) + " shown " + UtcText(p.shownUnixMs));
    for (const ButtonEvent& b : info.buttons)
        AppendAnnotation(&out, "button", Num(b.btnId), "t=" + Num(b.tMs) + " afterSample=" + Num(b.afterSample));
    for (const ClearEvent& c : info.clears)
        AppendAnnotation(&out, "clear", c.by, "t=" + Num(c.tMs) + " discardedSamples=" + Num(c.discardedSamples));
    // confirmedAtMs is written only when the capture was confirmed, and droppedSamples only when
    // it is not zero.
    if (info.endMs) AppendAnnotation(&out, "confirmedAtMs", Num(*info.endMs));
    if (info.droppedSamples != 0) AppendAnnotation(&out, "droppedSamples", Num(info.droppedSamples));
    AppendContext(&out, info);
    AppendTraces(&out, record.Samples());
    out += "</ink>\n";
    return out;
}

}  // namespace inkwise::evidence
