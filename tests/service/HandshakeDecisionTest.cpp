// The handshake decision without sockets: upgrades, plain requests and origin probes.
#include "HandshakeDecision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace handshake;

namespace {

// Allows "https://ok.example", asks for "https://ask.example", refuses the rest; records calls.
struct FakeOriginCheck {
    // Origins handed to the check, in call order; each test case builds a fresh fake, so the size
    // shows how often one decision consulted it.
    std::vector<std::string> calls;
    // The returned callable captures this object, so the fake must outlive every decision that
    // uses it.
    OriginCheck Get() {
        return [this](const std::string& origin) {
            calls.push_back(origin);
            if (origin == "https://ok.example") return OriginDecision{OriginAccess::kAllowed, origin};
            // Matches only the upper-case spelling and answers with a lower-case origin, so the
            // tests can see that the check receives the header text unchanged and that a verdict
            // carries the check's origin rather than the header's.
            if (origin == "HTTPS://ASK.example") return OriginDecision{OriginAccess::kAsk, "https://ask.example"};
            // Every origin other than the two above is refused.
            return OriginDecision{OriginAccess::kRefused, origin};
        };
    }
};

// An Origin header that is present and within the size limit.
OriginHeader Origin(const std::string& text) { return {true, false, text}; }

}  // namespace

TEST(HandshakeDecisionTest, LoopbackHostNames) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:12351", true},
        {"localhost", true},
        {"LocalHost:80", true},
        {"[::1]", true},
        {"[::1]:12351", true},
        {"", false},
        {"127.0.0.2", false},
        {"localhost.example", false},
        {"evil.example", false},
        {"localhost:", false},
        {"localhost:123456", false},
        {"localhost:12a", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::2]", false},
        {"127.0.0.1 ", false},
        {"localhost:80:80", false},
        {"localhost:99999", false},
        {"localhost:0", false},
        {"localhost:65535", true},
        {"\xff", false},
        {"localhost\xff", false},
        {"127.0.0.1:\xff", false},
        {"127.1", false},
        {"0.0.0.0", false},
    };
    // Quoting the host in the failure message makes an empty host and trailing spaces visible.
    for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(HandshakeDecisionTest, HiddenParts) {
    // A segment is hidden when it starts with a dot, written plainly or as %2e in either case, so
    // ".." counts too. A dot inside or at the end of a segment, an incomplete escape such as
    // "/%2", and a %2e that is not first in its segment do not count.
    for (const char* path : {"/.git/config", "/.env", "/a/.b", "/%2egit", "/a/%2Eb/c", ".x", "/a/../b"})
        EXPECT_TRUE(HasHiddenPart(path)) << path;
    for (const char* path : {"/", "", "/index.html", "/a.b/c", "/a/b.", "/%2", "/x%2e", "//a"})
        EXPECT_FALSE(HasHiddenPart(path)) << path;
}

// Each case runs DecideUpgrade with the fake check and compares the status, whether the upgrade
// asked for something other than WebSocket, the origin verdict when admitted, and the log text
// when refused.
TEST(HandshakeDecisionTest, Upgrades) {
    struct Case {
        const char* name;
        UpgradeRequest request;
        // 0 means admitted; every refusal here is 403.
        unsigned status;
        bool notWebSocket;
        OriginAccess access;  // when admitted
        const char* origin;   // when admitted
        const char* log;      // when refused
    };
    const std::string longOrigin(kMaxOriginBytes + 1, 'o');
    // "other Host" carries an allowed origin yet is refused, so the Host decides before the
    // Origin. Control characters in the Host reach the log escaped, as "a\nb" in the last case.
    const Case cases[] = {
        {"no Origin (a tool)", {"websocket", "127.0.0.1:12351", {}}, 0, false, OriginAccess::kAllowed, "", ""},
        {"allowed origin",
         {"websocket", "localhost", Origin("https://ok.example")},
         0,
         false,
         OriginAccess::kAllowed,
         "https://ok.example",
         ""},
        {"origin to ask about",
         {"websocket", "[::1]:1", Origin("HTTPS://ASK.example")},
         0,
         false,
         OriginAccess::kAsk,
         "https://ask.example",
         ""},
        {"refused origin",
         {"websocket", "127.0.0.1", Origin("https://evil.example")},
         403,
         false,
         OriginAccess::kRefused,
         "",
         "WebSocket upgrade refused: origin \"https://evil.example\" is not allowed\n"},
        {"Origin over the limit",
         {"websocket", "127.0.0.1", {true, true, ""}},
         403,
         false,
         OriginAccess::kRefused,
         "",
         "WebSocket upgrade refused: Origin longer than 512 bytes\n"},
        {"other Host",
         {"websocket", "evil.example", Origin("https://ok.example")},
         403,
         false,
         OriginAccess::kRefused,
         "",
         "WebSocket upgrade refused: Host \"evil.example\" is not a loopback name\n"},
        {"no Host",
         {"websocket", "", {}},
         403,
         false,
         OriginAccess::kRefused,
         "",
         "WebSocket upgrade refused: Host \"\" is not a loopback name\n"},
        {"HTTP/2 upgrade",
         {"h2c", "127.0.0.1", {}},
         403,
         true,
         OriginAccess::kRefused,
         "",
         "HTTP upgrade to \"h2c\" refused\n"},
        {"Host with a line break",
         {"websocket", "a\nb", {}},
         403,
         false,
         OriginAccess::kRefused,
         "",
         "WebSocket upgrade refused: Host \"a\\nb\" is not a loopback name\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so its call list holds only this case's calls.
        FakeOriginCheck check;
        const UpgradeVerdict verdict = DecideUpgrade(c.request, check.Get());
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.notWebSocket, c.notWebSocket);
        if (c.status == 0) {
            EXPECT_TRUE(verdict.admitted());
            EXPECT_EQ(verdict.origin.access, c.access);
            EXPECT_EQ(verdict.origin.origin, c.origin);
            EXPECT_EQ(verdict.log, "");
        } else {
            EXPECT_FALSE(verdict.admitted());
            EXPECT_EQ(verdict.log, c.log);
        }
        // The origin check sees only an Origin within the limit, of an upgrade the Host admits.
        const bool checked = c.request.upgradeTo == "websocket" && c.request.origin.present &&
                             !c.request.origin.tooLong && IsLoopbackHost(c.request.host);
        // One call when all four conditions hold, none otherwise; a refused origin still costs one
        // call.
        EXPECT_EQ(check.calls.size(), checked ? 1u : 0u);
    }
}

