#include "Platform/Files.h"

#include <windows.h>

#include <limits>

#include "Platform/Errors.h"
#include "Platform/Ownership.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// Longer paths need the "\\?\" form: without it the Win32 calls stop at
// MAX_PATH (directories at MAX_PATH - 12).
constexpr size_t kLongPathThreshold = MAX_PATH - 12;

std::wstring ToNative(const std::string& fullPath) {
    std::wstring wide = ToWide(fullPath);
    if (wide.size() < kLongPathThreshold || !IsPathFullyQualified(fullPath)) return wide;
    if (wide.size() >= 4 && (wide[0] == L'\\' || wide[0] == L'/') && (wide[1] == L'\\' || wide[1] == L'/') &&
        (wide[2] == L'?' || wide[2] == L'.') && (wide[3] == L'\\' || wide[3] == L'/')) {
        return wide;  // already a device path
    }
    if (wide.size() >= 2 && wide[0] == L'\\' && wide[1] == L'\\') return L"\\\\?\\UNC\\" + wide.substr(2);
    return L"\\\\?\\" + wide;
}

// The full path of a caller's path, in the form the Win32 calls take.
std::wstring NativePath(const std::string& path) { return ToNative(GetFullPath(path)); }

// A directory search of FindFirstFileExW; none is INVALID_HANDLE_VALUE.
struct FindHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type handle) noexcept { FindClose(handle); }
};
using FindHandle = UniqueHandle<FindHandleTraits>;

[[noreturn]] void ThrowLast(const std::string& what, const std::string& path) {
    ThrowWin32Error(GetLastError(), what, path);
}

DWORD Disposition(FileMode mode) {
    switch (mode) {
        case FileMode::CreateNew: return CREATE_NEW;
        case FileMode::Create: return CREATE_ALWAYS;
        case FileMode::Open: return OPEN_EXISTING;
        case FileMode::OpenOrCreate: return OPEN_ALWAYS;
        case FileMode::Truncate: return TRUNCATE_EXISTING;
        case FileMode::Append: return OPEN_ALWAYS;
    }
    throw ArgumentException("Unknown file mode.");
}

std::optional<DWORD> ReadAttributes(const std::wstring& native, DWORD& error) {
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
    error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_SEM_TIMEOUT) {
        // Files pending deletion and some system files refuse GetFileAttributesW
        // but are still listed by their folder.
        WIN32_FIND_DATAW data;
        const FindHandle find(
            FindFirstFileExW(native.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
        if (find) return data.dwFileAttributes;
    }
    return std::nullopt;
}

}  // namespace

// ---- File ----

File File::Open(const std::string& path, FileMode mode, FileAccess access, FileShare share, FileOptions options) {
    if (access == FileAccess::Read &&
        (mode == FileMode::CreateNew || mode == FileMode::Create || mode == FileMode::Truncate ||
         mode == FileMode::Append)) {
        throw ArgumentException("The file mode needs write access.");
    }
    if (mode == FileMode::Append && access != FileAccess::Write) {
        throw ArgumentException("Append is only possible with write access.");
    }
    const std::string full = GetFullPath(path);
    DWORD desired = 0;
    if (access == FileAccess::Read || access == FileAccess::ReadWrite) desired |= GENERIC_READ;
    if (access == FileAccess::Write || access == FileAccess::ReadWrite) desired |= GENERIC_WRITE;
    // Append-only access puts every write at the end of the file as it is
    // then, also while other processes append with the same sharing.
    if (mode == FileMode::Append) desired = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const auto shareBits = static_cast<unsigned>(share);
    DWORD shareMode = 0;
    if (shareBits & static_cast<unsigned>(FileShare::Read)) shareMode |= FILE_SHARE_READ;
    if (shareBits & static_cast<unsigned>(FileShare::Write)) shareMode |= FILE_SHARE_WRITE;
    if (shareBits & static_cast<unsigned>(FileShare::Delete)) shareMode |= FILE_SHARE_DELETE;
    const auto optionBits = static_cast<unsigned>(options);
    // No impersonation by a named pipe server behind the path.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
    if (optionBits & static_cast<unsigned>(FileOptions::WriteThrough)) flags |= FILE_FLAG_WRITE_THROUGH;
    if (optionBits & static_cast<unsigned>(FileOptions::SequentialScan)) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (optionBits & static_cast<unsigned>(FileOptions::DeleteOnClose)) flags |= FILE_FLAG_DELETE_ON_CLOSE;

    SECURITY_ATTRIBUTES security{sizeof(security), nullptr, FALSE};
    const std::wstring native = ToNative(full);
    HANDLE handle = CreateFileW(native.c_str(), desired, shareMode, &security, Disposition(mode), flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) ThrowLast("Cannot open the file", full);

    File file;
    file.handle_.Reset(handle);
    file.path_ = full;
    if (mode == FileMode::Append) file.Seek(file.Length());
    return file;
}

