// The origin lists: normalisation and matching tables, the list files and their rewrites.
#include "OriginPolicy.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inkwise {
namespace {

// One row of a normalisation table: the raw text handed to the normaliser and the exact string it
// must return.
struct NormaliseCase {
    const char* input;
    const char* expected;  // nullptr: not an origin
};

// Shared by the origin and the pattern tables: the normaliser comes in as a plain function
// pointer, and the array reference lets N be deduced, so a table of any length can be passed as it
// stands.
template <size_t N>
void ExpectNormalised(const NormaliseCase (&cases)[N], std::optional<std::string> (*normalise)(std::string_view)) {
    for (const auto& c : cases) {
        auto got = normalise(c.input);
        if (c.expected) {
            // value_or turns a refusal into the text "<nullopt>", so an unexpected refusal shows
            // up as a readable mismatch rather than an exception. The streamed input names the
            // failing row.
            EXPECT_EQ(got.value_or("<nullopt>"), c.expected) << c.input;
            // Normalising twice changes nothing.
            EXPECT_EQ(normalise(got.value_or("")).value_or("<nullopt>"), c.expected) << c.input;
        } else {
            // gtest evaluates a streamed message only when the assertion fails. Here that means
            // only when got holds a value, so *got is dereferenced only in that case.
            EXPECT_FALSE(got.has_value()) << c.input << " -> " << *got;
        }
    }
}

TEST(OriginPolicyTest, NormalisesOriginsAndRejectsWhatIsNoOrigin) {
    // Refused: paths, queries, fragments, user info, empty, zero or out-of-range ports, broken
    // brackets, zone ids, wildcards, control characters, spaces, leading spaces and a missing
    // scheme.
    const NormaliseCase cases[] = {
        {"https://shop.example", "https://shop.example"},
        {"HTTPS://Shop.EXAMPLE", "https://shop.example"},
        {"https://shop.example:443", "https://shop.example"},
        {"http://shop.example:80", "http://shop.example"},
        {"https://shop.example:80", "https://shop.example:80"},
        {"http://shop.example:443", "http://shop.example:443"},
        {"https://shop.example:08443", "https://shop.example:8443"},
        {"https://shop.example/", "https://shop.example"},
        {"http://127.0.0.1:12351/", "http://127.0.0.1:12351"},
        {"http://[::1]:12351", "http://[::1]:12351"},
        {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
        {"http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]"},
        {"null", "null"},
        {"NULL", "null"},
        {"file://", "file://"},
        {"FILE:///", "file://"},
        {"chrome-extension://abcdefghij", "chrome-extension://abcdefghij"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
        // Browsers send an internationalised name in its ASCII form, never in raw bytes.
        {"https://B\xc3\xbc"
         "cher.example",
         nullptr},
        {"https://shop.example/path", nullptr},
        {"https://shop.example//", nullptr},
        {"https://shop.example?x=1", nullptr},
        {"https://shop.example#top", nullptr},
        {"https://user@shop.example", nullptr},
        {"https://user:pw@shop.example", nullptr},
        {"https://shop.example:", nullptr},
        {"https://shop.example:0", nullptr},
        {"https://shop.example:65536", nullptr},
        {"https://shop.example:99999999999999999999", nullptr},
        {"https://shop.example:-1", nullptr},
        {"https://shop.example:8a", nullptr},
        {"https://shop.example:1:2", nullptr},
        {"https://", nullptr},
        {"https://:8443", nullptr},
        {"https://.example", nullptr},
        {"https://a..example", nullptr},
        {"https://[::1", nullptr},
        {"https://[fe80::1%25eth0]", nullptr},
        {"https://[example.com]", nullptr},
        {"https://[::1]x", nullptr},
        {"https://*.example.com", nullptr},
        {"https://shop.example\r\nX-Evil: 1", nullptr},
        {"https://shop example", nullptr},
        {" https://shop.example", nullptr},
        {"shop.example", nullptr},
        {"//shop.example", nullptr},
        {"1https://shop.example", nullptr},
        {"file:///home/user/page.html", nullptr},
        {"file://host", nullptr},
        {"", nullptr},
    };
    // Every accepted row is also fed back through NormaliseOrigin to check that a second pass
    // returns the same string.
    ExpectNormalised(cases, NormaliseOrigin);
}

// Only hosts a browser can send: names by the LDH rules and their lengths, IPv4 addresses in
// dotted-quad form, IPv6 addresses as browsers write them.
TEST(OriginPolicyTest, OnlyRealHosts) {
    // The NormaliseCase rows below keep c_str() pointers into these strings, so the strings must
    // outlive the cases array. They do, because they are declared first in the same scope.
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters: three labels at the 63-character maximum,
    // and a name at the 253-character maximum.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string origin63 = "https://" + label63 + ".example";
    // The first label here is 64 characters, one over the label limit, so this origin must be
    // refused even though the whole name is short.
    const std::string origin64 = "https://" + label63 + "a.example";
    const std::string origin253 = "https://" + name253;
    // This is 254 characters with the trailing dot, yet it is accepted, because the root's dot is
    // not counted toward the 253.
    const std::string origin253Root = origin253 + ".";
    // Appending "c" makes the last label 62 characters, which is still legal, but it takes the
    // whole name to 254, so only the total length can refuse it.
    const std::string origin254 = "https://" + name253 + "c";
    // The 4000- and 100000-character labels check that very long input is refused like any
    // overlong label, not just one a character over.
    const std::string label4000 = "https://" + std::string(4000, 'a') + ".example";
    const std::string label100000 = "https://" + std::string(100000, 'a') + ".example";
    const NormaliseCase cases[] = {
        {origin63.c_str(), origin63.c_str()},
        {origin64.c_str(), nullptr},
        {origin253.c_str(), origin253.c_str()},
        {origin253Root.c_str(), origin253Root.c_str()},  // the root's dot does not count
        {origin254.c_str(), nullptr},
        {label4000.c_str(), nullptr},
        {label100000.c_str(), nullptr},
        {"https://a-b.example", "https://a-b.example"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
        {"https://3com.example", "https://3com.example"},
        {"https://localhost", "https://localhost"},
        {"https://_dmarc.example", nullptr},
        {"https://a_b.example", nullptr},
        {"https://-shop.example", nullptr},
        {"https://shop-.example", nullptr},
        {"https://shop.-example", nullptr},
        {"https://shop.example.", "https://shop.example."},
        {"https://shop.example..", nullptr},
        {"https://\xff", nullptr},
        {"https://shop\xff.example", nullptr},
        {"https://10.0.0.5", "https://10.0.0.5"},
        {"http://192.168.1.255:8080", "http://192.168.1.255:8080"},
        {"http://255.255.255.255", "http://255.255.255.255"},
        {"http://127.1", nullptr},
        {"http://127.0.1", nullptr},
        {"http://1.2.3.4.5", nullptr},
        {"http://999.999.999.999", nullptr},
        {"http://256.0.0.1", nullptr},
        {"http://010.0.0.1", nullptr},
        {"http://0x7f.0.0.1", nullptr},
        {"http://127.0.0.0x1", nullptr},
        {"http://2130706433", nullptr},
        {"http://127.0.0.1.", nullptr},
        {"http://shop.123", nullptr},
        {"https://0.0.0.0", nullptr},
        {"https://0.0.0.0:8443", nullptr},
        {"http://[::1]", "http://[::1]"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"http://[2001:0DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]"},
        {"http://[2001:db8:0:1:1:1:1:1]", "http://[2001:db8:0:1:1:1:1:1]"},
        {"http://[::]", nullptr},
        {"http://[::1:2:3:4:5:6:7:8]", nullptr},
        {"http://[1::2::3]", nullptr},
        {"http://[12345::1]", nullptr},
        {"http://[::1%eth0]", nullptr},
    };
    ExpectNormalised(cases, NormaliseOrigin);
}

// Only a single leftmost "*." label is allowed. It is lower-cased, and its port and slash are
// treated like an origin's. A plain origin passes through unchanged.
TEST(OriginPolicyTest, NormalisesSubdomainPatterns) {
    // Refused: a bare "*" or "*.", two wildcards, a wildcard below the leftmost label, "*" without
    // its dot, and a wildcard over an IPv6 literal.
    const NormaliseCase cases[] = {
        {"https://*.Example.COM", "https://*.example.com"},
        {"https://*.example.com:443/", "https://*.example.com"},
        {"http://*.example.com:8080", "http://*.example.com:8080"},
        {"https://shop.example", "https://shop.example"},
        {"https://*", nullptr},
        {"https://*.", nullptr},
        {"https://*.*.example.com", nullptr},
        {"https://a.*.example.com", nullptr},
        {"https://*example.com", nullptr},
        {"https://*.[::1]", nullptr},
    };
    // The same table check, with the pattern normaliser in place of the origin one.
    ExpectNormalised(cases, NormaliseOriginPattern);
}

TEST(OriginPolicyTest, MatchesExactOriginsAndSubdomainsOnly) {
    // The fields are in OriginMatches' argument order: pattern first, then the origin being
    // checked.
    struct Case {
        const char* pattern;
        const char* origin;
        bool matches;
    };
    const Case cases[] = {
        {"https://shop.example", "https://shop.example", true},
        {"https://shop.example", "http://shop.example", false},
        {"https://shop.example", "https://shop.example:8443", false},
        {"https://shop.example:8443", "https://shop.example:8443", true},
        {"https://shop.example", "https://www.shop.example", false},
        {"https://*.example.com", "https://a.example.com", true},
        {"https://*.example.com", "https://a.b.example.com", true},
        {"https://*.example.com", "https://example.com", false},
        {"https://*.example.com", "https://evilexample.com", false},
        {"https://*.example.com", "https://example.com.evil.net", false},
        {"https://*.example.com", "http://a.example.com", false},
        {"https://*.example.com", "https://a.example.com:8443", false},
        {"https://*.example.com:8443", "https://a.example.com:8443", true},
        {"https://*.example.com:8443", "https://a.example.com", false},
        {"https://*.example.com", "null", false},
        {"https://*.1", "https://[::1]", false},
    };
    // Each row is checked on its own; the streamed pair names the failing one.
    for (const auto& c : cases) {
        EXPECT_EQ(OriginMatches(c.pattern, c.origin), c.matches) << c.pattern << " vs " << c.origin;
    }
}

// A private directory for the list files of one test.
class OriginListTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or empty.
    // Only etc/ is created. config/inkwise/ is left for tests to create, or for Remember to create
    // with its own modes.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/origin-policy-XXXXXX";
        // mkdtemp overwrites the XXXXXX in place inside tmpl's buffer, so tmpl afterwards holds
        // the created path. A failing ASSERT in SetUp stops the test before the body runs.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_system = m_dir + "/etc/origins.conf";
        m_user = m_dir + "/config/inkwise/origins.conf";
        ::mkdir((m_dir + "/etc").c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ignored;  // a leftover temporary directory is no test failure
        // The error_code overload of remove_all reports failure instead of throwing. It removes
        // symlinks themselves, not their targets, so the link to /dev/zero is harmless here.
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Written as an administrator would: mode 0644 whatever the umask.
    static void Write(const std::string& path, const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // chmod below. An existing file is truncated and rewritten in place, so it keeps its
        // inode.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), 0644);
    }
    // Returns the whole file as text, or an empty string when the file cannot be opened.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Lists a directory's entries except "." and "..", in readdir order. Tests compare the result
    // only with one-element vectors, to show that no temporary file is left. A missing directory
    // gives an empty list.
    static std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                    names.push_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        return names;
    }

    // Root of this test's tree; TearDown deletes everything under it.
    std::string m_dir;
    // The main system list. Its drop-in directory, origins.d, sits beside it in etc/.
    std::string m_system;
    // The user list. Its two parent directories do not exist until a test or Remember creates
    // them.
    std::string m_user;
    // The system lists' owner: root as in the product when the test runs as root, else this user.
    const uid_t m_owner = ::geteuid();
};

TEST_F(OriginListTest, VerdictsFromBothListsWithDenyWinningAndTheOwnPagesAlwaysAllowed) {
    // The format is "allow ORIGIN" or "deny ORIGIN". A "#" starts a comment, either on its own
    // line or after the origin.
    Write(m_system,
          "# shipped by the administrator\n"
          "allow https://*.corp.example\n"
          "allow https://shop.example:8443   # the shop's test system\n"
          "deny https://bad.corp.example\n"
          "deny http://127.0.0.1:12351\n");
    // The third argument is the owner that system lists must belong to before they are read.
    OriginPolicy policy(m_system, m_user, m_owner);
    ASSERT_TRUE(policy.Remember("https://shop.example:8443", false));  // user denies: wins
    ASSERT_TRUE(policy.Remember("HTTPS://Mine.Example:443/", true));
    ASSERT_TRUE(policy.Remember("https://bad.corp.example", true));  // system deny wins

    struct Case {
        const char* origin;
        OriginVerdict verdict;
    };
    const Case cases[] = {
        {"https://a.corp.example", OriginVerdict::kAllowed},
        {"https://A.Corp.Example:443", OriginVerdict::kAllowed},
        {"https://corp.example", OriginVerdict::kUnknown},
        {"https://evilcorp.example", OriginVerdict::kUnknown},
        {"https://bad.corp.example", OriginVerdict::kDenied},
        {"https://shop.example:8443", OriginVerdict::kDenied},
        {"https://shop.example", OriginVerdict::kUnknown},
        {"https://mine.example", OriginVerdict::kAllowed},
        {"http://mine.example", OriginVerdict::kUnknown},
        {"http://127.0.0.1:12351", OriginVerdict::kAllowed},
        {"http://localhost:12351/", OriginVerdict::kAllowed},
        {"http://localhost:12352", OriginVerdict::kUnknown},
        {"https://localhost:12351", OriginVerdict::kUnknown},
        {"null", OriginVerdict::kDenied},
        {"file://", OriginVerdict::kDenied},
        {"https://shop.example/path", OriginVerdict::kDenied},
    };
    for (const auto& c : cases) {
        // The second argument is the port of the own pages. The problems vector is optional and is
        // left out here.
        EXPECT_EQ(policy.Check(c.origin, 12351), c.verdict) << c.origin;
    }

    // No list can let the opaque origins or other schemes in: written by hand they are skipped.
    std::string error;
    // Remember refuses an opaque origin before writing anything and puts the reason into error.
    EXPECT_FALSE(policy.Remember("null", true, &error));
    EXPECT_NE(error.find("null is not a site"), std::string::npos) << error;
    // These lines are written by hand, bypassing Remember. The changed file is read again on the
    // next Check, and each line is skipped.
    Write(m_user, "allow null\nallow file://\nallow chrome-extension://abcdef\n");
    EXPECT_EQ(policy.Check("null", 12351), OriginVerdict::kDenied);
    EXPECT_EQ(policy.Check("file://", 12351), OriginVerdict::kDenied);
    EXPECT_EQ(policy.Check("chrome-extension://abcdef", 12351), OriginVerdict::kDenied);
    std::vector<std::string> problems;
    // An unrelated origin is still unknown. The three skipped lines are reported as "path:line:
    // reason", one entry per line.
    EXPECT_EQ(policy.Check("https://other.example", 12351, &problems), OriginVerdict::kUnknown);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], m_user +
                               ":1: null is not a site: every sandboxed frame and every local file "
                               "sends it, so it would let any of them use the pad");
    // Such a line from an earlier version can still be forgotten.
    EXPECT_TRUE(policy.Forget("null"));
    // Forget removed only the "null" line. The two other skipped lines stay as written, byte for
    // byte.
    EXPECT_EQ(Read(m_user), "allow file://\nallow chrome-extension://abcdef\n");
}

// What a list may hold: real web origins, normalised as browsers send them; everything else is
// refused with a reason a person understands.
TEST(OriginListEntryTest, AcceptsOnlyWebOriginsAndSubdomainsOfRegistrableDomains) {
    struct Case {
        const char* input;
        const char* expected;  // the normalised entry, or a part of the reason it is refused
        bool accepted;
    };
    // NormaliseListOrigin is stricter than NormaliseOrigin. It converts non-ASCII names to their
    // xn-- form, lower-cases an upper-case XN-- prefix, and allows only http and https. A wildcard
    // must sit over a registrable domain, so public suffixes and an unlisted single-label
    // top-level domain are refused. Wildcards over IP addresses and invalid xn-- labels are
    // refused too.
    const Case cases[] = {
        {"HTTPS://Shop.Example:443/", "https://shop.example", true},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080", true},
        {"https://[2001:DB8::1]", "https://[2001:db8::1]", true},
        {"https://B\xc3\xbc"
         "cher.Example",
         "https://xn--bcher-kva.example", true},
        {"https://fa\xc3\x9f.de", "https://xn--fa-hia.de", true},  // non-transitional, as browsers
        {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example", true},
        {"https://*.Corp.Example", "https://*.corp.example", true},
        {"https://*.example.co.uk:8443", "https://*.example.co.uk:8443", true},
        {"https://*.b\xc3\xbc"
         "cher.de",
         "https://*.xn--bcher-kva.de", true},
        {"https://*.shop.example.com", "https://*.shop.example.com", true},
        {"null", "null is not a site", false},
        {"file://", "file:// is not a site", false},
        {"file:///", "file:/// is not a site", false},
        {"ftp://files.example", "not ftp://", false},
        {"ws://shop.example", "not ws://", false},
        {"chrome-extension://abcdef", "not chrome-extension://", false},
        {"https://*.com", "com is a public suffix", false},
        {"https://*.co.uk", "co.uk is a public suffix", false},
        {"https://*.github.io", "github.io is a public suffix", false},
        {"http://*.example", "example is a public suffix", false},  // an unlisted top-level domain
        {"http://*.", "not an origin", false},
        {"https://*", "not an origin", false},
        {"https://*.10.0.0.1", "not an IP address", false},
        {"https://xn--zz.example", "not a valid internationalised name", false},
        {"https://shop.example/path", "not an origin: https://shop.example/path", false},
        {"https://shop.example:0", "not an origin", false},
        {"https://user@shop.example", "not an origin", false},
    };
    for (const auto& c : cases) {
        std::string why;
        auto got = NormaliseListOrigin(c.input, &why);
        if (c.accepted) {
            // On an unexpected refusal, the reason appears in the mismatch output.
            EXPECT_EQ(got.value_or("<refused: " + why + ">"), c.expected) << c.input;
            // A normalised entry must come back unchanged from a second pass.
            EXPECT_EQ(NormaliseListOrigin(got.value_or(""), nullptr).value_or(""), c.expected) << "twice";
        } else {
            EXPECT_FALSE(got.has_value()) << c.input << " -> " << got.value_or("");
            // Matched with find, not equality, because expected holds only a fragment of the
            // reason.
            EXPECT_NE(why.find(c.expected), std::string::npos) << c.input << ": " << why;
        }
    }
}

// PatternsOverlap is checked in both argument orders. A wildcard overlaps anything at or below its
// level, but not the bare domain, another scheme, or a sibling domain.
TEST(OriginListEntryTest, OverlappingPatterns) {
    struct Case {
        const char* a;
        const char* b;
        bool overlap;
    };
    const Case cases[] = {
        {"https://shop.example", "https://shop.example", true},
        {"https://*.corp.example", "https://a.corp.example", true},
        {"https://a.corp.example", "https://*.corp.example", true},
        {"https://*.corp.example", "https://*.a.corp.example", true},
        {"https://*.a.corp.example", "https://*.corp.example", true},
        {"https://*.corp.example", "https://corp.example", false},
        {"https://*.corp.example", "http://a.corp.example", false},
        {"https://*.a.example", "https://*.b.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternsOverlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    }
}

// A deny of "*.domain" refuses the domain and every site below it, even where an allow covers
// one; an allow of "*.domain" lets in only the sites below.
TEST_F(OriginListTest, ADenyOfSubdomainsCoversTheDomainToo) {
    // The allows cover bad.example.com and a name below it explicitly. The deny of
    // "*.bad.example.com" must still win over both.
    Write(m_system,
          "allow https://*.example.com\n"
          "allow https://bad.example.com\n"
          "allow https://x.bad.example.com\n"
          "deny https://*.bad.example.com\n"
          "deny https://exact.example.com\n");
    OriginPolicy policy(m_system, m_user, m_owner);
    struct Case {
        const char* origin;
        OriginVerdict verdict;
    };
    // The deny covers bad.example.com itself and all depths below it, but only for the same scheme
    // and port. http and :8443 therefore fall back to unknown, because the allow of *.example.com
    // does not match them either.
    const Case cases[] = {
        {"https://bad.example.com", OriginVerdict::kDenied},
        {"https://x.bad.example.com", OriginVerdict::kDenied},
        {"https://a.x.bad.example.com", OriginVerdict::kDenied},
        {"https://notbad.example.com", OriginVerdict::kAllowed},
        {"http://bad.example.com", OriginVerdict::kUnknown},
        {"https://bad.example.com:8443", OriginVerdict::kUnknown},
        {"https://exact.example.com", OriginVerdict::kDenied},
        {"https://x.exact.example.com", OriginVerdict::kAllowed},  // an exact deny is only that origin
        {"https://example.com", OriginVerdict::kUnknown},          // an allow of *. is only below
        {"https://shop.example.com", OriginVerdict::kAllowed},
    };
    for (const auto& c : cases) {
        // Each origin is checked against the same policy object.
        EXPECT_EQ(policy.Check(c.origin, 12351), c.verdict) << c.origin;
    }
}

// Blank lines and indented comments are skipped silently. Tabs and a trailing CR are accepted as
// whitespace. An unknown verb, a missing origin, two origins, or an origin with a path each skip
// the line and produce a report.
TEST_F(OriginListTest, UnreadableLinesAreSkippedAndReported) {
    Write(m_system,
          "allow https://one.example\n"
          "\n"
          "   # indented comment\n"
          "permit https://two.example\n"
          "allow\n"
          "allow https://three.example https://four.example\n"
          "allow https://five.example/path\n"
          "\tdeny\thttps://six.example\t\r\n"
          "allow https://seven.example\n");
    OriginPolicy policy(m_system, m_user, m_owner);
    std::vector<std::string> problems;
    // List returns the readable entries in file order, each with its allow flag and whether it
    // came from a system list.
    auto entries = policy.List(&problems);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].pattern, "https://one.example");
    EXPECT_EQ(entries[1].pattern, "https://six.example");
    EXPECT_FALSE(entries[1].allow);
    EXPECT_EQ(entries[2].pattern, "https://seven.example");
    EXPECT_TRUE(entries[2].system);
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], m_system + ":4: expected \"allow ORIGIN\" or \"deny ORIGIN\"");
    EXPECT_EQ(problems[3], m_system + ":7: not an origin: https://five.example/path");
    // The verdicts still come from the readable lines.
    EXPECT_EQ(policy.Check("https://seven.example", 12351), OriginVerdict::kAllowed);
    // two.example was only on the skipped "permit" line, so it is unknown.
    EXPECT_EQ(policy.Check("https://two.example", 12351), OriginVerdict::kUnknown);
}

