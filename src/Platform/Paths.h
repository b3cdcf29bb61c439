#pragma once
// Path text rules of the platform. Paths are UTF-8 text; full paths come from
// GetFullPathNameW (separators become "\", "." and ".." resolved).

#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

// Absolute, normalised form against the current directory. ArgumentException
// for an empty path or one the platform cannot make full (embedded NUL).
std::string GetFullPath(std::string_view path);
// True for "C:\x", "\\server\share\x" and "\\?\..." forms; false for relative
// or drive-relative paths ("C:x", "\x").
bool IsPathFullyQualified(std::string_view path);
// The parent of a path (text before the last separator, kept as written), or
// none for a root or a bare name without separator.
std::optional<std::string> GetDirectoryName(std::string_view path);
// The part after the last "\" or "/" (or after a drive prefix "C:").
std::string GetFileName(std::string_view path);
// The root of a path: "C:\", "\\server\share", or empty when relative.
std::string GetPathRoot(std::string_view path);
// The path without its trailing "\" and "/", but a root stays a root: "C:\"
// stays "C:\" (never "C:", which names the current folder of drive C),
// "\\server\share\" becomes "\\server\share", "\\?\C:\" stays.
std::string TrimTrailingSeparators(std::string_view path);
// The path with its letters folded the way path comparisons here fold them
// (invariant simple upper-casing): spellings of one path that differ only in
// letter case fold to the same text.
std::string FoldPathCase(std::string_view path);
// Joins two parts with "\" unless the second is rooted (then it wins).
std::string CombinePath(std::string_view first, std::string_view second);
// The relative path from one full path to another, names compared ignoring
// case; "." when equal; the target itself when the roots differ.
std::string GetRelativePath(std::string_view fromDirectory, std::string_view toPath);
bool IsDirectorySeparator(char c) noexcept;

}  // namespace halvern::platform
