// OriginPolicy: which web origins may use the signature pad (the allow-lists and remembered answers).
//
// No Qt and no logging here: the service and inkwise-cli both link this module (target
// inkwise_origin_policy). Failures and skipped lines come back as texts through the optional
// `error`/`problems` arguments; the caller logs or prints them once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkwise {

// An origin in its compared form: "scheme://host[:port]", scheme and host in lower case, the
// scheme's default port (80 for http and ws, 443 for https and wss) dropped, no path and no
// trailing slash. "null" stays "null"; "file://" origins ("file://", "file:///") normalise to
// "file://". nullopt for anything that is not an origin (a path, a query, user info, a bad port,
// an empty host, a '*', white space or control characters).
// Host names are compared as given: browsers send internationalised names in their ASCII form
// ("xn--bcher-kva.example"), so lists must use that form too; "bücher.example" is kept as it is
// (only ASCII letters are lowered) and never matches what a browser sends.
std::optional<std::string> NormaliseOrigin(std::string_view origin);

// An origin as above, or a subdomain pattern "scheme://*.domain[:port]" (every host below domain,
// not domain itself), normalised the same way. nullopt when it is neither.
std::optional<std::string> NormaliseOriginPattern(std::string_view pattern);

// Whether a normalised pattern covers a normalised origin: equal, or a subdomain pattern whose
// scheme and port are the origin's and whose ".domain" ends the origin's host after at least one
// more label ("https://*.example.com" covers "https://a.example.com", not "https://example.com"
// nor "https://evilexample.com").
bool OriginMatches(const std::string& pattern, const std::string& origin);

enum class OriginVerdict {
    kAllowed,  // the service's own pages, or listed "allow" (system or user list)
    kDenied,   // listed "deny" (a deny in either list wins over an allow), or not an origin at all
    kUnknown,  // on no list: the user may be asked
};

// One line of a list file.
struct OriginEntry {
    std::string pattern;  // normalised origin, or "scheme://*.domain[:port]" for subdomains
    bool allow = true;
    bool system = false;  // from the system-wide list (read-only for a user)
};

// The two list files, both in the same format: one entry a line, "allow ORIGIN" or "deny ORIGIN";
// blank lines and everything from a '#' to the end of its line are ignored; an unreadable line
// (another word, a second origin, something that is not an origin) is skipped and reported through
// `problems` as "PATH:LINE: why". ORIGIN is an exact origin, or "https://*.example.com" for every
// subdomain of example.com (not example.com itself). A missing file is an empty list.
//   system list: /etc/inkwise/origins.conf (an administrator or the package writes it)
//   user list:   $XDG_CONFIG_HOME/inkwise/origins.conf, ~/.config/inkwise/origins.conf without it
// An empty path stands for no list (the CLI's --system works on the system file as the only list).
//
// The files are read again by every call that looks at them, so a change applies to the next
// connection without a restart. Thread-safe: every member may be called from any thread; writers
// in several threads or processes (the tray and inkwise-cli) are serialised by an flock on the
// list's directory, and readers see either the old or the new file, never a half-written one.
class OriginPolicy {
public:
    // The default paths above.
    OriginPolicy();
    // Other paths (tests, the CLI's --system).
    OriginPolicy(std::string systemListPath, std::string userListPath);

    static std::string DefaultSystemListPath();
    static std::string DefaultUserListPath();

    // The verdict for an origin (normalised here again; anything that is not an origin is
    // kDenied). port is the service's own port, whose pages ("http://127.0.0.1:PORT",
    // "http://localhost:PORT") are always allowed. Skipped lines are appended to problems.
    OriginVerdict Check(const std::string& origin, int port,
                        std::vector<std::string>* problems = nullptr) const;

    // Every entry of both lists, system first, in file order. Skipped lines are appended to
    // problems (also a list file that exists but cannot be read).
    std::vector<OriginEntry> List(std::vector<std::string>* problems = nullptr) const;

    // Writes "allow"/"deny" for origin (an origin or a subdomain pattern) into the user list,
    // replacing an earlier answer for it and keeping every other line (comments included) as it
    // was. Creates the file (0644) and its directory (0700) when needed; an existing file keeps
    // its mode. The file is replaced atomically (a temporary file in the same directory, fsync,
    // rename). False, with the reason in error, when the origin is not valid or the file cannot
    // be written.
    bool Remember(const std::string& origin, bool allow, std::string* error = nullptr);
    // Removes origin from the user list (atomically, as above). True when it was there; false
    // when it was not (error stays empty) or on a failure (the reason in error).
    bool Forget(const std::string& origin, std::string* error = nullptr);

    const std::string& SystemListPath() const { return m_systemListPath; }
    const std::string& UserListPath() const { return m_userListPath; }

private:
    // Set once by the constructor, read-only afterwards (hence no lock).
    std::string m_systemListPath;
    std::string m_userListPath;
};

}  // namespace inkwise
