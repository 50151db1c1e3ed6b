// FixedPaths: the port and the machine-wide paths every part of the product agrees on. Pages,
// the launch script, the package's scripts and the documentation spell the same values; a
// change here is a change of what they are told.
#pragma once

struct FixedPaths {
    // The service's WebSocket server, on 127.0.0.1 only.
    static constexpr int kServicePort = 12351;

    // Shared by every user of the machine, below kSharedParent:
    static constexpr const char* kSharedParent = "/tmp";
    // The device library's data directory (used only while it is safe for this user: LibraryDirs)
    // and the files received from the pad below it.
    static constexpr const char* kSharedDataName = "HidData";
    static constexpr const char* kSharedDataDir = "/tmp/HidData";
    static constexpr const char* kReceivedFilesDir = "/tmp/HidData/tempFiles";
    // The command-id counter every process of the library shares (mode 0666, flock'ed).
    static constexpr const char* kCmdIdFile = "/tmp/HidGlobal.init";
    // Directories of earlier versions; nothing uses them now (inkwise-cli doctor reports them).
    static constexpr const char* kOldDirs[] = {"/tmp/KD", "/tmp/KDInkwise"};
};
