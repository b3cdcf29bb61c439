#include "HalvernBrowser.Updater/UpdateSecurity.h"

#include "HalvernBrowser.Updater/EngineTexts.h"
#include "Platform/Errors.h"
#include "Platform/Paths.h"
#include "Platform/Sha256.h"
#include "Platform/Text.h"

namespace halvern::updater::UpdateSecurity {

namespace {

bool IsHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsInvalidFileNameChar(char c) noexcept {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32) return true;
    switch (c) {
        case '"': case '<': case '>': case '|': case ':': case '*': case '?': case '\\': case '/':
            return true;
        default:
            return false;
    }
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           platform::EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

bool IsSha256(const std::optional<std::string>& text) {
    if (!text || text->size() != 64) return false;
    for (char c : *text) {
        if (!IsHexDigit(c)) return false;
    }
    return true;
}

bool DigestsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!IsSha256(a) || !IsSha256(b)) return false;
    const auto left = platform::ParseSha256Hex(*a);
    const auto right = platform::ParseSha256Hex(*b);
    if (!left || !right) return false;
    return platform::FixedTimeEquals(left->data(), right->data(), left->size());
}

bool IsTrustedUri(const platform::Uri& uri) {
    if (!uri.IsAbsolute()) return false;
    const std::string scheme = platform::AsciiLower(uri.Scheme());
    if (scheme == "https") return true;
    return scheme == "http" && uri.IsLoopback();
}

bool IsSameOrigin(const platform::Uri& uri, const std::optional<std::string>& origin) {
    if (!origin || !uri.IsAbsolute()) return false;
    const auto parsed = platform::Uri::TryParseAbsolute(*origin);
    if (!parsed) return false;
    return platform::EqualsIgnoreAsciiCase(uri.Scheme(), parsed->Scheme()) &&
           platform::EqualsIgnoreAsciiCase(uri.Host(), parsed->Host()) && uri.Port() == parsed->Port();
}

std::string GetInstallerFileName(const std::optional<std::string>& fileName,
                                 const std::optional<std::string>& version) {
    std::string name = platform::GetFileName(fileName.value_or(std::string()));
    if (platform::Trim(name).empty()) {
        name = "HalvernBrowser-Setup-" + version.value_or(std::string()) + ".exe";
    }
    for (char& c : name) {
        if (IsInvalidFileNameChar(c)) c = '_';
    }
    name = platform::Trim(name);
    if (name.size() >= 4 && (EndsWithIgnoreCase(name, ".exe") || EndsWithIgnoreCase(name, ".msi"))) {
        return name;
    }
    Raise(EngineTexts::kNotAnInstallerName);
}

}  // namespace halvern::updater::UpdateSecurity
