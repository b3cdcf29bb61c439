#include <gtest/gtest.h>
#include <windows.h>

#include "Platform/Errors.h"
#include "Platform/Text.h"
#include "support/TestSupport.h"

namespace halvern {
namespace {

TEST(ErrorKinds, ExactKindIsNotTheBaseKind) {
    const TimeoutException timeout("budget");
    EXPECT_TRUE(IsExactly<TimeoutException>(timeout));
    EXPECT_FALSE(IsExactly<OperationCanceledException>(timeout));
    EXPECT_NE(dynamic_cast<const OperationCanceledException*>(&timeout), nullptr);

    const FileNotFoundException missing("gone", 2);
    EXPECT_FALSE(IsExactly<IOException>(missing));
    EXPECT_NE(dynamic_cast<const IOException*>(&missing), nullptr);

    // Handlers of I/O errors must not catch a layout violation.
    bool caughtAsIo = false;
    try {
        throw DownloadStateException("Runtime root ancestor is reparsed.");
    } catch (const IOException&) {
        caughtAsIo = true;
    } catch (const Exception&) {
    }
    EXPECT_FALSE(caughtAsIo);
    EXPECT_EQ(UpdateCancelledException().Message(), "用户已取消下载");
}

TEST(ErrorKinds, FullTextNamesKindMessageAndWrappedFailure) {
    const IOException outer("outer", 5, std::make_exception_ptr(DataException("inner text")));
    const std::string text = FullText(outer);
    EXPECT_NE(text.find("IOException: outer (error 5)"), std::string::npos) << text;
    EXPECT_NE(text.find("DataException: inner text"), std::string::npos) << text;
}

TEST(ErrorKinds, Win32CodesMapToKinds) {
    EXPECT_THROW(ThrowWin32Error(ERROR_FILE_NOT_FOUND, "open", "x"), FileNotFoundException);
    EXPECT_THROW(ThrowWin32Error(ERROR_ACCESS_DENIED, "open", "x"), UnauthorizedAccessException);
    try {
        ThrowWin32Error(ERROR_SHARING_VIOLATION, "open", "x");
        FAIL();
    } catch (const IOException& e) {
        EXPECT_TRUE(IsExactly<IOException>(e));
        EXPECT_TRUE(IsHeldLockCode(e.ErrorCode()));
    }
}

TEST(ErrorKinds, HeldLockCodesUseTheLow16Bits) {
    for (int code : {11, 32, 33, static_cast<int>(0x80070020), static_cast<int>(0x80070021)}) {
        EXPECT_TRUE(IsHeldLockCode(code)) << code;
    }
    for (int code : {0, 2, 5, 31, 34, 0x10000}) {
        EXPECT_FALSE(IsHeldLockCode(code)) << code;
    }
}

TEST(Text, Utf8AndUtf16RoundTrip) {
    const std::string text = "栖川浏览器 \xF0\x9F\x98\x80 ascii";
    const std::wstring wide = platform::ToWide(text);
    EXPECT_EQ(wide.size(), 5u + 1 + 2 + 6);  // the emoji is a surrogate pair
    EXPECT_EQ(platform::ToUtf8(wide), text);
    EXPECT_TRUE(platform::EqualsIgnoreCaseOrdinal("C:\\Users\\ÄBC", "c:\\users\\äbc"));
    EXPECT_EQ(platform::Trim("\t 1.0 \r\n"), "1.0");
}

TEST(Text, BlankIsNoneOrUnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(platform::IsBlank(std::nullopt));
    EXPECT_TRUE(platform::IsBlank(std::string()));
    // Ideographic space (U+3000) and no-break space (U+00A0) are white space too.
    EXPECT_TRUE(platform::IsBlank(std::string(" \t\r\n\xE3\x80\x80\xC2\xA0")));
    EXPECT_FALSE(platform::IsBlank(std::string(" x ")));
}

// A second process that holds a file without sharing makes a second open fail
// with a sharing violation, which the platform reports as a held lock.
TEST(FileHolderHelper, HoldsAndReleasesAFile) {
    test::TempDirectory dir;
    const std::string path = dir / "held.lock";
    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {path, "rw", "none", "20000"});
    ASSERT_EQ(holder.ReadLine(), "HOLDING");

    const std::wstring wide = platform::ToWide(path);
    HANDLE second = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsHeldLockCode(static_cast<int>(error))) << error;

    holder.WriteLine("release");
    EXPECT_EQ(holder.ReadLine(), "RELEASED");
    EXPECT_EQ(holder.Wait(), 0);
    second = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
}

}  // namespace
}  // namespace halvern
