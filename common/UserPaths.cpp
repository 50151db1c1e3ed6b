// UserPaths: the per-user state and run-time directories.
#include "UserPaths.h"

#include "SafeFs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

std::string AbsoluteEnv(const char* name) {
    // Only absolute values count; an unset, empty or relative variable gives "", which makes the
    // callers fall back.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeDir() {
    // HOME wins over the password database when it is absolute.
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // Looks up the effective uid with a 16384-byte buffer; a failed lookup, a missing entry or a
    // relative pw_dir leaves home empty.
    if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        home = found->pw_dir;
    return home;
}

std::string StripSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string UserPaths::StateBase() {
    const std::string state = AbsoluteEnv("XDG_STATE_HOME");
    if (!state.empty()) return StripSlashes(state);
    const std::string home = HomeDir();
    return home.empty() ? std::string() : StripSlashes(home) + "/.local/state";
}

std::string UserPaths::RuntimeBase() {
    std::string runtime = StripSlashes(AbsoluteEnv("XDG_RUNTIME_DIR"));
    struct stat st;
    // stat follows links; any group or other permission bit refuses the directory, so 0711 gives
    // "" while 0700 passes.
    if (runtime.empty() || stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return runtime;
}

std::string UserPaths::StateDir() {
    const std::string base = StateBase();
    return base.empty() ? std::string() : base + "/" + kAppDir;
}

std::string UserPaths::ServiceLogDir() {
    const std::string state = StateDir();
    return state.empty() ? std::string() : state + "/" + kServiceDir;
}

std::string UserPaths::LibraryDir() {
    const std::string state = StateDir();
    return state.empty() ? std::string() : state + "/" + kLibraryDir;
}

std::string UserPaths::RuntimeDir() {
    const std::string runtime = RuntimeBase();
    // Without a private run-time directory, run-time files share the state directory.
    return runtime.empty() ? StateDir() : runtime + "/" + kAppDir;
}

std::string UserPaths::ServiceLockPath() {
    const std::string dir = RuntimeDir();
    char link[128] = {};
    // readlink does not add a terminating zero, so only n bytes are used; the buffer leaves room
    // for one.
    const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);  // "pid:[4026531836]"
    std::string ns = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
    const size_t open = ns.find('['), close = ns.find(']');
    // The number between the brackets is kept; when readlink fails or the text has no brackets,
    // "0" is used, which gives "service-0.lock".
    ns = open != std::string::npos && close != std::string::npos ? ns.substr(open + 1, close - open - 1) : "0";
    return dir.empty() ? std::string() : dir + "/service-" + ns + ".lock";
}

int UserPaths::Make(const std::string& dir, std::string* why) {
    // The base is the user's own choice (followed as it is); from "inkwise" down every directory
    // must be trusted.
    std::string base;
    // The first base whose "/inkwise" equals dir or is a prefix of it up to a slash is chosen; an
    // empty base is skipped.
    for (const std::string& candidate : {RuntimeBase(), StateBase()}) {
        const std::string app = candidate + "/" + kAppDir;
        if (!candidate.empty() && (dir == app || dir.rfind(app + "/", 0) == 0)) {
            base = candidate;
            break;
        }
    }
    if (dir.empty() || base.empty()) {
        *why = "no directory for this user's files (neither XDG_STATE_HOME nor HOME is set)";
        return -1;
    }
    std::vector<std::string> below;
    // The + 1 drops the slash after base; "inkwise/library" yields the names "inkwise" and
    // "library", and empty pieces from "//" are skipped.
    const std::string rest = dir.substr(base.size() + 1);
    for (size_t pos = 0; pos < rest.size();) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        if (slash > pos) below.push_back(rest.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return SafeFs::MakeTrustedDir(base, below, why);
}