// The main system list, then origins.d/*.conf in name order; a deny anywhere wins; the setting
// "administrator-only yes" turns the user list and the question off.
TEST_F(OriginListTest, DropInsAreReadInNameOrderAndTheAdministratorMayListAlone) {
    // 10-corp.conf is read before 50-cli.conf even though it was written later. A hidden file, a
    // .conf.dpkg-old leftover and a README are ignored because their names do not qualify.
    const std::string dropIns = m_dir + "/etc/origins.d";
    ASSERT_EQ(::mkdir(dropIns.c_str(), 0755), 0);
    Write(m_system, "allow https://main.example\n");
    Write(dropIns + "/50-cli.conf", "allow https://cli.example\ndeny https://main.example\n");
    Write(dropIns + "/10-corp.conf", "allow https://*.corp.example\ndeny https://bad.corp.example\n");
    Write(dropIns + "/.hidden.conf", "allow https://hidden.example\n");
    Write(dropIns + "/20-old.conf.dpkg-old", "allow https://old.example\n");
    Write(dropIns + "/README", "allow https://readme.example\n");
    OriginPolicy policy(m_system, m_user, m_owner);
    // The drop-in directory is derived from the system list path: its parent directory plus
    // /origins.d.
    EXPECT_EQ(policy.DropInDir(), dropIns);
    ASSERT_TRUE(policy.Remember("https://user.example", true));
    ASSERT_TRUE(policy.Remember("https://cli.example", false));  // the user's deny wins for them

    std::vector<std::string> order;
    for (const auto& entry : policy.List()) {
        order.push_back(entry.pattern + "@" + entry.file.substr(m_dir.size()) + ":" + std::to_string(entry.line));
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         "https://main.example@/etc/origins.conf:1",
                         "https://*.corp.example@/etc/origins.d/10-corp.conf:1",
                         "https://bad.corp.example@/etc/origins.d/10-corp.conf:2",
                         "https://cli.example@/etc/origins.d/50-cli.conf:1",
                         "https://main.example@/etc/origins.d/50-cli.conf:2",
                         "https://user.example@/config/inkwise/origins.conf:5",
                         "https://cli.example@/config/inkwise/origins.conf:6",
                     }));

    struct Case {
        const char* origin;
        OriginVerdict open;       // users may be asked
        OriginVerdict adminOnly;  // administrator-only yes
    };
    // With administrator-only on, the user list is ignored. cli.example falls back to the
    // drop-in's allow, and user.example and anything unlisted become kDenied instead of kUnknown.
    // The own pages are allowed in both modes.
    const Case cases[] = {
        {"https://a.corp.example", OriginVerdict::kAllowed, OriginVerdict::kAllowed},
        {"https://bad.corp.example", OriginVerdict::kDenied, OriginVerdict::kDenied},
        {"https://main.example", OriginVerdict::kDenied, OriginVerdict::kDenied},
        {"https://cli.example", OriginVerdict::kDenied, OriginVerdict::kAllowed},
        {"https://user.example", OriginVerdict::kAllowed, OriginVerdict::kDenied},
        {"https://hidden.example", OriginVerdict::kUnknown, OriginVerdict::kDenied},
        {"https://old.example", OriginVerdict::kUnknown, OriginVerdict::kDenied},
        {"https://unknown.example", OriginVerdict::kUnknown, OriginVerdict::kDenied},
        {"http://127.0.0.1:12351", OriginVerdict::kAllowed, OriginVerdict::kAllowed},
    };
    // No list contains the setting yet, so it is off.
    EXPECT_FALSE(policy.Settings().administratorOnly);
    for (const auto& c : cases) {
        EXPECT_EQ(policy.Check(c.origin, 12351), c.open) << c.origin;
    }

    // In the user's list the setting does nothing but say so.
    Write(m_user, Read(m_user) + "administrator-only yes\n");
    std::vector<std::string> problems;
    EXPECT_FALSE(policy.Settings().administratorOnly);
    // The report for that line comes from List.
    policy.List(&problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], m_user + ":7: administrator-only counts only in the system lists");

    // A "yes" in any system list wins over a "no" in a later one.
    Write(dropIns + "/10-corp.conf", Read(dropIns + "/10-corp.conf") + "administrator-only yes\n");
    // 90-late.conf holds a "no" and an unreadable value. The earlier "yes" in 10-corp.conf still
    // decides, and the unreadable value is reported and counted as yes.
    Write(dropIns + "/90-late.conf", "administrator-only no\nadministrator-only perhaps\n");
    problems.clear();
    const SystemSettings settings = policy.Settings(&problems);
    EXPECT_TRUE(settings.administratorOnly);
    EXPECT_EQ(settings.file, dropIns + "/10-corp.conf");
    EXPECT_EQ(settings.line, 3);
    EXPECT_EQ(problems, std::vector<std::string>{dropIns + "/90-late.conf:2: administrator-only \"perhaps\" is "
                                                           "neither yes nor no (true/false, on/off, 1/0): it "
                                                           "counts as yes"});
    for (const auto& c : cases) {
        EXPECT_EQ(policy.Check(c.origin, 12351), c.adminOnly) << c.origin;
    }
    // Five entries remain: one from the main list and two from each drop-in. Both user entries are
    // gone.
    EXPECT_EQ(policy.List().size(), 5u) << "the user list is not used";

    // The CLI's drop-in: the setting written and replaced, other lines kept.
    OriginPolicy cli(std::string(), dropIns + "/50-cli.conf");
    // The setting is written into the path given as the second constructor argument. The second
    // call replaces the first call's line, so the file ends with a single "administrator-only no".
    ASSERT_TRUE(cli.SetAdministratorOnly(true));
    ASSERT_TRUE(cli.SetAdministratorOnly(false));
    EXPECT_EQ(Read(dropIns + "/50-cli.conf"),
              "allow https://cli.example\ndeny https://main.example\nadministrator-only no\n");
}