bool File::IsOpen() const noexcept { return static_cast<bool>(handle_); }

namespace {
void RequireOpen(const KernelHandle& handle) {
    if (!handle) throw ObjectDisposedException("Cannot access a closed file.");
}
}  // namespace

size_t File::Read(void* buffer, size_t size) {
    RequireOpen(handle_);
    const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    DWORD read = 0;
    if (!ReadFile(handle_.Get(), buffer, chunk, &read, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
        ThrowWin32Error(code, "Cannot read the file", path_);
    }
    return read;
}

void File::Write(const void* data, size_t size) {
    RequireOpen(handle_);
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle_.Get(), bytes, chunk, &written, nullptr)) {
            ThrowLast("Cannot write the file", path_);
        }
        if (written == 0) throw IOException("Cannot write the file '" + path_ + "': nothing was written.");
        bytes += written;
        size -= written;
    }
}

void File::Flush() {
    RequireOpen(handle_);
    if (!FlushFileBuffers(handle_.Get())) ThrowLast("Cannot flush the file", path_);
}

int64_t File::Length() const {
    RequireOpen(handle_);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.Get(), &size)) ThrowLast("Cannot read the length of the file", path_);
    return size.QuadPart;
}

void File::SetLength(int64_t length) {
    RequireOpen(handle_);
    if (length < 0) throw ArgumentException("The length cannot be negative.");
    const int64_t position = Position();
    Seek(length);
    if (!SetEndOfFile(handle_.Get())) {
        const DWORD code = GetLastError();
        Seek(position);
        ThrowWin32Error(code, "Cannot set the length of the file", path_);
    }
    // A position past the new end moves to the end.
    Seek(position < length ? position : length);
}

int64_t File::Position() const {
    RequireOpen(handle_);
    LARGE_INTEGER zero{}, position{};
    if (!SetFilePointerEx(handle_.Get(), zero, &position, FILE_CURRENT)) {
        ThrowLast("Cannot read the position in the file", path_);
    }
    return position.QuadPart;
}

void File::Seek(int64_t position) {
    RequireOpen(handle_);
    if (position < 0) throw ArgumentException("The position cannot be negative.");
    LARGE_INTEGER target{};
    target.QuadPart = position;
    if (!SetFilePointerEx(handle_.Get(), target, nullptr, FILE_BEGIN)) {
        ThrowLast("Cannot seek in the file", path_);
    }
}

void File::Close() noexcept { handle_.Reset(); }

// ---- attributes ----

std::optional<uint32_t> TryGetAttributes(const std::string& path) {
    const std::string full = GetFullPath(path);
    DWORD error = 0;
    if (auto attributes = ReadAttributes(ToNative(full), error)) return *attributes;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    ThrowWin32Error(error, "Cannot read the attributes of", full);
}

uint32_t GetAttributes(const std::string& path) {
    const std::string full = GetFullPath(path);
    DWORD error = 0;
    if (auto attributes = ReadAttributes(ToNative(full), error)) return *attributes;
    ThrowWin32Error(error, "Cannot read the attributes of", full);
}

