// Origins and list entries as a page or a list file gives them: whatever the text, the parsers
// end, what they accept normalises to itself, an accepted origin's host is a real host (no raw
// byte, no '_', no label over 63 or name over 253 characters, never 0.0.0.0), and a list entry
// stays accepted when written again. The Host check accepts only the loopback names.
//
// Input: the text itself.
#include "HandshakeDecision.h"
#include "OriginPolicy.h"

#include <cstdlib>
#include <string>

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// The host of a normalised "scheme://host[:port]" origin.
std::string HostOf(const std::string& origin) {
    const size_t start = origin.find("://") + 3;
    if (start < 3 || start >= origin.size()) return {};
    if (origin[start] == '[') return origin.substr(start, origin.find(']', start) + 1 - start);
    return origin.substr(start, origin.find(':', start) - start);
}

void CheckHost(const std::string& host) {
    Require(!host.empty());
    Require(host != "0.0.0.0" && host != "[::]");
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    Require(name.size() <= 253);
    size_t label = 0;
    for (const char c : name) {
        Require((c & 0x80) == 0 && c != '_');
        label = c == '.' ? 0 : label + 1;
        Require(label <= 63);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto origin = inkwise::NormaliseOrigin(text)) {
        Require(inkwise::NormaliseOrigin(*origin) == origin);
        if (inkwise::IsWebOrigin(*origin)) CheckHost(HostOf(*origin));
    }
    std::string why;
    if (const auto entry = inkwise::NormaliseListOrigin(text, &why)) {
        Require(inkwise::NormaliseListOrigin(*entry, &why) == entry);
        std::string host = HostOf(*entry);
        if (host.rfind("*.", 0) == 0) host.erase(0, 2);
        CheckHost(host);
    }
    if (handshake::IsLoopbackHost(text)) {
        for (const char c : text) Require((c & 0x80) == 0);
    }
    return 0;
}
