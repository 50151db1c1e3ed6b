// OriginPolicy: which web origins may use the signature pad (the allow-lists and remembered answers).
//
// No Qt and no logging here: the service and inkwise-cli both link this module (target
// inkwise_origin_policy). Failures and skipped lines come back as texts through the optional
// `error`/`problems` arguments; the caller logs or prints them once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkwise {

// An origin in its compared form: "scheme://host[:port]", scheme and host in lower case, the
// scheme's default port (80 for http and ws, 443 for https and wss) dropped, no path and no
// trailing slash. "null" stays "null"; "file://" origins ("file://", "file:///") normalise to
// "file://". nullopt for anything that is not an origin (a path, a query, user info, a bad port,
// an empty host, a '*', white space or control characters) or whose host is no real host.
// This is the parser of what a browser sends, whose hosts are:
//   - names in their ASCII form (browsers send internationalised names as "xn--" labels): labels
//     of letters, digits and hyphens, no hyphen first or last, 1 to 63 characters each, at most
//     253 in all (no '_', no byte from 0x80 up);
//   - IPv4 addresses in dotted-quad form, each part 0 to 255 in decimal ("127.1", "0x7f.0.0.1",
//     "010.0.0.1" and "999.999.999.999" are not hosts, nor is any name whose last label is a
//     number); not 0.0.0.0;
//   - IPv6 addresses in brackets, written as browsers write them ("[0:0::1]" becomes "[::1]",
//     "[::ffff:127.0.0.1]" becomes "[::ffff:7f00:1]"); no zone, not "[::]".
// List entries go through NormaliseListOrigin.
std::optional<std::string> NormaliseOrigin(std::string_view origin);

// An origin as above, or a subdomain pattern "scheme://*.domain[:port]" (every host below domain,
// not domain itself), normalised the same way. nullopt when it is neither.
std::optional<std::string> NormaliseOriginPattern(std::string_view pattern);

// An entry that may stand in a list: a real web origin, "http" or "https" with a valid host and
// port, an internationalised host name turned into the ASCII form browsers send
// ("https://Bücher.example" -> "https://xn--bcher-kva.example"); or a subdomain pattern
// "https://*.domain[:port]" whose domain is registrable or below one (not a public suffix such as
// "com", "co.uk" or "github.io", nor an IP address). "null", "file://", other schemes and
// anything that is not an origin give nullopt with the reason, for a person, in why.
std::optional<std::string> NormaliseListOrigin(std::string_view text, std::string* why);

// Whether a normalised origin is one a list can name (http or https); "null", "file://" and
// other schemes are not.
bool IsWebOrigin(const std::string& origin);

// Whether two normalised list entries can match one same origin (equal, one covers the other,
// or two subdomain patterns one of which lies below the other).
bool PatternsOverlap(const std::string& a, const std::string& b);

// Whether a normalised pattern covers a normalised origin: equal, or a subdomain pattern whose
// scheme and port are the origin's and whose ".domain" ends the origin's host after at least one
// more label ("https://*.example.com" covers "https://a.example.com", not "https://example.com"
// nor "https://evilexample.com").
bool OriginMatches(const std::string& pattern, const std::string& origin);

// Whether a "deny" of a normalised pattern refuses a normalised origin: as OriginMatches, and a
// subdomain pattern also refuses its domain itself ("deny https://*.bad.example" refuses
// https://bad.example and every site below it; "allow https://*.shop.example" lets in only the
// sites below shop.example).
bool DenyMatches(const std::string& pattern, const std::string& origin);

enum class OriginVerdict {
    kAllowed,  // the service's own pages, or listed "allow" (system or user list)
    kDenied,   // listed "deny" (a deny in any list wins over an allow), not a web origin at all,
               // or on no list while the administrator lets only the listed sites in
    kUnknown,  // on no list: the user may be asked
};

// One line of a list file.
struct OriginEntry {
    std::string pattern;  // normalised origin, or "scheme://*.domain[:port]" for subdomains
    bool allow = true;
    bool system = false;  // from a system list (read-only for a user)
    std::string file;     // the list file it comes from
    int line = 0;         // and its line there (from 1)
};

// The system lists' setting "administrator-only yes": only the sites the system lists allow may
// use the pad; no user is asked and the users' lists are not read.
struct SystemSettings {
    bool administratorOnly = false;
    std::string file;  // where "administrator-only yes" stands (empty when it is off)
    int line = 0;
};

