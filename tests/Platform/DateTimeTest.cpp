#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "Platform/DateTime.h"
#include "Platform/Errors.h"

namespace halvern::platform {
namespace {

// 2026-01-31T08:05:09.1234567 and friends, as ticks since 0001-01-01.
constexpr int64_t k20260131 = 639054435091234567;
constexpr int64_t k20000229 = 630874655995000000;  // 2000-02-29T23:59:59.5
constexpr int64_t kMax = 3155378975999999999;      // 9999-12-31T23:59:59.9999999

// The offset Windows gives for a UTC instant, computed independently.
int WindowsLocalOffsetMinutes(int64_t utcTicks) {
    const uint64_t ft = static_cast<uint64_t>(utcTicks - kFileTimeEpochTicks);
    FILETIME utcFt{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
    SYSTEMTIME utc{}, local{};
    EXPECT_TRUE(FileTimeToSystemTime(&utcFt, &utc));
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    FILETIME a{}, b{};
    SystemTimeToFileTime(&local, &a);
    SystemTimeToFileTime(&utc, &b);
    const auto ticks = [](FILETIME f) { return static_cast<int64_t>((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime); };
    return static_cast<int>((ticks(a) - ticks(b)) / kTicksPerMinute);
}

struct WriterCase {
    int64_t clockTicks;
    int offsetMinutes;
    const char* trimmed;
    const char* sevenDigits;
};

TEST(DateTimeOffsetText, WritesRoundTripFormsAndReadsThemBack) {
    const WriterCase cases[] = {
        {k20260131, 0, "2026-01-31T08:05:09.1234567+00:00", "2026-01-31T08:05:09.1234567+00:00"},
        {k20260131 - 34567, 0, "2026-01-31T08:05:09.12+00:00", "2026-01-31T08:05:09.1200000+00:00"},
        {k20260131 - 1234567, 480, "2026-01-31T08:05:09+08:00", "2026-01-31T08:05:09.0000000+08:00"},
        {k20260131 - 1234566, 0, "2026-01-31T08:05:09.0000001+00:00", "2026-01-31T08:05:09.0000001+00:00"},
        {k20000229, -330, "2000-02-29T23:59:59.5-05:30", "2000-02-29T23:59:59.5000000-05:30"},
        {k20000229, -840, "2000-02-29T23:59:59.5-14:00", "2000-02-29T23:59:59.5000000-14:00"},
        {0, 0, "0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00.0000000+00:00"},
        {kFileTimeEpochTicks, 0, "1601-01-01T00:00:00+00:00", "1601-01-01T00:00:00.0000000+00:00"},
        {kUnixEpochTicks, 0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.0000000+00:00"},
        {kMax, 0, "9999-12-31T23:59:59.9999999+00:00", "9999-12-31T23:59:59.9999999+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trimmed);
        const auto value = DateTimeOffset::FromClock(c.clockTicks, c.offsetMinutes);
        EXPECT_EQ(value.ToRoundTripTrimmed(), c.trimmed);
        EXPECT_EQ(value.ToRoundTripSevenDigits(), c.sevenDigits);
        for (const char* text : {c.trimmed, c.sevenDigits}) {
            const auto back = DateTimeOffset::TryParseIso8601(text);
            ASSERT_TRUE(back.has_value()) << text;
            EXPECT_EQ(back->ClockTicks(), c.clockTicks);
            EXPECT_EQ(back->OffsetMinutes(), c.offsetMinutes);
        }
    }
    // Offset zero is written as a number, never as "Z", also after ToUtc.
    const auto utc = DateTimeOffset::FromClock(k20260131, 120).ToUtc();
    EXPECT_EQ(utc.ToRoundTripTrimmed(), "2026-01-31T06:05:09.1234567+00:00");
    EXPECT_EQ(DateTimeOffset().ToRoundTripTrimmed(), "0001-01-01T00:00:00+00:00");
}

TEST(DateTimeOffsetText, RejectsValuesOutsideTheRange) {
    EXPECT_THROW(DateTimeOffset::FromClock(-1, 0), ArgumentException);
    EXPECT_THROW(DateTimeOffset::FromClock(kMax + 1, 0), ArgumentException);
    EXPECT_THROW(DateTimeOffset::FromClock(k20260131, 841), ArgumentException);
    EXPECT_THROW(DateTimeOffset::FromClock(k20260131, -841), ArgumentException);
    // The instant itself must exist: midnight of 0001-01-01 at +01:00 is before it.
    EXPECT_THROW(DateTimeOffset::FromClock(0, 60), ArgumentException);
    EXPECT_THROW(DateTimeOffset::FromUtcTicks(kMax, 60), ArgumentException);
}

struct ReadCase {
    const char* text;
    int64_t clockTicks;
    int offsetMinutes;
};

TEST(DateTimeOffsetText, ReadsTheExtendedIso8601Profile) {
    const int64_t minute0805 = k20260131 - 9 * kTicksPerSecond - 1234567;
    const ReadCase cases[] = {
        {"2026-01-31T08:05:09.1234567Z", k20260131, 0},
        {"2026-01-31T08:05:09.1234567-00:00", k20260131, 0},
        {"2026-01-31T08:05:09.1234567+05:45", k20260131, 345},
        {"2026-01-31T08:05:09.1234567-08", k20260131, -480},
        {"2026-01-31T08:05:09.1234567+14:00", k20260131, 840},
        // Digits past the seventh are read and dropped, not rounded.
        {"2026-01-31T08:05:09.1234567999999999+00:00", k20260131, 0},
        {"2026-01-31T08:05:09.1Z", k20260131 - 234567, 0},
        {"2026-01-31T08:05:09Z", k20260131 - 1234567, 0},
        {"2026-01-31T08:05+01:00", minute0805, 60},
        {"2026-01-31T08:05Z", minute0805, 0},
        {"2000-02-29T23:59:59.5-05:30", k20000229, -330},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = DateTimeOffset::TryParseIso8601(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->ClockTicks(), c.clockTicks);
        EXPECT_EQ(value->OffsetMinutes(), c.offsetMinutes);
    }
}

TEST(DateTimeOffsetText, WithoutOffsetTakesTheLocalOffsetOfThatTime) {
    // January and July differ where the local zone keeps daylight time.
    for (const char* text : {"2026-01-15T12:00:00", "2026-07-15T12:00:00.5", "2026-07-15T12:00", "2026-01-15"}) {
        SCOPED_TRACE(text);
        const auto value = DateTimeOffset::TryParseIso8601(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->OffsetMinutes(), WindowsLocalOffsetMinutes(value->UtcTicks()));
        const std::string written = value->ToRoundTripTrimmed();
        EXPECT_EQ(written.substr(0, std::string_view(text).size()), text) << written;
    }
}

TEST(DateTimeOffsetText, RejectsTextOutsideTheProfile) {
    const char* cases[] = {
        "",
        "2026",
        "2026-01",
        "2026-1-31",
        "2026/01/31",
        " 2026-01-31",
        "2026-01-31 ",
        "2026-01-31Z",
        "2026-01-31T08",
        "2026-01-31T8:05",
        "2026-01-31 08:05:09",
        "2026-01-31t08:05:09",
        "2026-01-31T08:05:09z",
        "2026-01-31T08:05:09.",
        "2026-01-31T08:05:09.Z",
        "2026-01-31T08:05:09,5Z",
        "2026-01-31T08:05:09.12345678901234567Z",  // 17 fraction digits
        "2026-01-31T08:05:09Zjunk",
        "2026-01-31T08:05:09+0800",
        "2026-01-31T08:05:09+8:00",
        "2026-01-31T08:05:09+08:00:00",
        "2026-01-31T08:05:09+08:60",
        "2026-01-31T08:05:09+14:01",
        "2026-01-31T08:05:09-15:00",
        "2026-00-10",
        "2026-13-01",
        "2026-01-00",
        "2026-01-32",
        "2026-02-29",
        "1900-02-29",
        "2026-04-31",
        "0000-01-01",
        "2026-01-31T24:00",
        "2026-01-31T23:60",
        "2026-01-31T23:59:60Z",
        "0001-01-01T00:00:00+01:00",  // before the first instant
        "9999-12-31T23:59:59-01:00",  // after the last instant
        "\xEF\xBC\x92" "026-01-31",   // full-width digit
    };
    for (const char* text : cases) {
        EXPECT_FALSE(DateTimeOffset::TryParseIso8601(text).has_value()) << text;
    }
    // Leap days that exist are read.
    EXPECT_TRUE(DateTimeOffset::TryParseIso8601("2000-02-29T00:00Z").has_value());
    EXPECT_TRUE(DateTimeOffset::TryParseIso8601("2024-02-29T00:00Z").has_value());
}

TEST(DateTimeOffsetCompare, ComparesInstantsAcrossOffsets) {
    const auto ten = *DateTimeOffset::TryParseIso8601("2026-01-31T10:00:00+02:00");
    const auto eight = *DateTimeOffset::TryParseIso8601("2026-01-31T08:00:00+00:00");
    const auto later = *DateTimeOffset::TryParseIso8601("2026-01-31T08:00:00.0000001Z");
    const auto west = *DateTimeOffset::TryParseIso8601("2026-01-31T03:00:00-05:00");
    EXPECT_TRUE(ten == eight);
    EXPECT_TRUE(west == eight);
    EXPECT_NE(ten.ToRoundTripTrimmed(), eight.ToRoundTripTrimmed());
    EXPECT_FALSE(later == eight);
    EXPECT_TRUE(eight < later);
    EXPECT_TRUE(later > ten);
    EXPECT_EQ(ten.ToUtc().ToRoundTripTrimmed(), "2026-01-31T08:00:00+00:00");
    EXPECT_EQ(DateTimeOffset::FromUtcTicks(eight.UtcTicks(), -300).ToRoundTripTrimmed(), "2026-01-31T03:00:00-05:00");
    EXPECT_EQ(eight.AddTicks(1), later);
}

TEST(DateTimeOffsetClock, NowIsLocalTimeOfTheCurrentInstant) {
    const auto before = DateTimeOffset::UtcNow();
    const auto now = DateTimeOffset::Now();
    const auto after = DateTimeOffset::UtcNow();
    EXPECT_EQ(before.OffsetMinutes(), 0);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LT(after.UtcTicks() - before.UtcTicks(), 5 * kTicksPerSecond);
    EXPECT_EQ(now.OffsetMinutes(), WindowsLocalOffsetMinutes(now.UtcTicks()));
    EXPECT_EQ(now.ClockTicks(), now.UtcTicks() + int64_t{now.OffsetMinutes()} * kTicksPerMinute);

    // The log form of the current time: seven digits and a numeric offset.
    const std::string text = now.ToRoundTripSevenDigits();
    ASSERT_EQ(text.size(), 33u) << text;
    EXPECT_EQ(text[19], '.');
    EXPECT_TRUE(text[27] == '+' || text[27] == '-') << text;
    EXPECT_EQ(text[30], ':');
}

}  // namespace
}  // namespace halvern::platform
