#pragma once
// Text is UTF-8 in std::string everywhere in the product; it becomes UTF-16
// only at a Win32 call. Invalid sequences become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace halvern {

// A text that may be absent: JSON null in the job, status and release files.
using OptionalText = std::optional<std::string>;

}  // namespace halvern

namespace halvern::platform {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view utf16);

// ASCII-only letter mapping, independent of any culture.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept;
// Ordinal comparison ignoring case the way the file system does (Unicode
// simple upper-casing, as CompareStringOrdinal with ignore-case).
bool EqualsIgnoreCaseOrdinal(std::string_view a, std::string_view b);
bool IsAsciiWhiteSpace(char c) noexcept;
// Removes Unicode white space from both ends.
std::string Trim(std::string_view text);
// True for none, "" and text of Unicode white space only.
bool IsBlank(const OptionalText& text);

}  // namespace halvern::platform
