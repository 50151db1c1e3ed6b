// RecordFormats: a capture record as JSON (written and read) and as W3C InkML (written).
#pragma once

#include "CaptureRecord.h"
#include "DocumentHash.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace inkwise::evidence {

// docs/signature-record.md describes both forms. The document hash is the one the page named when
// it started the capture (RecordInfo::docHash); a record without one says it is bound to no
// document.
//
// Writing streams the samples straight into the text (no document tree), so a record of
// CaptureRecord::kMaxSamples samples needs its text (about 25 bytes a sample) and nothing more.
class RecordFormats {
public:
    // "format" of the JSON form, and its version.
    static constexpr const char* kJsonFormatName = "inkwise-signature-record";
    // Version 2: the document is bound at the capture's start ("binding"), clears are noted.
    static constexpr int kJsonVersion = 2;
    static constexpr const char* kInkmlNamespace = "http://www.w3.org/2003/InkML";

    static std::string ToJson(const CaptureRecord& record);
    static std::string ToInkml(const CaptureRecord& record);

    // Reads the JSON form back. Null with *error when text is not a record of a version this
    // code reads, or a member is missing or of the wrong type. *docHash gets the document hash
    // the text carries (nullopt when none); only a version 2 record's hash, named at the
    // capture's start, also becomes the record's binding (a version 1 record's hash was named
    // after the signing). When inconsistencies is given, it gets every summary figure that does
    // not follow from the samples (stroke count, duration) and every sample whose time goes back:
    // the marks of a record edited by hand.
    static std::unique_ptr<CaptureRecord> FromJson(const std::string& text, std::optional<DocumentHash>* docHash,
                                                   std::string* error,
                                                   std::vector<std::string>* inconsistencies = nullptr);

    // UTC as "2026-12-14T10:11:12.345Z".
    static std::string UtcText(int64_t unixMs);
};

}  // namespace inkwise::evidence
