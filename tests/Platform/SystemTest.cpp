#include "Platform/System.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::platform {
namespace {

TEST(SystemFacts, FoldersAndExecutable) {
    EXPECT_EQ(CurrentProcessId(), static_cast<int>(GetCurrentProcessId()));

    const std::string temp = GetTempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_TRUE(IsPathFullyQualified(temp));
    EXPECT_TRUE(DirectoryExists(temp));

    const std::string local = GetLocalApplicationDataFolder();
    ASSERT_FALSE(local.empty());
    EXPECT_TRUE(IsPathFullyQualified(local));
    EXPECT_TRUE(DirectoryExists(local));
    RecordProperty("LocalApplicationData", local);

    const std::string exe = GetExecutablePath();
    EXPECT_TRUE(FileExists(exe));
    EXPECT_TRUE(EqualsIgnoreAsciiCase(GetFileName(exe), "platform_tests.exe")) << exe;
    EXPECT_EQ(GetExecutableDirectory(), GetDirectoryName(exe).value());

    EXPECT_EQ(GetCurrentDirectoryUtf8(), GetFullPath("."));
}

TEST(SystemFacts, EnvironmentVariables) {
    const std::string name = "HALVERN_PLATFORM_TEST_VARIABLE";
    SetEnvironmentVariableW(ToWide(name).c_str(), nullptr);
    EXPECT_EQ(GetEnvironmentVariableUtf8(name), std::nullopt);

    const std::string value = "https://例え.test/ünï " + std::string(600, 'v');
    ASSERT_TRUE(SetEnvironmentVariableW(ToWide(name).c_str(), ToWide(value).c_str()));
    EXPECT_EQ(GetEnvironmentVariableUtf8(name), value);
    EXPECT_EQ(GetEnvironmentVariableUtf8("halvern_platform_test_variable"), value);

    ASSERT_TRUE(SetEnvironmentVariableW(ToWide(name).c_str(), L""));
    EXPECT_EQ(GetEnvironmentVariableUtf8(name), std::string());
    SetEnvironmentVariableW(ToWide(name).c_str(), nullptr);
}

TEST(SystemFacts, TicksAdvanceWithSleep) {
    const uint64_t start = TickCountMs();
    SleepMs(60);
    const uint64_t elapsed = TickCountMs() - start;
    EXPECT_GE(elapsed, 45u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(SystemRandom, HexIdentifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewRandomHex32();
        ASSERT_EQ(id.size(), 32u);
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SystemRandom, BelowBoundIsInRangeAndCoversIt) {
    EXPECT_THROW(RandomBelow(0), ArgumentException);
    EXPECT_EQ(RandomBelow(1), 0u);

    std::vector<int> counts(3, 0);
    for (int i = 0; i < 6000; ++i) {
        const uint64_t value = RandomBelow(3);
        ASSERT_LT(value, 3u);
        ++counts[static_cast<size_t>(value)];
    }
    for (int count : counts) EXPECT_GT(count, 1700) << "skewed: " << counts[0] << " " << counts[1] << " " << counts[2];

    // A bound just above 2^63 rejects almost half of the raw draws.
    const uint64_t bound = (uint64_t{1} << 63) + 1;
    bool high = false;
    for (int i = 0; i < 64; ++i) {
        const uint64_t value = RandomBelow(bound);
        ASSERT_LT(value, bound);
        high = high || value >= (uint64_t{1} << 62);
    }
    EXPECT_TRUE(high);
}

}  // namespace
}  // namespace halvern::platform
