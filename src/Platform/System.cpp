#include "Platform/System.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

void FillRandom(void* buffer, size_t size) {
    const NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        throw InvalidOperationException("The system random number generator failed (status " +
                                        std::to_string(static_cast<unsigned long>(status)) + ").");
    }
}

// Calls a Win32 "fill this buffer" function that answers the length it wrote,
// or the length it needs when the buffer is too small.
template <class Call>
std::wstring ReadGrowing(Call call, const char* what) {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            const DWORD code = GetLastError();
            if (code != ERROR_SUCCESS) ThrowWin32Error(code, what);
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length + 1);
    }
}

}  // namespace

int CurrentProcessId() noexcept { return static_cast<int>(GetCurrentProcessId()); }

std::string GetLocalApplicationDataFolder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::string folder;
    if (SUCCEEDED(result) && path != nullptr) folder = ToUtf8(path);
    CoTaskMemFree(path);
    if (folder.empty() || !DirectoryExists(folder)) return {};
    return folder;
}

std::string GetTempFolder() {
    return ToUtf8(
        ReadGrowing([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); }, "Cannot read the temporary folder"));
}

std::optional<std::string> GetEnvironmentVariableUtf8(const std::string& name) {
    const std::wstring wideName = ToWide(name);
    std::wstring buffer(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero with no error is a variable set to empty text.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return ToUtf8(buffer);
        }
        buffer.resize(length);
    }
}

std::string GetCurrentDirectoryUtf8() {
    return ToUtf8(ReadGrowing([](wchar_t* b, DWORD n) { return GetCurrentDirectoryW(n, b); },
                              "Cannot read the current directory"));
}

std::string GetExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) ThrowWin32Error(GetLastError(), "Cannot read the executable path");
        // A full buffer means the name was cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return ToUtf8(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string GetExecutableDirectory() {
    const std::string path = GetExecutablePath();
    return GetDirectoryName(path).value_or(path);
}

uint64_t TickCountMs() noexcept { return GetTickCount64(); }

void SleepMs(uint32_t milliseconds) noexcept { Sleep(milliseconds); }

std::string NewRandomHex32() {
    unsigned char bytes[16];
    FillRandom(bytes, sizeof(bytes));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

uint64_t RandomBelow(uint64_t bound) {
    if (bound == 0) throw ArgumentException("The bound must be greater than 0.");
    // Values below 2^64 mod bound are drawn again, so every remainder is equally likely.
    const uint64_t threshold = (0 - bound) % bound;
    for (;;) {
        uint64_t value = 0;
        FillRandom(&value, sizeof(value));
        if (value >= threshold) return value % bound;
    }
}

}  // namespace halvern::platform