// yes/no in any case, or true/false, on/off, 1/0; anything else keeps the users out and is reported.
TEST_F(OriginListTest, AdministratorOnlyValuesFailClosed) {
    // Recognised words match regardless of case. Anything else, including an empty value and extra
    // words, counts as on and is reported once.
    struct Case {
        const char* value;
        bool on;
        bool reported;
    };
    const Case cases[] = {
        {"yes", true, false},    {"Yes", true, false},  {"YES", true, false},       {"true", true, false},
        {"On", true, false},     {"1", true, false},    {"no", false, false},       {"NO", false, false},
        {"False", false, false}, {"off", false, false}, {"0", false, false},        {"perhaps", true, true},
        {"", true, true},        {"nein", true, true},  {"yes please", true, true},
    };
    // One policy object is reused for all rows. Each Write changes the main list, so Settings
    // reads it again.
    OriginPolicy policy(m_system, m_user, m_owner);
    for (const auto& c : cases) {
        // The main list is overwritten with a single setting line for each row.
        Write(m_system, std::string("administrator-only ") + c.value + "\n");
        std::vector<std::string> problems;
        EXPECT_EQ(policy.Settings(&problems).administratorOnly, c.on) << c.value;
        EXPECT_EQ(problems.size(), c.reported ? 1u : 0u) << c.value;
    }
}