// Each request gives: whether it is a GET, the Host, the request path, the file the path resolves
// to (no value when none was found) and the document root.
TEST(HandshakeDecisionTest, PlainRequests) {
    struct Case {
        const char* name;
        HttpRequest request;
        unsigned status;
        bool originProbe;
        const char* log;
    };
    const std::string root = "/srv/pages";
    // The refusal texts join the root and the request path with a slash, hence "/srv/pages//out".
    // A resolved file counts as inside only below the root as a directory, so "/srv/pages2/x" is
    // refused, while a root of "/" admits any file. "/%2eenv" gets 404 with nothing resolved, so
    // hidden parts are judged on the request path itself.
    const Case cases[] = {
        {"a file", {true, "127.0.0.1:12351", "/index.html", root + "/index.html", root}, 0, false, ""},
        {"a path that does not exist", {true, "localhost", "/missing", std::nullopt, root}, 0, false, ""},
        {"the root", {true, "localhost", "/", root, root}, 0, false, ""},
        {"the origin probe", {true, "localhost", "/inkwise/origin", std::nullopt, root}, 0, true, ""},
        {"not GET", {false, "localhost", "/", root, root}, 405, false, "HTTP request refused: only GET is served\n"},
        {"other Host",
         {true, "evil.example:12351", "/", root, root},
         403,
         false,
         "HTTP request refused: Host \"evil.example:12351\" is not a loopback name\n"},
        {"a dotfile",
         {true, "localhost", "/.git/config", std::nullopt, root},
         404,
         false,
         "HTTP request refused: \"/.git/config\" names a hidden file\n"},
        {"a dotfile written %2e",
         {true, "localhost", "/%2eenv", std::nullopt, root},
         404,
         false,
         "HTTP request refused: \"/%2eenv\" names a hidden file\n"},
        {"a link out of the root",
         {true, "localhost", "/out", "/etc/passwd", root},
         403,
         false,
         "HTTP request refused: \"/srv/pages//out\" leads out of the document root\n"},
        {"a link to a sibling with the root's name as prefix",
         {true, "localhost", "/x", "/srv/pages2/x", root},
         403,
         false,
         "HTTP request refused: \"/srv/pages//x\" leads out of the document root\n"},
        {"a link to a hidden file inside",
         {true, "localhost", "/key", root + "/.ssh/key", root},
         404,
         false,
         "HTTP request refused: \"/srv/pages//key\" leads to a hidden file\n"},
        {"any file when the root is /",
         {true, "localhost", "/etc/hosts", std::string("/etc/hosts"), "/"},
         0,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpVerdict verdict = DecideHttp(c.request);
        EXPECT_EQ(verdict.status, c.status);
        // Set only for "/inkwise/origin", which still has status 0.
        EXPECT_EQ(verdict.originProbe, c.originProbe);
        EXPECT_EQ(verdict.log, c.log);
    }
}

// DecideProbe takes the same OriginHeader as an upgrade. No header is allowed with an empty
// origin, an over-long one is refused with an empty origin, and any other takes the check's
// verdict.
TEST(HandshakeDecisionTest, OriginProbeVerdicts) {
    FakeOriginCheck check;
    const OriginDecision none = DecideProbe({}, check.Get());
    EXPECT_EQ(none.access, OriginAccess::kAllowed);
    EXPECT_EQ(none.origin, "");
    const OriginDecision tooLong = DecideProbe({true, true, ""}, check.Get());
    EXPECT_EQ(tooLong.access, OriginAccess::kRefused);
    EXPECT_EQ(tooLong.origin, "");
    // An absent or over-long header never reaches the check.
    EXPECT_TRUE(check.calls.empty());
    const OriginDecision ask = DecideProbe(Origin("HTTPS://ASK.example"), check.Get());
    EXPECT_EQ(ask.access, OriginAccess::kAsk);
    EXPECT_EQ(ask.origin, "https://ask.example");
    EXPECT_STREQ(AccessName(OriginAccess::kAllowed), "allowed");
    // The kAsk verdict is reported by the name "unknown".
    EXPECT_STREQ(AccessName(OriginAccess::kAsk), "unknown");
    EXPECT_STREQ(AccessName(OriginAccess::kRefused), "refused");
}
