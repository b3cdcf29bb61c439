#pragma once
// Real symbolic links for tests. Under Wine, CreateSymbolicLinkW answers TRUE
// and makes nothing, so the link is made by the Linux "ln" started through
// CreateProcessW; that start gives no process handle, so the test polls until
// the link shows up with the reparse-point attribute. On Windows the link is
// made with CreateSymbolicLinkW. Wine 8.0 shows a linked directory with the
// reparse-point attribute but a linked file without it (HasReparseAttribute
// tells which one a test got).

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Text.h"
#include "support/TestSupport.h"

namespace halvern::test {

namespace detail {

using WineUnixFileName = char*(CDECL*)(const wchar_t*);

inline WineUnixFileName WineUnixNameFunction() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<WineUnixFileName>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
                  : nullptr;
}

inline std::string UnixPath(WineUnixFileName toUnix, const std::string& windowsPath) {
    char* unix = toUnix(platform::ToWide(windowsPath).c_str());
    if (!unix) return {};
    std::string result = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

inline bool Exists(const std::string& path) {
    return GetFileAttributesW(platform::ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Starts a Linux program (a Windows path such as "Z:\\bin\\ln") with each
// argument quoted; false when it did not start.
inline bool StartUnixProgram(const std::wstring& program, const std::vector<std::string>& arguments) {
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::string& argument : arguments) commandLine += L" \"" + platform::ToWide(argument) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    return true;
}

inline constexpr std::chrono::milliseconds kLinkWait{10000};

}  // namespace detail

inline bool HasReparseAttribute(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(platform::ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes linkPath a symbolic link to targetPath (both Windows paths; the
// target should exist so the link shows its kind). False when no link
// appeared within 10 s.
inline bool MakeSymbolicLink(const std::string& targetPath, const std::string& linkPath, bool directory) {
    if (detail::WineUnixFileName toUnix = detail::WineUnixNameFunction()) {
        const std::string target = detail::UnixPath(toUnix, targetPath);
        const std::string link = detail::UnixPath(toUnix, linkPath);
        if (target.empty() || link.empty()) return false;
        return detail::StartUnixProgram(L"Z:\\bin\\ln", {"-s", target, link}) &&
               WaitFor([&] { return detail::Exists(linkPath); }, detail::kLinkWait);
    }
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return CreateSymbolicLinkW(platform::ToWide(linkPath).c_str(), platform::ToWide(targetPath).c_str(), flags) &&
           detail::Exists(linkPath);
}

// Removes a link MakeSymbolicLink made. Wine follows a link when it deletes
// one, so there the Linux "rm" removes it. False when it is still there after
// 10 s.
inline bool RemoveSymbolicLink(const std::string& linkPath) {
    if (detail::WineUnixFileName toUnix = detail::WineUnixNameFunction()) {
        const std::string link = detail::UnixPath(toUnix, linkPath);
        if (link.empty() || !detail::StartUnixProgram(L"Z:\\bin\\rm", {"-f", link})) return false;
        return WaitFor([&] { return !detail::Exists(linkPath); }, detail::kLinkWait);
    }
    const std::wstring path = platform::ToWide(linkPath);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) != FALSE
                                                         : DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace halvern::test
