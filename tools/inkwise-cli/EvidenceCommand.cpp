// EvidenceCommand: show, decrypt, verify and render signature records (JSON form, in the clear or
// as the CMS message the service encrypts to a certificate). Needs no pad.
#include "EvidenceCommand.h"

#include "CliOutput.h"
#include "DocumentHash.h"
#include "EvidenceEnvelope.h"
#include "InkwiseDevice.h"
#include "RecordFormats.h"
#include "SignatureRenderer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using inkwise::evidence::CaptureRecord;
using inkwise::evidence::DocumentHash;
using inkwise::evidence::EvidenceEnvelope;
using inkwise::evidence::RecordFormats;
using inkwise::evidence::RecordSample;

// Printed by Problem after every usage error. The numbers in front of the verify verdicts are the
// exit statuses Verify returns, matching kExitOk, kExitUnprotected and kExitRefused in the Exit
// enum below.
const char* const EvidenceCommand::kUsage =
    "  evidence show [--key KEY.pem] FILE\n"
    "                              a signature record: pad, time, strokes, samples, duration,\n"
    "                              the document it is bound to (--key opens an encrypted one)\n"
    "  evidence decrypt --key KEY.pem FILE [--out OUT]\n"
    "                              the record inside an encrypted record\n"
    "  evidence verify --doc DOCUMENT|- [--key KEY.pem] FILE\n"
    "                              the verdict on standard output (DOCUMENT -: standard input):\n"
    "                              0 SEALED: opened with KEY from the service's authenticated\n"
    "                                envelope, unchanged since it was sealed, bound to DOCUMENT\n"
    "                                at the capture's start, with strokes (it does not prove\n"
    "                                who made the record);\n"
    "                              3 NOT PROTECTED: consistent and bound to DOCUMENT, but in the\n"
    "                                clear or in an envelope that does not detect changes;\n"
    "                              1 DOES NOT MATCH: another or no document, no strokes, a\n"
    "                                changed envelope, or figures that do not follow from the\n"
    "                                samples\n"
    "  evidence render [--key KEY.pem] FILE --out SIG.svg|SIG.png\n"
    "                              draws the record's strokes\n";

