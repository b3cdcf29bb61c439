#pragma once
// The error kinds every module raises and catches. One class per kind; a
// derived kind is still caught by its base's handler, and IsExactly<T> tests
// the exact kind where a rule depends on it (a TimeoutException is not a plain
// OperationCanceledException for IsExactly).

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace halvern {

// Base of every error kind. The message is UTF-8; Inner() holds the failure
// this one wraps, if any.
class Exception : public std::exception {
public:
    explicit Exception(std::string message, std::exception_ptr inner = nullptr);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    std::exception_ptr Inner() const noexcept { return inner_; }
    // Short name of the kind, for logs ("IOException").
    virtual const char* KindName() const noexcept { return "Exception"; }

private:
    std::string message_;
    std::exception_ptr inner_;
};

#define HALVERN_ERROR_KIND(Name, Base)                              \
    class Name : public Base {                                      \
    public:                                                         \
        using Base::Base;                                           \
        const char* KindName() const noexcept override { return #Name; } \
    }

// A data-validation failure; its message is shown to the user unchanged.
HALVERN_ERROR_KIND(DataException, Exception);
HALVERN_ERROR_KIND(UnauthorizedAccessException, Exception);
HALVERN_ERROR_KIND(ArgumentException, Exception);
HALVERN_ERROR_KIND(InvalidOperationException, Exception);
HALVERN_ERROR_KIND(JsonException, Exception);
HALVERN_ERROR_KIND(ObjectDisposedException, Exception);
HALVERN_ERROR_KIND(NotSupportedException, Exception);
HALVERN_ERROR_KIND(UriFormatException, Exception);
HALVERN_ERROR_KIND(OperationCanceledException, Exception);
HALVERN_ERROR_KIND(TimeoutException, OperationCanceledException);
// A violated runtime layout, content identity or transfer ownership (English
// sentence). Deliberately not an I/O error.
HALVERN_ERROR_KIND(DownloadStateException, Exception);

// An I/O failure. ErrorCode() is the Win32 error code when one is known, else 0.
class IOException : public Exception {
public:
    explicit IOException(std::string message, int errorCode = 0, std::exception_ptr inner = nullptr)
        : Exception(std::move(message), std::move(inner)), errorCode_(errorCode) {}
    int ErrorCode() const noexcept { return errorCode_; }
    const char* KindName() const noexcept override { return "IOException"; }

private:
    int errorCode_;
};

// A missing file; its message is shown to the user.
HALVERN_ERROR_KIND(FileNotFoundException, IOException);
// A transfer fault; the message is an upper-case code such as "REMOTE_CHANGED".
HALVERN_ERROR_KIND(HttpDownloadException, IOException);

// An HTTP exchange failed; carries the status when the server answered.
class HttpRequestException : public Exception {
public:
    explicit HttpRequestException(std::string message, std::optional<int> statusCode = std::nullopt,
                                  std::exception_ptr inner = nullptr)
        : Exception(std::move(message), std::move(inner)), statusCode_(statusCode) {}
    std::optional<int> StatusCode() const noexcept { return statusCode_; }
    const char* KindName() const noexcept override { return "HttpRequestException"; }

private:
    std::optional<int> statusCode_;
};

// The user cancelled the update (the cancel flag).
class UpdateCancelledException : public Exception {
public:
    UpdateCancelledException();
    const char* KindName() const noexcept override { return "UpdateCancelledException"; }
};

#undef HALVERN_ERROR_KIND

template <class Kind>
bool IsExactly(const std::exception& error) noexcept {
    return typeid(error) == typeid(Kind);
}

// The kind, message, wrapped failures and Win32 code of a failure, for logs.
std::string FullText(const std::exception& error);
std::string FullText(std::exception_ptr error);

// Raises the error kind that matches a Win32 error code: file and path not
// found -> FileNotFoundException (path not found stays an IOException),
// access denied -> UnauthorizedAccessException, anything else IOException
// carrying the code. The message names the operation and the path.
[[noreturn]] void ThrowWin32Error(unsigned long code, const std::string& what, const std::string& path = {});
// True for the codes that mean another opener holds a file: 11, 32 or 33 in
// the low 16 bits.
bool IsHeldLockCode(int code) noexcept;

}  // namespace halvern
