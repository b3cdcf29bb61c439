#include "Platform/Errors.h"

#include <windows.h>

#include "Platform/Text.h"

namespace halvern {

Exception::Exception(std::string message, std::exception_ptr inner)
    : message_(std::move(message)), inner_(std::move(inner)) {}

UpdateCancelledException::UpdateCancelledException() : Exception("用户已取消下载") {}

namespace {

std::string SystemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        std::wstring wide(buffer, length);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' ||
                                 wide.back() == L'.')) {
            wide.pop_back();
        }
        text = platform::ToUtf8(wide);
    }
    if (buffer != nullptr) LocalFree(buffer);
    return text.empty() ? "error " + std::to_string(code) : text;
}

void AppendFullText(std::string& out, const std::exception& error) {
    if (const auto* own = dynamic_cast<const Exception*>(&error)) {
        out += "halvern.";
        out += own->KindName();
        out += ": ";
        out += own->Message();
        if (const auto* io = dynamic_cast<const IOException*>(&error); io != nullptr && io->ErrorCode() != 0) {
            out += " (error " + std::to_string(io->ErrorCode()) + ")";
        }
        if (const auto* http = dynamic_cast<const HttpRequestException*>(&error);
            http != nullptr && http->StatusCode()) {
            out += " (HTTP " + std::to_string(*http->StatusCode()) + ")";
        }
        if (own->Inner()) {
            out += "\n ---> ";
            out += FullText(own->Inner());
        }
        return;
    }
    out += typeid(error).name();
    out += ": ";
    out += error.what();
}

}  // namespace

std::string FullText(const std::exception& error) {
    std::string out;
    AppendFullText(out, error);
    return out;
}

std::string FullText(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return FullText(e);
    } catch (...) {
        return "unknown failure";
    }
}

bool IsHeldLockCode(int code) noexcept {
    const int low = code & 0xFFFF;
    return low == 11 || low == 32 || low == 33;
}

void ThrowWin32Error(unsigned long code, const std::string& what, const std::string& path) {
    std::string message = what;
    if (!path.empty()) message += " '" + path + "'";
    message += ": " + SystemMessage(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            throw FileNotFoundException(message, static_cast<int>(code));
        case ERROR_ACCESS_DENIED:
            throw UnauthorizedAccessException(message);
        default:
            throw IOException(message, static_cast<int>(code));
    }
}

}  // namespace halvern
