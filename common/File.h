// File-system helpers shared by both deliverables (toolkit::File and toolkit::get_file_path).
#pragma once

#include <string>

namespace toolkit {

class File {
public:
    // Directory of the running executable with a trailing "/", or "" when unknown.
    static std::string GetModulePath();
    // Creates every prefix of path that ends with "/" (the last component only when path ends
    // with "/"), each with permission bits 0777 whatever the umask. mode is ignored.
    // Returns 1 on success, 0 at the first prefix that cannot be created (errno as mkdir left it;
    // nothing is printed: the caller logs).
    static int create_path(const char* path, unsigned int mode);
    // -1 no such path; 1 a directory (also a socket or block device); 0 anything else.
    static int isFileExit(const char* path);
    static bool is_dir(const char* path);
    static bool is_file(const char* path);
    static bool is_special_dir(const char* name);
    // Modification time in seconds since the epoch, -1 on failure.
    static long getFileLastModify(const char* path);
    // Removes a file or a directory tree. 0 on success, -1 on failure.
    static int delete_file(const char* path);
    // Removes regular files older than seconds below path (depth first) and every directory that
    // is empty afterwards, path itself included. Symbolic links are never followed into
    // directories: a link is judged by the file it names and only the link itself is removed.
    static void delete_timeout_file(const char* path, long seconds);
    static std::string GetFileNameFromPath(std::string path);
    // MD5 of the file as 32 lowercase hex characters; "" when it does not exist or cannot be read.
    static std::string FileDigest(const std::string& path);
};

// Writes dir, a "/" unless dir ends with one, and name into out; returns out.
// REQUIRES: out holds strlen(dir) + strlen(name) + 2 bytes.
char* get_file_path(const char* dir, const char* name, char* out);

}  // namespace toolkit
