// RecordFormats: a capture record as JSON (written and read) and as W3C InkML (written).
#pragma once

#include "CaptureRecord.h"
#include "DocumentHash.h"

#include <memory>
#include <optional>
#include <string>

namespace inkwise::evidence {

// docs/signature-record.md describes both forms. The document hash, when a page gave one, is
// written into the record's text (and so into the encrypted content) but is not part of the
// captured record itself: each request may bind the same capture to its own document.
//
// Writing streams the samples straight into the text (no document tree), so a record of
// CaptureRecord::kMaxSamples samples needs its text (about 25 bytes a sample) and nothing more.
class RecordFormats {
public:
    // "format" of the JSON form, and its version.
    static constexpr const char* kJsonFormatName = "inkwise-signature-record";
    static constexpr int kJsonVersion = 1;
    static constexpr const char* kInkmlNamespace = "http://www.w3.org/2003/InkML";

    static std::string ToJson(const CaptureRecord& record, const std::optional<DocumentHash>& docHash);
    static std::string ToInkml(const CaptureRecord& record, const std::optional<DocumentHash>& docHash);

    // Reads the JSON form back. Null with *error when text is not a record of a version this
    // code reads, or a member is missing or of the wrong type; *docHash gets the document hash
    // the text carries (nullopt when none).
    static std::unique_ptr<CaptureRecord> FromJson(const std::string& text, std::optional<DocumentHash>* docHash,
                                                   std::string* error);

    // UTC as "2026-12-14T10:11:12.345Z".
    static std::string UtcText(int64_t unixMs);
};

}  // namespace inkwise::evidence