bool IsReparsePoint(uint32_t attributes) noexcept { return (attributes & kReparsePointAttribute) != 0; }

bool FileExists(const std::string& path) noexcept {
    try {
        // "name\" never names a file.
        if (path.empty() || IsDirectorySeparator(path.back())) return false;
        DWORD error = 0;
        const auto attributes = ReadAttributes(NativePath(path), error);
        return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    } catch (...) {
        return false;
    }
}

bool DirectoryExists(const std::string& path) noexcept {
    try {
        if (path.empty()) return false;
        DWORD error = 0;
        const auto attributes = ReadAttributes(NativePath(path), error);
        return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } catch (...) {
        return false;
    }
}

// ---- directories and files ----

void CreateDirectories(const std::string& path) {
    const std::string full = TrimTrailingSeparators(GetFullPath(path));
    const std::string root = GetPathRoot(full);
    const size_t rootLength = root.size();
    // The root itself cannot be made (a missing drive or share).
    if (!root.empty() && !DirectoryExists(root)) {
        ThrowWin32Error(ERROR_PATH_NOT_FOUND, "Cannot create the directory", full);
    }
    std::vector<std::string> missing;
    std::string current = full;
    while (current.size() > rootLength && !DirectoryExists(current)) {
        missing.push_back(current);
        const auto parent = GetDirectoryName(current);
        if (!parent) break;
        current = *parent;
    }
    if (missing.empty() && !DirectoryExists(full)) {
        ThrowWin32Error(ERROR_PATH_NOT_FOUND, "Cannot create the directory", full);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (CreateDirectoryW(ToNative(*it).c_str(), nullptr)) continue;
        const DWORD code = GetLastError();
        // Made meanwhile by someone else: fine. A file in the way is not.
        if (code == ERROR_ALREADY_EXISTS && DirectoryExists(*it)) continue;
        ThrowWin32Error(code, "Cannot create the directory", *it);
    }
}

