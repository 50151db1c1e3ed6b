// Records and callback types shared by the presentation layer, the application layer and the
// file transfer: the received-file notice kinds, the record of a file being received, and the
// progress callback of an outgoing file.
#pragma once

#include "Owners.h"
#include "baselib.h"  // KDSendFileCallback

#include <cstdint>
#include <cstdio>
#include <string>

// Kind of a received-file notice.
enum KDFILEDATATYPE {
    FILEDATA_RECEIVING = 0,  // a report was stored; the count is the bytes present (start offset included)
    FILEDATA_END = 1,        // the file is complete; its MD5 check follows
    FILEDATA_FAILED = 2,     // missing file, MD5 mismatch, or the pad lost during reception
    FILEDATA_SUCCESS = 3,    // received and its MD5 matched
};

// Record of a file being received. Owns pFile.
struct KDHIDFile {
    std::string file_name;     // announced file name
    std::string file_type;     // announced type; also the name of its storage subdirectory
    int64_t filesize = 0;      // announced total size
    std::string md5;           // announced digest
    int isDir = 0;             // announced directory flag
    std::string file_dir;      // "/tmp/HidData/tempFiles/" + file_type, or the user's own (LibraryDirs)
    int64_t start_offset = 0;  // file offset at which this reception starts
    FilePtr pFile;             // the stored file opened for appending, null when not open

    KDHIDFile() = default;
    // A copy describes the same file without owning its handle (for notices made outside the
    // reception lock).
    KDHIDFile(const KDHIDFile& other)
        : file_name(other.file_name),
          file_type(other.file_type),
          filesize(other.filesize),
          md5(other.md5),
          isDir(other.isDir),
          file_dir(other.file_dir),
          start_offset(other.start_offset) {}
    KDHIDFile& operator=(const KDHIDFile&) = delete;
};
