#include "Platform/Paths.h"

#include <windows.h>

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// The path rules below work on UTF-8 bytes: every character they test is
// ASCII, and no byte of a multi-byte UTF-8 sequence is below 0x80.

bool IsValidDriveChar(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsEffectivelyEmpty(std::string_view path) noexcept {
    for (char c : path) {
        if (c != ' ') return false;
    }
    return true;
}

constexpr size_t kDevicePrefixLength = 4;       // "\\?\" or "\\.\"
constexpr size_t kUncPrefixLength = 2;          // "\\"
constexpr size_t kUncExtendedPrefixLength = 8;  // "\\?\UNC\"

template <class Ch>
bool IsSeparator(Ch c) noexcept {
    return c == Ch('\\') || c == Ch('/');
}

template <class Ch>
bool IsExtended(std::basic_string_view<Ch> path) noexcept {
    return path.size() >= kDevicePrefixLength && path[0] == Ch('\\') && (path[1] == Ch('\\') || path[1] == Ch('?')) &&
           path[2] == Ch('?') && path[3] == Ch('\\');
}

template <class Ch>
bool IsDevice(std::basic_string_view<Ch> path) noexcept {
    return IsExtended(path) || (path.size() >= kDevicePrefixLength && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                                (path[2] == Ch('.') || path[2] == Ch('?')) && IsSeparator(path[3]));
}

template <class Ch>
bool IsDeviceUnc(std::basic_string_view<Ch> path) noexcept {
    return path.size() >= kUncExtendedPrefixLength && IsDevice(path) && IsSeparator(path[7]) && path[4] == Ch('U') &&
           path[5] == Ch('N') && path[6] == Ch('C');
}

// Length of the root: "C:\", "C:", "\", "\\server\share", "\\?\C:\", "\\?\UNC\server\share".
template <class Ch>
size_t GetRootLength(std::basic_string_view<Ch> path) noexcept {
    const size_t length = path.size();
    size_t i = 0;
    const bool device = IsDevice(path);
    const bool deviceUnc = device && IsDeviceUnc(path);
    if ((!device || deviceUnc) && length > 0 && IsSeparator(path[0])) {
        if (deviceUnc || (length > 1 && IsSeparator(path[1]))) {
            // Past the server and share names: at most two more separators.
            i = deviceUnc ? kUncExtendedPrefixLength : kUncPrefixLength;
            int n = 2;
            while (i < length && (!IsSeparator(path[i]) || --n > 0)) ++i;
        } else {
            i = 1;
        }
    } else if (device) {
        i = kDevicePrefixLength;
        while (i < length && !IsSeparator(path[i])) ++i;
        if (i < length && i > kDevicePrefixLength && IsSeparator(path[i])) ++i;
    } else if (length >= 2 && path[1] == Ch(':') && path[0] < 0x80 && IsValidDriveChar(static_cast<char>(path[0]))) {
        i = 2;
        if (length > 2 && IsSeparator(path[2])) ++i;
    }
    return i;
}

// "/" becomes "\" and runs of separators collapse, except the leading pair of
// a UNC or device path.
std::string NormalizeDirectorySeparators(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t start = 0;
    if (!path.empty() && IsDirectorySeparator(path[0])) {
        start = 1;
        out += '\\';
    }
    for (size_t i = start; i < path.size(); ++i) {
        char c = path[i];
        if (IsDirectorySeparator(c)) {
            if (i + 1 < path.size() && IsDirectorySeparator(path[i + 1])) continue;
            c = '\\';
        }
        out += c;
    }
    return out;
}

bool IsPathRooted(std::string_view path) noexcept {
    return (!path.empty() && IsDirectorySeparator(path[0])) ||
           (path.size() >= 2 && IsValidDriveChar(path[0]) && path[1] == ':');
}

bool EndsInDirectorySeparator(std::wstring_view path) noexcept {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

bool IsWideSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// Invariant simple upper-casing, one UTF-16 unit for one, for comparisons.
std::wstring UpperForCompare(const std::wstring& text) {
    if (text.empty()) return text;
    std::wstring out(text.size(), L'\0');
    const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                                      static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()),
                                      nullptr, nullptr, 0);
    if (written != static_cast<int>(text.size())) {
        out = text;
        for (wchar_t& c : out) {
            if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return out;
}

}  // namespace

bool IsDirectorySeparator(char c) noexcept { return c == '\\' || c == '/'; }

std::string FoldPathCase(std::string_view path) { return ToUtf8(UpperForCompare(ToWide(path))); }

std::string GetFullPath(std::string_view path) {
    if (path.empty()) throw ArgumentException("The path is empty.");
    if (path.find('\0') != std::string_view::npos) throw ArgumentException("Null character in path.");
    const std::wstring wide = ToWide(path);
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) {
            const DWORD code = GetLastError();
            throw ArgumentException("The path '" + std::string(path) + "' cannot be made full (error " +
                                    std::to_string(code) + ").");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return ToUtf8(buffer);
        }
        buffer.resize(length);
    }
}

