#pragma once
// Numbers on the engine's command line: decimal, culture-invariant, with
// white space around them and a leading sign allowed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern::updater {

// A signed 64-bit value, or none for anything else (overflow included).
std::optional<int64_t> ParseInvariantInt64(std::string_view text);
// The same within the signed 32-bit range.
std::optional<int32_t> ParseInvariantInt32(std::string_view text);

}  // namespace halvern::updater