namespace {

// A copy over the target would cut it when the copy fails half-way (a full
// disk), so the copy goes to a file of its own beside the target, and only a
// move within the target's volume replaces the target with the whole copy.
void MoveAcrossVolumesReplace(const std::string& fullFrom, const std::string& fullTo) {
    const std::string temp = fullTo + ".tmp-" + NewRandomHex32();
    try {
        if (!CopyFileW(ToNative(fullFrom).c_str(), ToNative(temp).c_str(), TRUE)) {
            ThrowLast("Cannot copy '" + fullFrom + "' to", temp);
        }
        File::Open(temp, FileMode::Open, FileAccess::Write, FileShare::None).Flush();
        if (!MoveFileExW(ToNative(temp).c_str(), ToNative(fullTo).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ThrowLast("Cannot move '" + temp + "' to", fullTo);
        }
    } catch (...) {
        DeleteFileW(ToNative(temp).c_str());
        throw;
    }
    // As with a move that copies: a source that cannot be deleted stays
    // behind, and the target is in place all the same.
    DeleteFileW(ToNative(fullFrom).c_str());
}

}  // namespace

void MoveFileReplace(const std::string& from, const std::string& to) {
    const std::string fullFrom = GetFullPath(from), fullTo = GetFullPath(to);
    if (MoveFileExW(ToNative(fullFrom).c_str(), ToNative(fullTo).c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    const DWORD code = GetLastError();
    if (code != ERROR_NOT_SAME_DEVICE) ThrowWin32Error(code, "Cannot move '" + fullFrom + "' to", fullTo);
    MoveAcrossVolumesReplace(fullFrom, fullTo);
}

void CopyFileReplace(const std::string& from, const std::string& to) {
    const std::string fullFrom = GetFullPath(from), fullTo = GetFullPath(to);
    if (!CopyFileW(ToNative(fullFrom).c_str(), ToNative(fullTo).c_str(), FALSE)) {
        ThrowLast("Cannot copy '" + fullFrom + "' to", fullTo);
    }
}

void DeleteFileIfExists(const std::string& path) {
    const std::string full = GetFullPath(path);
    if (DeleteFileW(ToNative(full).c_str())) return;
    const DWORD code = GetLastError();
    // A missing folder means the file is missing too.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    ThrowWin32Error(code, "Cannot delete the file", full);
}

namespace {

void RemoveLinkOrDirectory(const std::string& full) {
    if (!RemoveDirectoryW(ToNative(full).c_str())) ThrowLast("Cannot delete the directory", full);
}

void DeleteTree(const std::string& full) {
    for (const DirectoryEntry& entry : ListDirectory(full)) {
        if (entry.IsDirectory()) {
            // A link or junction goes itself; what it points at stays.
            if (IsReparsePoint(entry.attributes)) {
                RemoveLinkOrDirectory(entry.fullPath);
            } else {
                DeleteTree(entry.fullPath);
            }
        } else if (!DeleteFileW(ToNative(entry.fullPath).c_str())) {
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND) ThrowWin32Error(code, "Cannot delete the file", entry.fullPath);
        }
    }
    RemoveLinkOrDirectory(full);
}

}  // namespace

void DeleteDirectory(const std::string& path, bool recursive) {
    const std::string full = TrimTrailingSeparators(GetFullPath(path));
    if (!recursive) {
        RemoveLinkOrDirectory(full);
        return;
    }
    const uint32_t attributes = GetAttributes(full);
    if ((attributes & kDirectoryAttribute) == 0) {
        ThrowWin32Error(ERROR_DIRECTORY, "Cannot delete the directory", full);
    }
    // The top itself may be a link: never descend through it.
    if (IsReparsePoint(attributes)) {
        RemoveLinkOrDirectory(full);
        return;
    }
    DeleteTree(full);
}

std::string ReadAllBytes(const std::string& path, FileShare share) {
    File file = File::Open(path, FileMode::Open, FileAccess::Read, share, FileOptions::SequentialScan);
    std::string bytes;
    const int64_t length = file.Length();
    if (length > 0 && static_cast<uint64_t>(length) < std::numeric_limits<size_t>::max()) {
        bytes.reserve(static_cast<size_t>(length));
    }
    char buffer[64 * 1024];
    for (;;) {
        const size_t read = file.Read(buffer, sizeof(buffer));
        if (read == 0) break;
        bytes.append(buffer, read);
    }
    return bytes;
}

void WriteAllBytes(const std::string& path, std::string_view bytes) {
    File file = File::Open(path, FileMode::Create, FileAccess::Write, FileShare::Read);
    file.Write(bytes.data(), bytes.size());
}

void AppendAllBytes(const std::string& path, std::string_view bytes) {
    // One write (File::Write splits only beyond 1 GiB), so that the bytes land together.
    File::Open(path, FileMode::Append, FileAccess::Write, FileShare::ReadWrite).Write(bytes.data(), bytes.size());
}

std::vector<DirectoryEntry> ListDirectory(const std::string& directory) {
    const std::string full = TrimTrailingSeparators(GetFullPath(directory));
    std::string prefix = directory;
    if (!prefix.empty() && !IsDirectorySeparator(prefix.back())) prefix += '\\';
    const std::string pattern = CombinePath(full, "*");

    std::vector<DirectoryEntry> entries;
    WIN32_FIND_DATAW data;
    // Owned at once: the conversions below may fail before the search ends.
    const FindHandle find(FindFirstFileExW(ToNative(pattern).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
        const DWORD code = GetLastError();
        // A drive root without entries answers "not found".
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return entries;
        ThrowWin32Error(code, "Cannot list the directory", full);
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        DirectoryEntry entry;
        entry.name = ToUtf8(name);
        entry.fullPath = prefix + entry.name;
        entry.attributes = data.dwFileAttributes;
        entry.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find.Get(), &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) ThrowWin32Error(code, "Cannot list the directory", full);
    return entries;
}

}  // namespace halvern::platform
