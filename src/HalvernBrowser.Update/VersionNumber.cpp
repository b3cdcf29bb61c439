#include "HalvernBrowser.Update/VersionNumber.h"

namespace halvern::update {

std::optional<std::vector<int32_t>> TryParseVersion(std::string_view text) {
    std::vector<int32_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        int64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            if (value > INT32_MAX) return std::nullopt;
        }
        parts.push_back(static_cast<int32_t>(value));
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    return parts;
}

}  // namespace halvern::update
