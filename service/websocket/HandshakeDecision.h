// HandshakeDecision: what the server answers an HTTP request or a WebSocket upgrade, from the
// request's fields as plain values (no socket, no libwebsockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace handshake {

// What the origin check says about the Origin of an upgrade (and of an origin probe).
enum class OriginAccess {
    kAllowed,  // the upgrade succeeds
    kAsk,      // the upgrade succeeds; the connection needs the user's consent
    kRefused,  // 403, no WebSocket
};
struct OriginDecision {
    OriginAccess access = OriginAccess::kRefused;
    std::string origin;  // the normalised origin (the text as sent when it is not an origin)
};

// An admitted connection, as the server's OnClientOpened sees it: the server's number for it (1,
// 2, ... in the order of the handshakes, never reused; 0 names none) and its origin.
struct ClientInfo {
    uint64_t id = 0;
    std::string origin;          // normalised; empty when the upgrade carried no Origin header
    bool consentNeeded = false;  // the origin's decision was kAsk
};
// The origin check: the Origin header as sent (not empty) to its verdict.
using OriginCheck = std::function<OriginDecision(const std::string& origin)>;

// Longest Origin header looked at; a longer one is refused.
constexpr size_t kMaxOriginBytes = 512;
// Path of the origin probe.
constexpr std::string_view kOriginProbePath = "/inkwise/origin";
// HTTP statuses the decisions answer with.
constexpr unsigned kStatusForbidden = 403;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusMethodNotAllowed = 405;

// The Origin header of a request as the server read it.
struct OriginHeader {
    bool present = false;  // a non-empty Origin header was sent
    bool tooLong = false;  // ...longer than kMaxOriginBytes (then text is empty)
    std::string text;
};

// A verdict: status 0 admits the request; otherwise the status it is refused with and the log
// line that says why (written as it stands, within the rate of outside log entries).
struct Verdict {
    unsigned status = 0;
    std::string log;
    bool admitted() const { return status == 0; }
};

// A WebSocket upgrade. upgradeTo is the protocol the Upgrade header asks for; host is the Host
// header (empty when there is none).
struct UpgradeRequest {
    std::string upgradeTo;
    std::string host;
    OriginHeader origin;
};
struct UpgradeVerdict : Verdict {
    // The refusal is libwebsockets' own status answer (the upgrade is not to a WebSocket) rather
    // than the server's written 403.
    bool notWebSocket = false;
    // Admitted: the origin as the connection carries it (kAllowed with an empty origin when the
    // upgrade had no Origin header).
    OriginDecision origin;
};
// Admits an upgrade to a WebSocket whose Host is a loopback name and whose Origin, if any, the
// origin check does not refuse. checkOrigin is called only for an Origin header within the limit.
UpgradeVerdict DecideUpgrade(const UpgradeRequest& request, const OriginCheck& checkOrigin);

// A plain HTTP request. resolved is the real path of the document root joined with the path
// (symbolic links followed), when that exists; docRoot is the real path of the document root.
struct HttpRequest {
    bool isGet = true;
    std::string host;
    std::string path;
    std::optional<std::string> resolved;
    std::string docRoot;
};
struct HttpVerdict : Verdict {
    bool originProbe = false;  // admitted, and the path is the origin probe's
};
// Admits a GET whose Host is a loopback name and whose path names nothing hidden (no part
// beginning with a dot, also written "%2e") and leads nowhere outside the document root: other
// methods 405, another Host 403, a hidden name 404, a path out of the root 403.
HttpVerdict DecideHttp(const HttpRequest& request);

// The origin probe's verdict on a request's Origin header: no header, allowed with an empty
// origin; a header over the limit, refused.
OriginDecision DecideProbe(const OriginHeader& origin, const OriginCheck& checkOrigin);
// "allowed", "unknown" (kAsk) or "refused": the probe's "state".
const char* AccessName(OriginAccess access);

// True for "127.0.0.1", "localhost" and "[::1]" (any case), each optionally followed by ":port".
bool IsLoopbackHost(std::string_view host);
// True when a part of the path (between slashes) begins with a dot, also written "%2e".
bool HasHiddenPart(std::string_view path);

}  // namespace handshake
