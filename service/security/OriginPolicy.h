// OriginPolicy: which web origins may use the signature pad (the allow-lists and remembered answers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkwise {

// An origin in its compared form: "scheme://host[:port]", scheme and host in lower case, the
// scheme's default port (80 for http, 443 for https) dropped, no path and no trailing slash.
// "null" stays "null"; "file://" origins normalise to "file://". nullopt for anything that is not
// an origin (a path, user info, a bad port, an empty host for http/https, control characters).
std::optional<std::string> NormaliseOrigin(std::string_view origin);

enum class OriginVerdict {
    kAllowed,  // the service's own pages, or listed "allow" (system or user list)
    kDenied,   // listed "deny" (a deny in either list wins over an allow)
    kUnknown,  // on no list: the user may be asked
};

// One line of a list file.
struct OriginEntry {
    std::string pattern;  // normalised origin, or "scheme://*.domain[:port]" for subdomains
    bool allow = true;
    bool system = false;  // from the system-wide list (read-only for a user)
};

// The two list files, both in the same format: one entry a line, "allow ORIGIN" or "deny ORIGIN";
// blank lines and lines starting with '#' are ignored; an unreadable line is skipped with a log
// entry. ORIGIN is an exact origin, or "https://*.example.com" for every subdomain of example.com
// (not example.com itself).
//   system list: /etc/inkwise/origins.conf (an administrator or the package writes it)
//   user list:   $XDG_CONFIG_HOME/inkwise/origins.conf, ~/.config/inkwise/origins.conf without it
//
// The files are read again by every call that looks at them, so a change applies to the next
// connection without a restart. Thread-safe: every member may be called from any thread.
class OriginPolicy {
public:
    // The default paths above.
    OriginPolicy();
    // Other paths (tests, the CLI's --system).
    OriginPolicy(std::string systemListPath, std::string userListPath);

    static std::string DefaultSystemListPath();
    static std::string DefaultUserListPath();

    // The verdict for a normalised origin. port is the service's own port, whose pages
    // ("http://127.0.0.1:PORT", "http://localhost:PORT") are always allowed.
    OriginVerdict Check(const std::string& origin, int port) const;

    // Every entry of both lists, system first, in file order.
    std::vector<OriginEntry> List() const;

    // Writes "allow"/"deny" for origin into the user list (replacing an earlier answer for it),
    // creating the file and its directory (0700) when needed. The file is replaced atomically.
    // False (with a log entry) when the origin is not valid or the file cannot be written.
    bool Remember(const std::string& origin, bool allow);
    // Removes origin from the user list. True when it was there.
    bool Forget(const std::string& origin);

    const std::string& SystemListPath() const { return m_systemListPath; }
    const std::string& UserListPath() const { return m_userListPath; }

private:
    std::string m_systemListPath;
    std::string m_userListPath;
};

}  // namespace inkwise