// A system list is read only when it is a regular file of root's that nobody else may write, at
// most 1 MiB; anything else is skipped and reported once, never waited on (a FIFO, a device).
TEST_F(OriginListTest, SystemListsThatOthersCouldWriteAreSkippedAndReportedOnce) {
    const std::string dropIns = m_dir + "/etc/origins.d";
    const std::string elsewhere = m_dir + "/elsewhere";
    ASSERT_EQ(::mkdir(dropIns.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    Write(m_system, "allow https://main.example\n");
    const std::string planted = "allow https://attacker.example\n";
    // chown succeeds only as root, so the "another user's" cases change ownership only then.
    const bool root = ::geteuid() == 0;
    constexpr uid_t kOther = 65534;
    // Another user's file: chowned when the test is root, else this user's files are not the
    // owner's the policy asks for.
    const uid_t owner = root ? m_owner : m_owner + 1;
    // plant creates the drop-in in one particular way. why is the expected start of the single
    // report, or nullptr when the file must be read.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        const char* why;  // nullptr: read
    };
    // Group- or other-writable modes are refused. A symlink is followed, and the target's owner
    // and type are checked. A FIFO or device is refused by type, without being read, so no check
    // can wait on it. Anything over 1 MiB is refused, while exactly 1 MiB is read.
    const Case cases[] = {
        {"mode 0644", [&](const std::string& path) { Write(path, planted); }, nullptr},
        {"mode 0666",
         [&](const std::string& path) {
             Write(path, planted);
             ::chmod(path.c_str(), 0666);
         },
         "mode 0666, writable by others"},
        {"mode 0664",
         [&](const std::string& path) {
             Write(path, planted);
             ::chmod(path.c_str(), 0664);
         },
         "mode 0664, writable by its group"},
        {"another user's",
         [&](const std::string& path) {
             Write(path, planted);
             if (root) {
                 ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
             }
         },
         "owned by uid "},
        {"a link to another user's file",
         [&](const std::string& path) {
             Write(elsewhere + "/theirs.conf", planted);
             if (root) {
                 ASSERT_EQ(::chown((elsewhere + "/theirs.conf").c_str(), kOther, kOther), 0);
             }
             ASSERT_EQ(::symlink((elsewhere + "/theirs.conf").c_str(), path.c_str()), 0);
         },
         "owned by uid "},
        {"a FIFO", [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
        {"a link to /dev/zero", [&](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
         "not a regular file"},
        {"64 MiB",
         [&](const std::string& path) {
             Write(path, planted);
             // truncate extends the file to 64L << 20 = 67108864 bytes without writing them, so
             // this case stays fast.
             ASSERT_EQ(::truncate(path.c_str(), 64L << 20), 0);
         },
         "larger than 1 MiB"},
        {"1 MiB exactly",
         [&](const std::string& path) {
             // Each padding line is 2 + 61 + 1 = 64 bytes, added while another one fits. The '#'
             // run then fills the rest up to exactly 1u << 20 = 1048576 bytes, with the allow line
             // still first.
             std::string text = planted;
             while (text.size() + 64 <= (1u << 20)) text += "# " + std::string(61, '-') + "\n";
             Write(path, text + std::string((1u << 20) - text.size(), '#'));
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the same path.
        const std::string path = dropIns + "/50-planted.conf";
        std::error_code ignored;
        // The previous row's file is removed first. Otherwise Write would open a leftover FIFO and
        // block, or write through a leftover link, and symlink or mkfifo would fail on the
        // existing name.
        std::filesystem::remove(path, ignored);
        c.plant(path);
        // A fresh policy for each row, so nothing read for an earlier row carries over.
        OriginPolicy policy(m_system, m_user, owner);
        std::vector<std::string> problems;
        // Both Checks append to the same vector. Expecting one entry below shows that an unchanged
        // bad file is not reported again by the second Check.
        EXPECT_EQ(policy.Check("https://main.example", 12351, &problems), OriginVerdict::kAllowed);
        EXPECT_EQ(policy.Check("https://attacker.example", 12351, &problems),
                  c.why ? OriginVerdict::kUnknown : OriginVerdict::kAllowed);
        if (!c.why) {
            // front() is evaluated only when the assertion fails, which is when the vector is
            // non-empty.
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << "reported once";
        // rfind(prefix, 0) == 0 is a starts-with test. The text after the prefix, such as the
        // actual uid, is left unchecked.
        EXPECT_EQ(problems[0].rfind(path + ": " + c.why, 0), 0u) << problems[0];
        // The CLI and doctor read the lists afresh and see the same.
        problems.clear();
        // Only the problems argument is of interest here. The same single report must come out.
        policy.SystemEntries(nullptr, &problems);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind(path + ": " + c.why, 0), 0u) << problems[0];
    }
}

// Check reads the lists again when one changes (also twice within a clock tick with the same
// size, or by its mode alone), a drop-in added or removed included.
TEST_F(OriginListTest, CheckSeesEveryChangeOfTheLists) {
    const std::string dropIns = m_dir + "/etc/origins.d";
    ASSERT_EQ(::mkdir(dropIns.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_dir + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((m_dir + "/config/inkwise").c_str(), 0700), 0);
    // The policy exists before any drop-in does, so adding a file later must be noticed.
    OriginPolicy policy(m_system, m_user, m_owner);
    EXPECT_EQ(policy.Check("https://aaaa.example", 12351), OriginVerdict::kUnknown);
    // A drop-in appearing between two Checks changes the verdict.
    Write(dropIns + "/10-a.conf", "allow https://aaaa.example\n");
    EXPECT_EQ(policy.Check("https://aaaa.example", 12351), OriginVerdict::kAllowed);
    Write(dropIns + "/10-a.conf", "allow https://bbbb.example\n");  // same size, same tick
    // Write truncates in place, so the inode and size are unchanged and only the content differs.
    // The old allow must still disappear.
    EXPECT_EQ(policy.Check("https://aaaa.example", 12351), OriginVerdict::kUnknown);
    EXPECT_EQ(policy.Check("https://bbbb.example", 12351), OriginVerdict::kAllowed);
    ::chmod((dropIns + "/10-a.conf").c_str(), 0666);
    // Only the mode changed, yet the now group- and other-writable file is dropped.
    EXPECT_EQ(policy.Check("https://bbbb.example", 12351), OriginVerdict::kUnknown);
    ::unlink((dropIns + "/10-a.conf").c_str());
    Write(m_user, "deny https://bbbb.example\n");
    // With the drop-in gone, the deny comes from the user list alone.
    EXPECT_EQ(policy.Check("https://bbbb.example", 12351), OriginVerdict::kDenied);
    // A copy shares what was read and sees the same changes.
    const OriginPolicy copy = policy;
    Write(m_user, "allow https://bbbb.example\n");
    // Check is called on a const copy, and the change made after the copy was taken is still seen.
    EXPECT_EQ(copy.Check("https://bbbb.example", 12351), OriginVerdict::kAllowed);
}

// The user's own list: a regular file of theirs (or root's) that others may not write, at most
// 1 MiB; a FIFO there neither blocks a check nor a write.
TEST_F(OriginListTest, TheUserListIsReadOnlyWhenItIsTheUsersOwnFile) {
    ASSERT_EQ(::mkdir((m_dir + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((m_dir + "/config/inkwise").c_str(), 0700), 0);
    OriginPolicy policy(m_system, m_user, m_owner);
    Write(m_user, "allow https://mine.example\n");
    ::chmod(m_user.c_str(), 0664);  // a user private group's umask: still theirs
    // A file that is group-writable but owned by the user is still read.
    EXPECT_EQ(policy.Check("https://mine.example", 12351), OriginVerdict::kAllowed);
    ::chmod(m_user.c_str(), 0666);
    std::vector<std::string> problems;
    // Writable by others, so the file is skipped and reported without its line numbers.
    EXPECT_EQ(policy.Check("https://mine.example", 12351, &problems), OriginVerdict::kUnknown);
    EXPECT_EQ(problems, std::vector<std::string>{m_user + ": mode 0666, writable by others"});
    ::unlink(m_user.c_str());
    ASSERT_EQ(::mkfifo(m_user.c_str(), 0600), 0);
    problems.clear();
    // A FIFO at the user path neither blocks the check nor is read.
    EXPECT_EQ(policy.Check("https://mine.example", 12351, &problems), OriginVerdict::kUnknown);
    EXPECT_EQ(problems, std::vector<std::string>{m_user + ": not a regular file"});
    std::string error;
    // Remember refuses to rewrite over a FIFO, and says why.
    EXPECT_FALSE(policy.Remember("https://mine.example", true, &error));
    EXPECT_EQ(error, "cannot read " + m_user + ": not a regular file");
}

TEST_F(OriginListTest, RewritesTheUserListAtomicallyKeepingOtherLines) {
    OriginPolicy policy(m_system, m_user, m_owner);
    // Forget needs nothing to exist. It reports false when there is no list to change.
    EXPECT_FALSE(policy.Forget("https://a.example"));  // no directory yet: nothing to forget
    // Remember creates config/inkwise and the list. Their modes, 0700 and 0644, are checked below.
    ASSERT_TRUE(policy.Remember("https://a.example", true));

    struct stat st {};
    ASSERT_EQ(::stat((m_dir + "/config/inkwise").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Read(m_user).rfind("#", 0), 0u) << "a new list explains its format";

    // A hand-edited file: its comments and even its unreadable lines survive the rewrites.
    Write(m_user, "# mine\nallow https://a.example\nbogus line\ndeny https://b.example\n");
    ::chmod(m_user.c_str(), 0600);
    ::stat(m_user.c_str(), &st);
    // The inode is recorded to show that the next rewrite replaces the file rather than writing
    // into it.
    const ino_t before = st.st_ino;

    ASSERT_TRUE(policy.Remember("https://A.example:443", false));  // replaces the earlier answer
    EXPECT_EQ(Read(m_user), "# mine\nbogus line\ndeny https://b.example\ndeny https://a.example\n");
    ASSERT_EQ(::stat(m_user.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before) << "replaced by rename, not written in place";
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

    EXPECT_TRUE(policy.Forget("https://b.example/"));
    // The line is already gone, so nothing is removed and the result is false.
    EXPECT_FALSE(policy.Forget("https://b.example"));
    EXPECT_EQ(Read(m_user), "# mine\nbogus line\ndeny https://a.example\n");

    std::string error;
    // A refused origin stops Remember before any write, and error holds the reason.
    EXPECT_FALSE(policy.Remember("https://a.example/path", true, &error));
    EXPECT_EQ(error, "not an origin: https://a.example/path");
    // No temporary file is left behind.
    EXPECT_EQ(Names(m_dir + "/config/inkwise"), std::vector<std::string>{"origins.conf"});
}

TEST_F(OriginListTest, AWriteThatFailsLeavesTheListAsItWasAndSaysWhy) {
    OriginPolicy policy(m_system, m_user, m_owner);
    ASSERT_TRUE(policy.Remember("https://a.example", true));
    const std::string before = Read(m_user);
    // A full disk, for root too: a child whose files may not grow beyond the list's size.
    pid_t child = ::fork();
    // Only the child changes its file-size limit; the parent checks the result afterwards.
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit equals the current list's size. Any rewrite that adds a line must grow past
        // it, so the write fails partway, even for root.
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = before.size();
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        // The child works on its forked copy of the policy. The error must begin with "write
        // <list>.tmp-", which names the temporary file.
        bool ok = policy.Remember("https://b.example", true, &error);
        bool said = error.rfind("write " + m_user + ".tmp-", 0) == 0;
        ::_exit(!ok && said ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child's exit status carries its verdict, because its own gtest expectations would never
    // reach the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail as a write";
    // The failed rewrite left the list byte-for-byte unchanged, and no temporary file remains.
    EXPECT_EQ(Read(m_user), before);
    EXPECT_EQ(Names(m_dir + "/config/inkwise"), std::vector<std::string>{"origins.conf"});
}

// The list's directory must be this user's and writable by nobody else: another user who may
// replace the list could let any site in. A directory others may only read is used as it is
// (the system drop-in directory is every user's to read); a link to one is followed.
TEST_F(OriginListTest, WritesOnlyIntoADirectoryNobodyElseMayWriteTo) {
    const std::string dir = m_dir + "/config/inkwise";
    ASSERT_EQ(::mkdir((m_dir + "/config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The directory is opened up to everybody, including write access.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    OriginPolicy policy(m_system, m_user, m_owner);
    std::string error;
    // Remember refuses to use the directory, and the error names it.
    EXPECT_FALSE(policy.Remember("https://a.example", true, &error));
    EXPECT_EQ(error, "cannot use " + dir + ": writable by others");
    Write(m_user, "allow https://a.example\n");
    // Forget refuses as well, and the hand-written list stays exactly as it was.
    EXPECT_FALSE(policy.Forget("https://a.example", &error));
    EXPECT_EQ(error, "cannot use " + dir + ": writable by others");
    EXPECT_EQ(Read(m_user), "allow https://a.example\n");

    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // Once others may only read the directory, writing goes ahead.
    EXPECT_TRUE(policy.Remember("https://b.example", true, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a directory others may read keeps its mode";

    ASSERT_EQ(::symlink(dir.c_str(), (m_dir + "/link").c_str()), 0);
    // Built with only two paths. The user list is reached through a symlink to the real directory.
    OriginPolicy throughLink(m_system, m_dir + "/link/origins.conf");
    EXPECT_TRUE(throughLink.Forget("https://a.example", &error)) << error;
    // The link was followed: the real file lost its a.example line and kept b.example.
    EXPECT_EQ(Read(m_user), "allow https://b.example\n");
}

TEST_F(OriginListTest, ConcurrentWritersLoseNoAnswer) {
    // Two policy objects (as the tray and inkwise-cli) writing at once: every answer stays.
    constexpr int kEach = 40;
    // Each thread builds its own policy object on the same two paths, so the two compete only
    // through the file.
    auto writer = [this](const char* prefix) {
        OriginPolicy policy(m_system, m_user, m_owner);
        for (int i = 0; i < kEach; ++i) {
            // Names are a0 to a39 and b0 to b39, all distinct, so every successful Remember adds
            // one line.
            EXPECT_TRUE(policy.Remember(std::string("https://") + prefix + std::to_string(i) + ".example", true));
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    // 2 × 40 = 80 entries. A rewrite based on a stale read would overwrite the other thread's line
    // and leave fewer.
    EXPECT_EQ(OriginPolicy(m_system, m_user, m_owner).List().size(), 2u * kEach);
}

TEST(OriginPolicyPathsTest, UserListFollowsXdgConfigHome) {
    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    // An absolute XDG_CONFIG_HOME is used directly, with inkwise/origins.conf appended.
    EXPECT_EQ(OriginPolicy::DefaultUserListPath(), "/x/conf/inkwise/origins.conf");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    // The relative value is ignored, and the path falls back to HOME plus /.config.
    EXPECT_EQ(OriginPolicy::DefaultUserListPath(), "/home/someone/.config/inkwise/origins.conf");
    // The system path is fixed and depends on neither variable.
    EXPECT_EQ(OriginPolicy::DefaultSystemListPath(), "/etc/inkwise/origins.conf");
}

}  // namespace
}  // namespace inkwise