namespace {

// verify: kExitOk sealed, kExitUnprotected in the clear, kExitRefused does not match.
enum Exit { kExitOk = 0, kExitRefused = 1, kExitUsage = 2, kExitUnprotected = 3, kExitFile = 5 };

// The longest record, key and document from standard input read; a record the service writes is
// far shorter (a capture's samples are bounded).
constexpr unsigned long long kMaxRecordBytes = 64ULL << 20;
// A PEM key is read whole through ReadWhole like a record, so this limit is also the figure its
// "longer than 1 MiB" message names (maxBytes >> 20).
constexpr unsigned long long kMaxKeyBytes = 1ULL << 20;
// Only standard input is capped. A named document must be a regular file and is hashed with no
// limit (~0ULL in HashDocument), while a pipe could stream without end.
constexpr unsigned long long kMaxStdinDocumentBytes = 1ULL << 30;

// Reports to standard error with the tool's prefix. Only for kExitUsage does it also print the
// usage text. It returns status unchanged so callers can write `return Problem(...)` or store the
// result in *status.
int Problem(int status, const std::string& text) {
    fprintf(CliOutput::Err(), "inkwise-cli: %s\n", text.c_str());
    if (status == kExitUsage) fputs(EvidenceCommand::kUsage, CliOutput::Err());
    return status;
}

// verify's verdict: on standard output, whichever it is (scripts read one stream).
int Verdict(int status, const std::string& text) {
    // Unlike Problem, this never adds the usage text. A verify outcome is always exactly one line,
    // so a script can read it whole.
    fprintf(CliOutput::Out(), "%s\n", text.c_str());
    return status;
}

// Opens path to read, without waiting on a FIFO or a device, and insists on a regular file (a
// FIFO, /dev/zero or a terminal never ends). -1 with *why.
int OpenRegularFile(const std::string& path, struct stat* st, std::string* why) {
    // O_NONBLOCK keeps open() from hanging on a FIFO with no writer. It is cleared again once the
    // file is known to be regular, so the later reads block normally.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    // A failed fstat is reported with the same "not a regular file" message as a FIFO or device,
    // and the descriptor is closed on both paths.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        *why = path + " is not a regular file";
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The caller owns the descriptor and must close it.
    return fd;
}

// A regular file of at most maxBytes, refused by its size before it is read (and read no further
// than that should it grow meanwhile). False with *why.
bool ReadWhole(const std::string& path, std::string* bytes, unsigned long long maxBytes, std::string* why) {
    struct stat st {};
    const int fd = OpenRegularFile(path, &st, why);
    if (fd < 0) return false;
    // Closes fd on every return below, including the early refusals.
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    const std::string tooLong = path + " is longer than " + std::to_string(maxBytes >> 20) + " MiB";
    // The size fstat saw is checked first, so an oversized file is refused without a single read.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        *why = tooLong;
        return false;
    }
    // The buffer is one byte longer than the file, so growth can be noticed. For a 10-byte file
    // the buffer is 11 bytes, a read returns 10, the next returns 0, and the result is trimmed to
    // 10. A file that grew fills all 11 bytes and triggers the check below.
    bytes->assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == bytes->size()) {
            // The buffer is full but the file has not ended. Once the bytes read exceed maxBytes,
            // the file is refused as too long.
            if (got > maxBytes) {
                *why = tooLong;
                return false;
            }
            // The buffer doubles but never past maxBytes + 1. For a 64 MiB limit the final size is
            // 64 MiB + 1, so a file that grows past the limit is seen to be too long rather than
            // cut short silently.
            bytes->resize(std::min<unsigned long long>(bytes->size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(fd, bytes->data() + got, bytes->size() - got);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Drops the unused spare byte or bytes, leaving exactly what was read.
    bytes->resize(got);
    return true;
}

// Creates or truncates path. The flushed stream's state covers both a failed open and a failed
// write, so either one yields false.
bool WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// "--name value" options (names in `known`) and one FILE.
struct EvidenceArgs {
    std::map<std::string, std::string> options;
    std::string file;
    // Empty when the arguments parsed. Otherwise it holds the first complaint, which also ends
    // Parse's loop.
    std::string problem;

    std::string Get(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

// Every word not starting with "--" is FILE, so "-" is a FILE too. Every "--name" must be in known
// and takes the next word as its value, and a repeated option keeps its last value. For example,
// "--key k.pem rec.json" gives options {key: k.pem} and file rec.json, while a trailing "--out"
// gives "--out wants a value".
EvidenceArgs Parse(int argc, char** argv, const std::vector<std::string>& known) {
    EvidenceArgs args;
    for (int i = 0; i < argc && args.problem.empty(); ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            if (!args.file.empty()) args.problem = "unexpected argument " + a;
            args.file = a;
            continue;
        }
        if (std::find(known.begin(), known.end(), a.substr(2)) == known.end())
            args.problem = "unknown option " + a;
        else if (i + 1 >= argc)
            args.problem = a + " wants a value";
        else
            args.options[a.substr(2)] = argv[++i];
    }
    if (args.problem.empty() && args.file.empty()) args.problem = "which FILE?";
    return args;
}

// The record's text: the file itself, or the content of the CMS message in it (with --key).
// False after saying why; *status is the exit status then.
// How a record came: in the clear, in an envelope that detects changes, or in one that does not.
enum class Envelope { kNone, kAuthenticated, kUnauthenticated };

// verdictOnStdout: verify's, whose refusal of a changed envelope is a verdict.
bool ReadRecordText(const EvidenceArgs& args, std::string* text, int* status, Envelope* envelope = nullptr,
                    bool verdictOnStdout = false) {
    std::string bytes, why;
    if (!ReadWhole(args.file, &bytes, kMaxRecordBytes, &why)) {
        *status = Problem(kExitFile, why + (why.find("longer") != std::string::npos ? ": no record is that long" : ""));
        return false;
    }
    // A DER-encoded CMS message starts with a SEQUENCE tag, while the clear JSON or InkML forms
    // start with text. So the first byte alone decides whether --key is needed, and an empty file
    // is taken as clear.
    const bool encrypted = !bytes.empty() && bytes[0] == 0x30;  // a DER SEQUENCE, not '{' or '<'
    // Starts as kNone so a clear record leaves the caller with that value. It is changed only
    // after a successful open.
    if (envelope != nullptr) *envelope = Envelope::kNone;
    if (!encrypted) {
        *text = std::move(bytes);
        return true;
    }
    const std::string keyPath = args.Get("key");
    if (keyPath.empty()) {
        *status = Problem(kExitUsage, args.file + " is encrypted: give the recipient's key with --key KEY.pem");
        return false;
    }
    std::string key, error;
    if (!ReadWhole(keyPath, &key, kMaxKeyBytes, &why)) {
        *status = Problem(kExitFile, why);
        return false;
    }
    bool authenticated = false;
    // EvidenceEnvelope::Open reports through authenticated whether the envelope detects changes.
    // Verify later turns that into SEALED or NOT PROTECTED.
    if (!EvidenceEnvelope::Open(bytes, key, text, &error, &authenticated)) {
        *status = verdictOnStdout ? Verdict(kExitRefused, "DOES NOT MATCH: " + args.file + ": " + error)
                                  : Problem(kExitRefused, args.file + ": " + error);
        return false;
    }
    if (envelope != nullptr) *envelope = authenticated ? Envelope::kAuthenticated : Envelope::kUnauthenticated;
    return true;
}

std::unique_ptr<CaptureRecord> ReadRecord(const EvidenceArgs& args, std::optional<DocumentHash>* docHash, int* status,
                                          Envelope* envelope = nullptr,
                                          std::vector<std::string>* inconsistencies = nullptr) {
    std::string text;
    // Only Verify passes envelope, so only Verify turns a failure to open the envelope into a DOES
    // NOT MATCH verdict on standard output. Show and Render report it on standard error.
    if (!ReadRecordText(args, &text, status, envelope, envelope != nullptr)) return nullptr;
    // The InkML form is recognised by its XML declaration and refused with a hint. FromJson would
    // otherwise fail with a less useful parse error.
    if (text.rfind("<?xml", 0) == 0) {
        *status = Problem(kExitFile, args.file +
                                         " is the InkML form; this command reads the JSON form "
                                         "(GetSignatureData with \"format\": \"json\")");
        return nullptr;
    }
    std::string error;
    // FromJson fills *docHash and, when asked, the list of figures that disagree with the samples.
    // A null result leaves its explanation in error.
    std::unique_ptr<CaptureRecord> record = RecordFormats::FromJson(text, docHash, &error, inconsistencies);
    if (!record) *status = Problem(kExitFile, args.file + ": " + error);
    return record;
}

// Prints one labelled line per field of the record's info, using the record as it reads and making
// no judgement. Any record that opens and parses gives kExitOk.
int Show(const EvidenceArgs& args) {
    std::optional<DocumentHash> docHash;
    int status = kExitOk;
    const std::unique_ptr<CaptureRecord> record = ReadRecord(args, &docHash, &status);
    if (!record) return status;
    const auto& info = record->Info();
    FILE* out = CliOutput::Out();
    fprintf(out, "pad:          type %d, serial %s, %lldx%lld, %d pressure levels\n", info.pad.deviceType,
            info.pad.serial.c_str(), static_cast<long long>(info.pad.signWidth),
            static_cast<long long>(info.pad.signHeight), info.pad.pressureLevels);
    // The USB line appears only when either identifier is non-zero, and the area line only when
    // both sizes are positive. This leaves out fields the record did not fill in.
    if (info.pad.usbVendorId != 0 || info.pad.usbProductId != 0)
        fprintf(out, "usb:          %04x:%04x \"%s\" \"%s\", serial \"%s\", firmware %s\n", info.pad.usbVendorId,
                info.pad.usbProductId, info.pad.usbManufacturer.c_str(), info.pad.usbProduct.c_str(),
                info.pad.usbSerial.c_str(), info.pad.firmware.c_str());
    if (info.pad.activeWidthMm > 0 && info.pad.activeHeightMm > 0)
        fprintf(out, "signing area: %.1f x %.1f mm\n", info.pad.activeWidthMm, info.pad.activeHeightMm);
    if (info.pad.sampleRate > 0)
        fprintf(out, "times:        %s, %d samples/s (%s)\n", info.timeSource.c_str(), info.pad.sampleRate,
                info.pad.sampleRateOrigin.c_str());
    else
        fprintf(out, "times:        %s\n", info.timeSource.c_str());
    fprintf(out, "captured:     %s\n", RecordFormats::UtcText(info.startUnixMs).c_str());
    fprintf(out, "page:         %s\n", info.origin.empty() ? "(not known)" : info.origin.c_str());
    fprintf(out, "strokes:      %zu\n", record->StrokeCount());
    fprintf(out, "samples:      %zu%s\n", record->Samples().size(),
            info.droppedSamples != 0 ? (" (" + std::to_string(info.droppedSamples) + " more dropped)").c_str() : "");
    // A non-zero endMs is shown as "confirmed"; the duration itself comes from
    // record->DurationMs().
    fprintf(out, "duration:     %.3f s%s\n", record->DurationMs() / 1000.0, info.endMs ? ", confirmed" : "");
    if (docHash)
        fprintf(out, "document:     %s %s\n", docHash->Alg().c_str(), docHash->Hex().c_str());
    else
        fprintf(out, "document:     (not bound to a document)\n");
    for (const auto& p : info.pictures)
        fprintf(out, "pad picture:  %s %dx%d sha-256 %s\n", p.format.c_str(), p.width, p.height, p.sha256.c_str());
    fprintf(out, "service:      Inkwise %s\n", info.productVersion.c_str());
    return kExitOk;
}

// --key is demanded before the file is read. A file that turns out to be in the clear is then
// written out unchanged, so decrypt also copies clear records.
int Decrypt(const EvidenceArgs& args) {
    if (args.Get("key").empty()) return Problem(kExitUsage, "decrypt needs --key KEY.pem");
    std::string text;
    int status = kExitOk;
    if (!ReadRecordText(args, &text, &status)) return status;
    const std::string outPath = args.Get("out");
    if (outPath.empty()) {
        fwrite(text.data(), 1, text.size(), CliOutput::Out());
        return kExitOk;
    }
    return WriteWhole(outPath, text) ? kExitOk : Problem(kExitFile, "cannot write " + outPath);
}

// The document's hash: a regular file, or standard input ("-") up to kMaxStdinDocumentBytes.
std::optional<DocumentHash> HashDocument(const std::string& alg, const std::string& document, std::string* error) {
    // Standard input is hashed straight from its descriptor, so it is not checked for being a
    // regular file and is read once.
    if (document == "-")
        return DocumentHash::OfDescriptor(alg, STDIN_FILENO, "standard input", kMaxStdinDocumentBytes, error);
    struct stat st {};
    const int fd = OpenRegularFile(document, &st, error);
    if (fd < 0) return std::nullopt;
    // The named document is opened again here, after Verify's early check, and its hash is taken
    // with no size limit.
    auto hash = DocumentHash::OfDescriptor(alg, fd, document, ~0ULL, error);
    ::close(fd);
    return hash;
}

// Checks run in a fixed order, and the first failure decides. The record must be bound to a
// document, the document's hash must match under the record's own algorithm, there must be
// strokes, and the figures must be consistent. Only a record that passes all four gets SEALED or
// NOT PROTECTED, according to its envelope.
int Verify(const EvidenceArgs& args) {
    const std::string document = args.Get("doc");
    if (document.empty()) return Problem(kExitUsage, "verify needs --doc DOCUMENT");
    // Refusing a FIFO or device here means a bad --doc is reported before any key is used or any
    // record is parsed.
    if (document != "-") {
        // A document that is no regular file is refused before the record is read.
        struct stat st {};
        std::string why;
        const int fd = OpenRegularFile(document, &st, &why);
        if (fd < 0) return Problem(kExitFile, why);
        ::close(fd);
    }
    std::optional<DocumentHash> named;
    std::vector<std::string> inconsistencies;
    Envelope envelope = Envelope::kNone;
    int status = kExitOk;
    const std::unique_ptr<CaptureRecord> record = ReadRecord(args, &named, &status, &envelope, &inconsistencies);
    if (!record) return status;
    const std::string& file = args.file;
    const std::string shownDocument = document == "-" ? "standard input" : document;
    const std::optional<DocumentHash>& bound = record->Info().docHash;
    // The bound hash is the one in the record's info. named is the hash FromJson found outside it,
    // so a record that names a document only there is still refused.
    if (!bound) {
        if (named)
            return Verdict(kExitRefused, "DOES NOT MATCH: " + file +
                                             " is bound to no document (its document hash was "
                                             "named after the signing, which proves nothing of what the signer saw)");
        return Verdict(kExitRefused, "DOES NOT MATCH: " + file +
                                         " is unbound: the capture was started without a "
                                         "document hash");
    }
    std::string error;
    // The document is hashed with the algorithm the record names, so records using different
    // algorithms can each be checked.
    const std::optional<DocumentHash> actual = HashDocument(bound->Alg(), document, &error);
    // Failing to read the document is a file error on standard error with kExitFile, not a
    // verdict.
    if (!actual) return Problem(kExitFile, error);
    // The message shows both hexes so a user can see which document was hashed and which one the
    // record expects.
    if (!(*actual == *bound))
        return Verdict(kExitRefused, "DOES NOT MATCH: " + shownDocument + " is not the signed document (" +
                                         bound->Alg() + " " + actual->Hex() + ", the record names " + bound->Hex() +
                                         ")");
    if (record->StrokeCount() == 0)
        return Verdict(kExitRefused, "DOES NOT MATCH: " + file + " holds no stroke: nothing was signed");
    // The inconsistencies are joined with "; " into the single verdict line.
    if (!inconsistencies.empty()) {
        std::string list;
        for (const std::string& i : inconsistencies) list += (list.empty() ? "" : "; ") + i;
        return Verdict(kExitRefused, "DOES NOT MATCH: " + file + " was changed after it was written: " + list);
    }
    const std::string what = bound->Alg() + " " + bound->Hex();
    // Everything matched. The envelope alone now decides between SEALED (exit 0) and the two NOT
    // PROTECTED forms (exit 3).
    switch (envelope) {
        case Envelope::kAuthenticated:
            return Verdict(kExitOk, "SEALED: " + shownDocument + " is the signed document (" + what +
                                        "); the record was decrypted with the key and is unchanged since it was "
                                        "sealed (sealing does not say who made it: anyone with the certificate "
                                        "can seal a record)");
        case Envelope::kUnauthenticated:
            return Verdict(kExitUnprotected,
                           "NOT PROTECTED against change: " + shownDocument + " matches the record (" + what +
                               ") and the record is consistent, but its envelope (CMS EnvelopedData, e.g. AES-CBC "
                               "or 3DES, which the service never writes) does not detect changes: anyone could "
                               "have changed it");
        case Envelope::kNone:
            break;
    }
    return Verdict(kExitUnprotected, "NOT PROTECTED: " + shownDocument + " matches the record (" + what +
                                         ") and the record is consistent, but it is in the clear: anyone could "
                                         "have changed it");
}

// SVG: a round-capped line per segment, its width following the pressure as in the PNG.
std::string Svg(const CaptureRecord& record, const SignatureRenderer& widths) {
    // The canvas, viewBox and white background take their size from the pad's coordinates. Samples
    // are drawn in pad units with no scaling.
    const auto& pad = record.Info().pad;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(pad.signWidth) + "\" height=\"" + std::to_string(pad.signHeight) +
                      "\" viewBox=\"0 0 " + std::to_string(pad.signWidth) + " " + std::to_string(pad.signHeight) +
                      "\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
                      "<g stroke=\"black\" stroke-linecap=\"round\" fill=\"none\">\n";
    const RecordSample* last = nullptr;
    for (const RecordSample& s : record.Samples()) {
        // A sample with no pressure ends the stroke, so the next pressed sample starts a new one
        // rather than joining across the pen lift.
        if (s.pressure <= 0) {
            last = nullptr;
            continue;
        }
        // The first sample of a stroke is drawn as a line from itself to itself. With round caps
        // this shows as a dot, so even a one-sample stroke appears.
        const RecordSample& from = last != nullptr ? *last : s;
        svg += "<line x1=\"" + std::to_string(from.x) + "\" y1=\"" + std::to_string(from.y) + "\" x2=\"" +
               std::to_string(s.x) + "\" y2=\"" + std::to_string(s.y) + "\" stroke-width=\"" +
               std::to_string(widths.Thickness(s.pressure)) + "\"/>\n";
        last = &s;
    }
    return svg + "</g>\n</svg>\n";
}

int Render(const EvidenceArgs& args) {
    const std::string outPath = args.Get("out");
    if (outPath.empty()) return Problem(kExitUsage, "render needs --out SIG.svg or SIG.png");
    std::optional<DocumentHash> docHash;
    int status = kExitOk;
    const std::unique_ptr<CaptureRecord> record = ReadRecord(args, &docHash, &status);
    if (!record) return status;
    const auto& pad = record->Info().pad;
    // Sides outside 1 to 8192 are refused before a SignatureRenderer is built or any image is
    // allocated from the record's figures.
    constexpr int64_t kMaxSide = 8192;
    if (pad.signWidth <= 0 || pad.signHeight <= 0 || pad.signWidth > kMaxSide || pad.signHeight > kMaxSide)
        return Problem(kExitFile, args.file + ": the pad's size in the record cannot be drawn");
    const SignatureRenderer renderer(static_cast<int>(pad.signWidth), static_cast<int>(pad.signHeight),
                                     pad.pressureLevels);
    // Only a name ending exactly in ".svg" gives SVG, since the comparison is case-sensitive. Any
    // other name is handed to the renderer's Write.
    const bool svg = outPath.size() >= 4 && outPath.compare(outPath.size() - 4, 4, ".svg") == 0;
    if (svg) {
        if (!WriteWhole(outPath, Svg(*record, renderer))) return Problem(kExitFile, "cannot write " + outPath);
    } else {
        // The PNG path hands the renderer every sample, including pen-up ones, in the form the
        // renderer takes.
        std::vector<TOUCH_INFO> samples;
        samples.reserve(record->Samples().size());
        for (const RecordSample& s : record->Samples()) samples.push_back({s.x, s.y, s.pressure, -1});
        std::string error;
        if (!renderer.Write(samples, outPath, &error)) return Problem(kExitFile, error);
    }
    fprintf(CliOutput::Out(), "%s: %zu strokes\n", outPath.c_str(), record->StrokeCount());
    return kExitOk;
}

}  // namespace

// argv[0] is the subcommand. The rest goes to Parse with only that subcommand's options allowed.
int EvidenceCommand::Run(int argc, char** argv) {
    if (argc < 1) return Problem(kExitUsage, "evidence needs show, decrypt, verify or render");
    const std::string sub = argv[0];
    // The options each subcommand accepts. For example, "--doc" given to show is an unknown option
    // and exits with kExitUsage.
    static const std::map<std::string, std::vector<std::string>> kKnown = {
        {"show", {"key"}}, {"decrypt", {"key", "out"}}, {"verify", {"doc", "key"}}, {"render", {"key", "out"}}};
    const auto known = kKnown.find(sub);
    if (known == kKnown.end()) return Problem(kExitUsage, "unknown evidence command " + sub);
    const EvidenceArgs args = Parse(argc - 1, argv + 1, known->second);
    if (!args.problem.empty()) return Problem(kExitUsage, args.problem);
    // Any std::exception from reading, parsing or rendering becomes a kExitFile problem naming the
    // subcommand, so the tool exits with a status rather than ending abnormally.
    try {
        if (sub == "show") return Show(args);
        if (sub == "decrypt") return Decrypt(args);
        if (sub == "verify") return Verify(args);
        return Render(args);
    } catch (const std::exception& e) {
        return Problem(kExitFile, std::string("evidence ") + sub + ": " + e.what());
    }
}
