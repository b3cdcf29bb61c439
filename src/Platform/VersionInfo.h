#pragma once
// The parts of an executable's version resource that the updater reads.

#include <string>

namespace halvern::platform {

struct FileVersionInfo {
    std::string Comments;         // "Comments" string value, "" when absent
    std::string FileDescription;  // "FileDescription" string value, "" when absent
    int FileMajorPart = 0;        // upper 16 bits of the fixed file version's high half
};

// Reads the version resource of a file again on every call. A file without
// one (or not an executable at all) gives empty texts and major version 0.
// FileNotFoundException, whose message is the full path, when no file exists.
FileVersionInfo ReadFileVersionInfo(const std::string& path);

}  // namespace halvern::platform
