#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "Platform/Errors.h"
#include "Platform/Sha256.h"
#include "Platform/Text.h"
#include "support/TestSupport.h"

namespace halvern::platform {
namespace {

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Written with the bare Win32 API, so these tests do not rest on the file layer.
void WriteFile(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok);
    ASSERT_EQ(written, bytes.size());
}

// Deterministic bytes that are not one repeated value.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(ToLowerHex(Sha256Of("")), kEmptyDigest);
    EXPECT_EQ(ToLowerHex(Sha256Of("abc")), kAbcDigest);
    EXPECT_EQ(ToLowerHex(Sha256Of(std::string(1000000, 'a'))), kMillionADigest);
}

TEST(Sha256, IncrementalInOddPiecesAndReset) {
    const std::string data(1000000, 'a');
    Sha256Hasher hasher;
    const size_t pieces[] = {1, 3, 7, 63, 64, 65, 1000, 4096, 99991};
    size_t offset = 0, next = 0;
    while (offset < data.size()) {
        const size_t size = std::min(pieces[next++ % std::size(pieces)], data.size() - offset);
        hasher.Append(data.data() + offset, size);
        offset += size;
    }
    hasher.Append(data.data(), 0);
    EXPECT_EQ(ToLowerHex(hasher.Finish()), kMillionADigest);

    // A finished hash takes nothing more until it is reset.
    EXPECT_THROW(hasher.Append("x", 1), InvalidOperationException);
    EXPECT_THROW(hasher.Finish(), InvalidOperationException);
    hasher.Reset();
    hasher.Append("ab", 2);
    hasher.Append("c", 1);
    EXPECT_EQ(ToLowerHex(hasher.Finish()), kAbcDigest);

    // Reset in the middle drops what was appended.
    hasher.Reset();
    hasher.Append("garbage", 7);
    hasher.Reset();
    EXPECT_EQ(ToLowerHex(hasher.Finish()), kEmptyDigest);
}

TEST(Sha256, FileAcrossBlockBoundaries) {
    test::TempDirectory dir;
    for (size_t size : {size_t{0}, size_t{3}, size_t{1} << 20, (size_t{5} << 19) + 3}) {
        SCOPED_TRACE(size);
        const std::string bytes = PatternBytes(size);
        const std::string path = dir / ("data-" + std::to_string(size) + ".bin");
        WriteFile(path, bytes);
        EXPECT_EQ(Sha256OfFile(path), Sha256Of(bytes));
    }
    const std::string named = dir / "安装包.exe";
    WriteFile(named, "abc");
    EXPECT_EQ(ToLowerHex(Sha256OfFile(named)), kAbcDigest);
}

TEST(Sha256, FileErrors) {
    test::TempDirectory dir;
    EXPECT_THROW(Sha256OfFile(dir / "missing.bin"), FileNotFoundException);

    const std::string path = dir / "data.bin";
    WriteFile(path, PatternBytes(3 << 20));
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(Sha256OfFile(path, source.Token()), OperationCanceledException);

    // Another reader does not stop the hash; a writer holding the file does.
    HANDLE reader = CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_NO_THROW(Sha256OfFile(path));
    CloseHandle(reader);

    HANDLE writer = CreateFileW(ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    try {
        Sha256OfFile(path);
        ADD_FAILURE() << "hashed a file that another handle writes";
    } catch (const IOException& error) {
        EXPECT_TRUE(IsHeldLockCode(error.ErrorCode())) << error.ErrorCode();
    }
    CloseHandle(writer);
}

TEST(Sha256, HexParsingAndComparison) {
    const Sha256Digest abc = Sha256Of("abc");
    EXPECT_EQ(ParseSha256Hex(kAbcDigest), abc);
    std::string upper = kAbcDigest;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ParseSha256Hex(upper), abc);

    const std::string bad[] = {
        "",
        std::string(kAbcDigest).substr(1),
        std::string(kAbcDigest) + "0",
        "g" + std::string(kAbcDigest).substr(1),
        " " + std::string(kAbcDigest).substr(1),
        std::string(kAbcDigest).substr(0, 63) + "\xC3",
    };
    for (const std::string& text : bad) EXPECT_FALSE(ParseSha256Hex(text).has_value()) << text;

    Sha256Digest other = abc;
    EXPECT_TRUE(FixedTimeEquals(abc.data(), other.data(), abc.size()));
    for (size_t i : {size_t{0}, size_t{17}, size_t{31}}) {
        other = abc;
        other[i] ^= 0x01;
        EXPECT_FALSE(FixedTimeEquals(abc.data(), other.data(), abc.size())) << i;
    }
    EXPECT_TRUE(FixedTimeEquals(abc.data(), other.data(), 0));
}

}  // namespace
}  // namespace halvern::platform
