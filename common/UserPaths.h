// UserPaths: where this user's private files of both deliverables live.
#pragma once

#include <string>

// Per-user directories (the XDG base directory rules):
//   state    ${XDG_STATE_HOME:-$HOME/.local/state}/inkwise/        (0700)
//     service/   the service's log (yyyymmdd.log)
//     library/   the device library's log, its scratch and, when /tmp/HidData is not safe for
//                this user, the files received from the pad (library/tempFiles/<type>/)
//   run-time $XDG_RUNTIME_DIR/inkwise/  (locks, the running service's record); the state
//            directory when XDG_RUNTIME_DIR is unset or not this user's private directory.
// Each *Dir() only names the path; Make() creates it and opens it trusted (SafeFs).
class UserPaths {
public:
    static constexpr const char* kAppDir = "inkwise";
    static constexpr const char* kServiceDir = "service";
    static constexpr const char* kLibraryDir = "library";

    // $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state (HOME from the
    // password database when unset); "" when neither can be found.
    static std::string StateBase();
    // $XDG_RUNTIME_DIR when it is an absolute path to a directory this user owns with mode 0700,
    // else "".
    static std::string RuntimeBase();

    static std::string StateDir();  // StateBase() + "/inkwise"
    static std::string ServiceLogDir();
    static std::string LibraryDir();
    static std::string RuntimeDir();  // RuntimeBase() + "/inkwise", else StateDir()

    // The running service's lock and record: RuntimeDir() + "/service-<PID namespace inode>.lock"
    // ("" when no directory is known). One per user and PID namespace.
    static std::string ServiceLockPath();

    // Creates (0700, parents too) and opens dir, which must be one of the directories above;
    // each directory from "inkwise" down must be trusted (SafeFs). Descriptor or -1 with *why.
    static int Make(const std::string& dir, std::string* why);
};