// The list files, all in the same format: one entry a line, "allow ORIGIN" or "deny ORIGIN";
// blank lines and everything from a '#' to the end of its line are ignored; an unreadable line
// (another word, a second origin, something that is not a web origin) is skipped and reported
// through `problems` as "PATH:LINE: why". ORIGIN is an exact origin, or "https://*.example.com"
// for every subdomain of example.com (not example.com itself). A missing file is an empty list.
//   system lists: /etc/inkwise/origins.conf (shipped by the package, never rewritten), then every
//                 /etc/inkwise/origins.d/*.conf in name order (administrators, configuration
//                 management, "inkwise-cli origins --system"); they may also hold the setting
//                 "administrator-only yes|no" (a "yes" in any of them wins; yes/no are also
//                 written true/false, on/off or 1/0, in any case; any other value counts as yes
//                 and is reported)
//   user list:    $XDG_CONFIG_HOME/inkwise/origins.conf, ~/.config/inkwise/origins.conf without it
// The drop-in folder is "origins.d" beside the main system list. An empty system path stands for
// no system lists (the CLI's --system writes its drop-in as the policy's one writable list).
//
// Which files are read (as sudo reads sudoers.d): a system list only when it is a regular file
// (a link is followed, and what it leads to must pass) owned by root (the policy's system list
// owner) that neither its group nor others may write; the user list only when it is a regular
// file of this user or root that others may not write. Either is at most kMaxListBytes long.
// Files are opened without blocking (a FIFO or a device is refused, never waited on). A file that
// is not read is skipped and reported through `problems` as "PATH: why" (no line number).
//
// Check() reads the files again only when one of them changed (its inode, owner, mode, size or
// times; a file added to or removed from the drop-in folder), so a change applies to the next
// connection without a restart, and its problems are reported once per change. List(),
// SystemEntries() and Settings() read the files at every call. Thread-safe: every member may be
// called from any thread; writers in several threads or processes (the tray and inkwise-cli) are
// serialised by an flock on the list's directory, and readers see either the old or the new file,
// never a half-written one.
class OriginPolicy {
public:
    // The default paths above.
    OriginPolicy();
    // Other paths (tests, the CLI's --system); systemListOwner: the uid whose system lists are
    // read (root; tests that cannot be root name their own).
    OriginPolicy(std::string systemListPath, std::string userListPath, uid_t systemListOwner = 0);

    // The longest list file that is read.
    static constexpr long kMaxListBytes = 1L << 20;

    static std::string DefaultSystemListPath();
    static std::string DefaultUserListPath();

    // The verdict for an origin (normalised here again; anything that is not an origin is
    // kDenied). port is the service's own port, whose pages ("http://127.0.0.1:PORT",
    // "http://localhost:PORT") are always allowed. "null" and "file://" on no list are kDenied,
    // not kUnknown: every local file and sandboxed frame shares them, so nobody could answer for
    // one. Skipped lines and files are appended to problems when the lists were read again and
    // what they report changed (so a caller that logs them logs each once).
    OriginVerdict Check(const std::string& origin, int port, std::vector<std::string>* problems = nullptr) const;

    // Every entry that counts: the system lists' in file order, then the user list's (unless
    // the administrator lets only the listed sites in). Skipped lines are appended to problems
    // (also a list file that exists but cannot be read).
    std::vector<OriginEntry> List(std::vector<std::string>* problems = nullptr) const;
    // The system lists' entries only, and their setting.
    std::vector<OriginEntry> SystemEntries(SystemSettings* settings = nullptr,
                                           std::vector<std::string>* problems = nullptr) const;
    // The system lists' setting.
    SystemSettings Settings(std::vector<std::string>* problems = nullptr) const;
    // The system list files in the order they are read: the main list, then the drop-ins.
    std::vector<std::string> SystemListPaths() const;
    // The drop-in folder ("origins.d" beside the main system list); empty without one.
    std::string DropInDir() const;

    // Writes "allow"/"deny" for origin (a web origin or a subdomain pattern, NormaliseListOrigin)
    // into the user list,
    // replacing an earlier answer for it and keeping every other line (comments included) as it
    // was. Creates the file (0644) and its directory (0700) when needed; an existing file keeps
    // its mode. The file is replaced atomically (a temporary file in the same directory, fsync,
    // rename). False, with the reason in error, when the origin is not valid or the file cannot
    // be written.
    bool Remember(const std::string& origin, bool allow, std::string* error = nullptr);
    // Removes origin from the user list (atomically, as above). True when it was there; false
    // when it was not (error stays empty) or on a failure (the reason in error).
    // Any entry a list may hold, even one that is no longer accepted ("null"), can be forgotten.
    bool Forget(const std::string& origin, std::string* error = nullptr);
    // Writes "administrator-only yes|no" into the writable list, replacing an earlier such line
    // (as above). It counts only in a system list: the CLI writes it into its drop-in.
    bool SetAdministratorOnly(bool on, std::string* error = nullptr);

    const std::string& SystemListPath() const { return m_systemListPath; }
    const std::string& UserListPath() const { return m_userListPath; }

private:
    // Rewrites the writable list: drops the lines drop() picks, appends line (atomically).
    bool Rewrite(const std::string& newLine, bool (*drop)(const std::string& line, const std::string& key),
                 const std::string& key, std::string* error);

    struct Cache;

    // Set once by the constructor, read-only afterwards (hence no lock).
    std::string m_systemListPath;
    std::string m_userListPath;
    uid_t m_systemListOwner = 0;
    // What Check() read last, shared by the copies of this policy (same paths); guarded by its own
    // mutex. Never null.
    std::shared_ptr<Cache> m_cache;
};

}  // namespace inkwise
