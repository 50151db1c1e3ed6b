// HandshakeDecision: the verdicts on upgrades, plain HTTP requests and origin probes.
#include "HandshakeDecision.h"

#include "StrUtils.h"

#include <algorithm>
#include <cctype>

namespace handshake {
namespace {

// Host names a request must carry (any port).
constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};
// Characters of a Host header and of a path or an origin that a log line shows.
constexpr size_t kLoggedHostChars = 64;
constexpr size_t kLoggedTextChars = 120;

// A port: 1 to 65535 in decimal.
bool IsPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

Verdict Refuse(unsigned status, std::string log) {
    Verdict verdict;
    verdict.status = status;
    verdict.log = std::move(log);
    return verdict;
}

std::string Quoted(std::string_view text, size_t maxChars) {
    return "\"" + StrUtils::EscapeForLog(text, maxChars) + "\"";
}

}  // namespace

bool IsLoopbackHost(std::string_view hostHeader) {
    std::string host(hostHeader);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view h(host);
    std::string_view name = h;
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos) return false;
        name = h.substr(0, close + 1);
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    } else if (size_t colon = h.find(':'); colon != std::string_view::npos) {
        name = h.substr(0, colon);
        if (!IsPort(h.substr(colon + 1))) return false;
    }
    for (std::string_view allowed : kLoopbackHosts)
        if (name == allowed) return true;
    return false;
}

bool HasHiddenPart(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part.front() == '.' || (part.size() >= 3 && part[0] == '%' && part[1] == '2' &&
                                                      (part[2] == 'e' || part[2] == 'E'))))
            return true;
        start = end + 1;
    }
    return false;
}

UpgradeVerdict DecideUpgrade(const UpgradeRequest& request, const OriginCheck& checkOrigin) {
    UpgradeVerdict verdict;
    // Only WebSocket upgrades: no HTTP/2 ("h2c"), whose streams would bypass the checks here.
    if (request.upgradeTo != "websocket") {
        static_cast<Verdict&>(verdict) =
            Refuse(kStatusForbidden, "HTTP upgrade to " + Quoted(request.upgradeTo, kLoggedHostChars) + " refused\n");
        verdict.notWebSocket = true;
        return verdict;
    }
    // A page on a site of its own reaches the loopback host only by its loopback names; any other
    // Host is a rebinding attempt.
    if (request.host.empty() || !IsLoopbackHost(request.host)) {
        static_cast<Verdict&>(verdict) =
            Refuse(kStatusForbidden, "WebSocket upgrade refused: Host " + Quoted(request.host, kLoggedHostChars) +
                                         " is not a loopback name\n");
        return verdict;
    }
    OriginDecision decision{OriginAccess::kAllowed, std::string()};
    if (request.origin.present) {
        if (request.origin.tooLong) {
            static_cast<Verdict&>(verdict) = Refuse(kStatusForbidden, "WebSocket upgrade refused: Origin longer than " +
                                                                          std::to_string(kMaxOriginBytes) + " bytes\n");
            return verdict;
        }
        decision = checkOrigin(request.origin.text);
    }
    if (decision.access == OriginAccess::kRefused) {
        static_cast<Verdict&>(verdict) =
            Refuse(kStatusForbidden, "WebSocket upgrade refused: origin " + Quoted(decision.origin, kLoggedTextChars) +
                                         " is not allowed\n");
        return verdict;
    }
    verdict.origin = std::move(decision);
    return verdict;
}

HttpVerdict DecideHttp(const HttpRequest& request) {
    HttpVerdict verdict;
    auto refuse = [&](unsigned status, std::string log) {
        static_cast<Verdict&>(verdict) = Refuse(status, std::move(log));
        return verdict;
    };
    if (!request.isGet) return refuse(kStatusMethodNotAllowed, "HTTP request refused: only GET is served\n");
    if (request.host.empty() || !IsLoopbackHost(request.host))
        return refuse(kStatusForbidden, "HTTP request refused: Host " + Quoted(request.host, kLoggedHostChars) +
                                            " is not a loopback name\n");
    // Dotfiles and dot-directories (".git", ".env", editors' files) are never served, however
    // they are reached.
    if (HasHiddenPart(request.path))
        return refuse(kStatusNotFound,
                      "HTTP request refused: " + Quoted(request.path, kLoggedTextChars) + " names a hidden file\n");
    // The file service already refuses "/../"; a symbolic link must not lead out of the root either.
    if (request.resolved) {
        const std::string path = request.docRoot + "/" + request.path;
        const std::string_view r(*request.resolved);
        const std::string& root = request.docRoot;
        const bool inside = r == root || root == "/" ||
                            (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
        if (!inside)
            return refuse(kStatusForbidden, "HTTP request refused: " + Quoted(path, kLoggedTextChars) +
                                                " leads out of the document root\n");
        // A link inside the root may lead to a hidden file of it.
        if (r.size() > root.size() && HasHiddenPart(r.substr(root.size())))
            return refuse(kStatusNotFound,
                          "HTTP request refused: " + Quoted(path, kLoggedTextChars) + " leads to a hidden file\n");
    }
    verdict.originProbe = request.path == kOriginProbePath;
    return verdict;
}

OriginDecision DecideProbe(const OriginHeader& origin, const OriginCheck& checkOrigin) {
    if (!origin.present) return {OriginAccess::kAllowed, std::string()};
    if (origin.tooLong) return {OriginAccess::kRefused, std::string()};
    return checkOrigin(origin.text);
}

const char* AccessName(OriginAccess access) {
    switch (access) {
        case OriginAccess::kAllowed:
            return "allowed";
        case OriginAccess::kAsk:
            return "unknown";
        case OriginAccess::kRefused:
            break;
    }
    return "refused";
}

}  // namespace handshake
