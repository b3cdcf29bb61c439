#include "Platform/VersionInfo.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::platform {
namespace {

std::wstring TranslationKey(WORD language, WORD codePage) {
    wchar_t key[16];
    std::swprintf(key, 16, L"%04x%04x", language, codePage);
    return key;
}

// The string value of one translation block, or none when the block or value is missing.
bool QueryString(const std::vector<unsigned char>& data, const std::wstring& translation, const wchar_t* name,
                 std::string& value) {
    const std::wstring query = L"\\StringFileInfo\\" + translation + L"\\" + name;
    void* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), query.c_str(), &text, &length) || text == nullptr) return false;
    // length counts characters, often including the terminating NUL.
    std::wstring wide(static_cast<const wchar_t*>(text), length);
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    value = ToUtf8(wide);
    return true;
}

// The first translation the resource lists, then the usual English ones.
std::vector<std::wstring> Translations(const std::vector<unsigned char>& data) {
    std::vector<std::wstring> keys;
    void* table = nullptr;
    UINT size = 0;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &table, &size) && table != nullptr &&
        size >= 4) {
        const auto* pair = static_cast<const WORD*>(table);
        keys.push_back(TranslationKey(pair[0], pair[1]));
    }
    for (const wchar_t* fallback : {L"040904b0", L"040904e4", L"04090000"}) keys.emplace_back(fallback);
    return keys;
}

}  // namespace

FileVersionInfo ReadFileVersionInfo(const std::string& path) {
    const std::string full = GetFullPath(path);
    if (!FileExists(full)) throw FileNotFoundException(full, ERROR_FILE_NOT_FOUND);

    FileVersionInfo info;
    const std::wstring wide = ToWide(full);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    if (size == 0) return info;  // no version resource, or not an executable
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return info;

    void* fixed = nullptr;
    UINT fixedSize = 0;
    if (VerQueryValueW(data.data(), L"\\", &fixed, &fixedSize) && fixed != nullptr &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* version = static_cast<const VS_FIXEDFILEINFO*>(fixed);
        if (version->dwSignature == 0xFEEF04BD) info.FileMajorPart = HIWORD(version->dwFileVersionMS);
    }
    for (const auto& translation : Translations(data)) {
        std::string comments, description;
        const bool hasComments = QueryString(data, translation, L"Comments", comments);
        const bool hasDescription = QueryString(data, translation, L"FileDescription", description);
        if (hasComments || hasDescription) {
            info.Comments = std::move(comments);
            info.FileDescription = std::move(description);
            break;
        }
    }
    return info;
}

}  // namespace halvern::platform
