// LibraryDirs: where the device library keeps its data, received files and log.
#pragma once

#include "FixedPaths.h"

#include <string>
#include <vector>

// The documented data directory "/tmp/HidData" (received files in tempFiles/<type>/, scratch in
// tmp/) is used only while it is safe for this user: this user owns it and nobody else may write
// to it (SafeFs). The library creates it with mode 0700. When another user owns it, or may write
// to it, or something else stands at its path, the library uses this user's private directory
// (UserPaths::LibraryDir()) instead and says so in its log.
//
// Threads: any; nothing is cached, every call looks at the file system again.
class LibraryDirs {
public:
    static constexpr const char* kSharedRoot = FixedPaths::kSharedDataDir;
    static constexpr const char* kReceivedDir = "tempFiles";
    static constexpr const char* kScratchDir = "tmp";

    // "/tmp/HidData" when it is safe (create: made when missing), else this user's library
    // directory (made when create). *why says why the shared directory was not taken ("" when it
    // was).
    static std::string DataRoot(bool create, std::string* why);
    // Creates and opens <data root>/<below...> (each one path component, e.g. {"tempFiles",
    // type}), trying the shared directory first. Its path in *dir; the descriptor, or -1 when not
    // even the private directory can be used. *why as above, also when the private one failed.
    static int MakeDataDir(const std::vector<std::string>& below, std::string* dir, std::string* why);
};
