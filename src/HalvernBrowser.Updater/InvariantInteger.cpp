#include "HalvernBrowser.Updater/InvariantInteger.h"

#include <climits>

#include "Platform/Text.h"

namespace halvern::updater {

std::optional<int64_t> ParseInvariantInt64(std::string_view text) {
    while (!text.empty() && platform::IsAsciiWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && platform::IsAsciiWhiteSpace(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) return value == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

std::optional<int32_t> ParseInvariantInt32(std::string_view text) {
    const std::optional<int64_t> value = ParseInvariantInt64(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

}  // namespace halvern::updater
