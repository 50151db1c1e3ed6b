// AtomicFile: replacing a configuration file so that a reader sees the old or the new content,
// never a part of it (the origin lists, the browsers' managed-policy files).
#pragma once

#include <string>

namespace inkwise {

// Replaces path's content atomically: a temporary file in the same directory, written, fsynced
// and renamed over path, then the directory fsynced. The new file gets newFileMode, or the mode of
// the file it replaces. The directory must exist. False, with the failed call and path in error;
// the temporary file is removed then. Touches no other file of the directory.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, unsigned newFileMode,
                           std::string* error);

}  // namespace inkwise
