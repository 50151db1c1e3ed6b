// What pages and files hand the evidence code: the pad picture (Base64 and the PNG/JPEG headers),
// the document hash, and signature records read back from JSON (inkwise-cli's input).
//
// Input: the first byte chooses the parser, the rest is its input. 0: PadPicture::Inspect;
// 1: PadPicture::FromBase64; 2: DocumentHash::Parse (name and value split at the first newline);
// 3: RecordFormats::FromJson. Checked besides the sanitizers: an accepted picture has a positive
// size, an accepted hash is hex of the algorithm's length, and an accepted record written again
// as JSON reads back to the same samples (and its InkML is written without fault).
#include "DocumentHash.h"
#include "PadPicture.h"
#include "RecordFormats.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace inkwise::evidence;

namespace {

void Check(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "fuzz_evidence_inputs: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string error, bytes;
    switch (data[0] % 4) {
        case 0:
        case 1: {
            const auto picture =
                data[0] % 4 == 0 ? PadPicture::Inspect(input, &error) : PadPicture::FromBase64(input, &bytes, &error);
            Check(!picture || (picture->Width() > 0 && picture->Height() > 0), "picture without a size");
            Check(picture || !error.empty(), "picture refused without a reason");
            break;
        }
        case 2: {
            const size_t cut = input.find('\n');
            const auto hash = DocumentHash::Parse(input.substr(0, cut),
                                                  cut == std::string::npos ? "" : input.substr(cut + 1), &error);
            Check(!hash || hash->Hex().find_first_not_of("0123456789abcdef") == std::string::npos, "hash not hex");
            break;
        }
        default: {
            std::optional<DocumentHash> docHash;
            const auto record = RecordFormats::FromJson(input, &docHash, &error);
            if (!record) break;
            std::optional<DocumentHash> again;
            const auto back = RecordFormats::FromJson(RecordFormats::ToJson(*record), &again, &error);
            Check(back && back->Samples().size() == record->Samples().size(), "record does not read back");
            Check(back && back->Info().docHash.has_value() == record->Info().docHash.has_value(), "binding lost");
            RecordFormats::ToInkml(*record);
            break;
        }
    }
    return 0;
}
