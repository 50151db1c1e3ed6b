// The bytes a page's connection sends, as the service follows them for unmasked WebSocket frames:
// whatever they are, following them never fails, and however they are cut into reads the verdict
// is the same.
//
// Input: one byte, the size of the reads (0 taken as 1), then the byte stream.
#include "ClientStreamParser.h"
#include "FuzzInput.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Input in(data, size);
    const size_t piece = std::max<size_t>(1, in.u8());
    const std::string stream = in.rest();
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    ClientStreamParser whole;
    ClientStreamParser cut;
    const bool wholeVerdict = whole.Feed(bytes, stream.size());
    bool cutVerdict = false;
    for (size_t at = 0; at < stream.size(); at += piece)
        cutVerdict = cut.Feed(bytes + at, std::min(piece, stream.size() - at));
    FUZZ_CHECK(wholeVerdict == cutVerdict);
    FUZZ_CHECK(whole.UnmaskedSeen() == wholeVerdict);
    return 0;
}