bool IsPathFullyQualified(std::string_view path) {
    if (path.size() < 2) return false;
    if (IsDirectorySeparator(path[0])) return path[1] == '?' || IsDirectorySeparator(path[1]);
    return path.size() >= 3 && path[1] == ':' && IsDirectorySeparator(path[2]) && IsValidDriveChar(path[0]);
}

std::optional<std::string> GetDirectoryName(std::string_view path) {
    if (IsEffectivelyEmpty(path)) return std::nullopt;
    const size_t root = GetRootLength(std::string_view(path));
    size_t end = path.size();
    if (end <= root) return std::nullopt;
    while (end > root && !IsDirectorySeparator(path[--end])) {
    }
    // "C:\a\\b" has the parent "C:\a".
    while (end > root && IsDirectorySeparator(path[end - 1])) --end;
    if (end == 0) return std::nullopt;  // a bare name
    return NormalizeDirectorySeparators(path.substr(0, end));
}

std::string GetFileName(std::string_view path) {
    const size_t root = GetRootLength(std::string_view(path));
    for (size_t i = path.size(); i-- > 0;) {
        if (i < root || IsDirectorySeparator(path[i])) return std::string(path.substr(i + 1));
    }
    return std::string(path);
}

std::string GetPathRoot(std::string_view path) {
    if (IsEffectivelyEmpty(path)) return {};
    return NormalizeDirectorySeparators(path.substr(0, GetRootLength(std::string_view(path))));
}

std::string TrimTrailingSeparators(std::string_view path) {
    const size_t root = GetRootLength(path);
    size_t end = path.size();
    while (end > root && IsDirectorySeparator(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

std::string CombinePath(std::string_view first, std::string_view second) {
    if (second.empty()) return std::string(first);
    if (first.empty() || IsPathRooted(second)) return std::string(second);
    std::string out(first);
    if (!IsDirectorySeparator(out.back())) out += '\\';
    out += second;
    return out;
}

std::string GetRelativePath(std::string_view fromDirectory, std::string_view toPath) {
    const std::wstring from = ToWide(GetFullPath(fromDirectory));
    const std::wstring to = ToWide(GetFullPath(toPath));
    const std::wstring fromUpper = UpperForCompare(from);
    const std::wstring toUpper = UpperForCompare(to);

    // Different roots (drives, shares): the target itself.
    const size_t fromRoot = GetRootLength(std::wstring_view(from));
    const size_t toRoot = GetRootLength(std::wstring_view(to));
    if (fromRoot != toRoot || fromUpper.compare(0, fromRoot, toUpper, 0, toRoot) != 0) return ToUtf8(to);

    // Common length, backed off to a whole name.
    size_t common = 0;
    while (common < fromUpper.size() && common < toUpper.size() && fromUpper[common] == toUpper[common]) ++common;
    if (common == 0) return ToUtf8(to);
    const bool wholeFrom =
        common == from.size() && (common == to.size() || IsWideSeparator(to[common]));
    const bool wholeTo = common == to.size() && common < from.size() && IsWideSeparator(from[common]);
    if (!wholeFrom && !wholeTo) {
        while (common > 0 && !IsWideSeparator(from[common - 1])) --common;
    }
    if (common == 0) return ToUtf8(to);

    // Trailing separators do not count.
    size_t fromLength = from.size();
    if (EndsInDirectorySeparator(from)) --fromLength;
    const bool toEndsInSeparator = EndsInDirectorySeparator(to);
    size_t toLength = to.size();
    if (toEndsInSeparator) --toLength;
    if (fromLength == toLength && common >= fromLength) return ".";

    std::wstring out;
    if (common < fromLength) {
        out += L"..";
        for (size_t i = common + 1; i < fromLength; ++i) {
            if (IsWideSeparator(from[i])) out += L"\\..";
        }
    } else if (IsWideSeparator(to[common])) {
        ++common;
    }
    size_t difference = toLength > common ? toLength - common : 0;
    if (toEndsInSeparator && toLength >= common) ++difference;
    if (difference > 0) {
        if (!out.empty()) out += L'\\';
        out.append(to, common, difference);
    }
    return ToUtf8(out);
}

}  // namespace halvern::platform
