// RegistrableDomain: libpsl over the origin's host.
#include "RegistrableDomain.h"

#include <libpsl.h>

namespace inkwise {

namespace {

// The host of "scheme://host[:port]" (an IPv6 literal keeps its brackets); empty when there is none.
std::string HostOf(const std::string& origin) {
    const size_t start = origin.find("://");
    if (start == std::string::npos) return {};
    const std::string rest = origin.substr(start + 3);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

const char* Registrable(const std::string& host) {
    // The list installed on the system (updated with it), else the copy built into the library.
    // psl_latest reads it once; the context is read-only afterwards, so any thread may use it.
    static const psl_ctx_t* const psl = [] {
        const psl_ctx_t* ctx = psl_latest(nullptr);
        return ctx != nullptr ? ctx : psl_builtin();
    }();
    // An IPv6 literal, or an IPv4 address the list would take for a domain under "1".
    if (psl == nullptr || host.empty() || host.front() == '[' ||
        host.find_first_not_of("0123456789.") == std::string::npos)
        return nullptr;
    return psl_registrable_domain(psl, host.c_str());
}

}  // namespace

std::string RegistrableDomainOf(const std::string& origin) {
    const std::string host = HostOf(origin);
    if (host.empty()) return origin;
    const char* domain = Registrable(host);
    return domain != nullptr ? std::string(domain) : host;
}

bool HasRegistrableDomain(const std::string& origin) { return Registrable(HostOf(origin)) != nullptr; }

}  // namespace inkwise
