#include "HalvernBrowser.Transfers/EntityTag.h"

#include "Platform/Text.h"

namespace halvern::transfers {

namespace {

bool IsTagCharacter(wchar_t c) {
    // %x21 / %x23-7E / obs-text; C1 controls count as controls.
    return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0xA0;
}

}  // namespace

bool IsWellFormedStrongEntityTag(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    const std::wstring inner = platform::ToWide(text.substr(1, text.size() - 2));
    for (const wchar_t c : inner) {
        if (!IsTagCharacter(c)) return false;
    }
    // Invalid UTF-8 turns into U+FFFD above; refuse it rather than guess.
    return platform::ToUtf8(inner) == text.substr(1, text.size() - 2);
}

bool IsWellFormedEntityTag(std::string_view text) {
    if (text.starts_with("W/")) text.remove_prefix(2);
    return IsWellFormedStrongEntityTag(text);
}

}  // namespace halvern::transfers
