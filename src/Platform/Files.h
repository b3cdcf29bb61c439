#pragma once
// File system access. Every failure is raised as an error kind of Errors.h:
// FileNotFoundException, UnauthorizedAccessException or IOException carrying
// the Win32 code (IsHeldLockCode tells a held lock).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Ownership.h"

namespace halvern::platform {

// Append opens (or creates) the file for appending only: every write lands
// at the end of the file as it is then.
enum class FileMode { CreateNew, Create, Open, OpenOrCreate, Truncate, Append };
enum class FileAccess { Read, Write, ReadWrite };
// Share flags may be combined with |.
enum class FileShare : unsigned { None = 0, Read = 1, Write = 2, ReadWrite = 3, Delete = 4 };
constexpr FileShare operator|(FileShare a, FileShare b) {
    return static_cast<FileShare>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
enum class FileOptions : unsigned { None = 0, WriteThrough = 1, SequentialScan = 2, DeleteOnClose = 4 };
constexpr FileOptions operator|(FileOptions a, FileOptions b) {
    return static_cast<FileOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// An open file handle, closed by the destructor.
class File {
public:
    File() = default;
    static File Open(const std::string& path, FileMode mode, FileAccess access, FileShare share,
                     FileOptions options = FileOptions::None);
    File(File&& other) noexcept = default;
    File& operator=(File&& other) noexcept = default;

    bool IsOpen() const noexcept;
    // Reads up to size bytes; 0 at the end of the file.
    size_t Read(void* buffer, size_t size);
    // Writes every byte or fails.
    void Write(const void* data, size_t size);
    // Flushes the platform's buffers to disk (FlushFileBuffers).
    void Flush();
    int64_t Length() const;
    void SetLength(int64_t length);
    int64_t Position() const;
    void Seek(int64_t position);
    void Close() noexcept;
    void* NativeHandle() const noexcept { return handle_.Get(); }
    const std::string& Path() const noexcept { return path_; }

private:
    KernelHandle handle_;
    std::string path_;
};

// Attributes of a file or directory, or none when nothing is there.
std::optional<uint32_t> TryGetAttributes(const std::string& path);
// Attributes; raises the platform error when they cannot be read.
uint32_t GetAttributes(const std::string& path);
constexpr uint32_t kReparsePointAttribute = 0x400;
constexpr uint32_t kDirectoryAttribute = 0x10;
bool IsReparsePoint(uint32_t attributes) noexcept;

bool FileExists(const std::string& path) noexcept;       // a file, not a directory
bool DirectoryExists(const std::string& path) noexcept;  // a directory

// Creates a directory and its missing parents.
void CreateDirectories(const std::string& path);
// Moves a file, replacing an existing target. Across volumes the file is
// copied to a temporary file beside the target first, so that the target is
// either the old file or the whole new one.
void MoveFileReplace(const std::string& from, const std::string& to);
// Copies a file, replacing an existing target.
void CopyFileReplace(const std::string& from, const std::string& to);
// Deletes a file; a missing file is not an error.
void DeleteFileIfExists(const std::string& path);
void DeleteDirectory(const std::string& path, bool recursive);

std::string ReadAllBytes(const std::string& path, FileShare share = FileShare::Read);
// Creates or truncates, then writes.
void WriteAllBytes(const std::string& path, std::string_view bytes);
// Appends the bytes in one write at the end of the file (creating it), sharing
// reading and writing with other openers: two processes that append at once
// each keep their bytes whole.
void AppendAllBytes(const std::string& path, std::string_view bytes);

struct DirectoryEntry {
    std::string name;      // bare name
    std::string fullPath;  // directory + "\" + name
    uint32_t attributes = 0;
    int64_t size = 0;
    bool IsDirectory() const noexcept { return (attributes & kDirectoryAttribute) != 0; }
};
// Entries of one directory, without "." and "..".
std::vector<DirectoryEntry> ListDirectory(const std::string& directory);

}  // namespace halvern::platform
