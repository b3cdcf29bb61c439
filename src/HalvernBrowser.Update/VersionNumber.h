#pragma once
// Dotted version numbers: two to four non-negative 32-bit decimal components.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvern::update {

// The components of "1.2", "1.2.3" or "1.2.3.4", or none. Each component is
// one or more ASCII digits within the signed 32-bit range; no signs or blanks.
std::optional<std::vector<int32_t>> TryParseVersion(std::string_view text);

}  // namespace halvern::update
