// The job file's mapping: exact bytes written, and the reading rules.
#include <gtest/gtest.h>

#include <string>

#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::updater {
namespace {

using platform::DateTimeOffset;


// Checks how an UpdateJob turns into JSON text and back. One group compares the written text, down
// to line ends and escapes, and sends a fully filled job through SerializeJob and DeserializeJob.
// The other feeds hand-written documents to the reader: odd key case, nulls, wrong types, byte
// order marks and escapes. The results to keep apart are an empty optional for a null document, a
// JsonException for bad content, and an absent text inside a job that was read. This helper parses
// the dates the tests need; on a bad text it records a failure and returns a default date, so the
// test runs on.
DateTimeOffset ParseDate(const char* text) {
    auto parsed = DateTimeOffset::TryParseIso8601(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(DateTimeOffset());
}

TEST(JobFileWrite, NewJobWritesEveryPropertyInOrderWithNullsForAbsentTexts) {
    const std::string expected =
        "{\r\n"
        "  \"prepareOnly\": false,\r\n"
        "  \"bootstrapInstallation\": false,\r\n"
        "  \"factoryReleaseId\": null,\r\n"
        "  \"targetBuild\": 0,\r\n"
        "  \"factoryWorkerPath\": null,\r\n"
        "  \"preparedWorkerPath\": null,\r\n"
        "  \"schemaVersion\": 1,\r\n"
        "  \"version\": \"\",\r\n"
        "  \"stableUrl\": \"\",\r\n"
        "  \"apiOrigin\": \"\",\r\n"
        "  \"fileName\": \"\",\r\n"
        "  \"expectedSize\": 0,\r\n"
        "  \"sha256\": \"\",\r\n"
        "  \"keepOnlyCurrentInstaller\": false,\r\n"
        "  \"installerPath\": \"\",\r\n"
        "  \"statusPath\": \"\",\r\n"
        "  \"browserExecutable\": \"\",\r\n"
        "  \"installDirectory\": \"\",\r\n"
        "  \"createdAtUtc\": \"0001-01-01T00:00:00\\u002B00:00\"\r\n"
        "}";
    EXPECT_EQ(UpdateJsonContext::SerializeJob(UpdateJob{}), expected);
}

UpdateJob FullJob() {
    UpdateJob job;
    job.PrepareOnly = true;
    job.BootstrapInstallation = true;
    job.FactoryReleaseId = "rel-7";
    // Negative on purpose, to show that the sign survives the round trip.
    job.TargetBuild = -42;
    job.FactoryWorkerPath = "C:\\w\\worker.exe";
    job.PreparedWorkerPath = std::nullopt;
    job.SchemaVersion = 1;
    job.Version = "2.0.1";
    job.StableUrl = "https://u.example/stable?a=1&b=2";
    job.ApiOrigin = "https://u.example";
    job.FileName = "浏览器安装.exe";
    // Larger than 32 bits can hold, so a narrower field or parser would fail the round trip.
    job.ExpectedSize = 123456789012;
    job.Sha256 = std::string(64, 'a');
    job.KeepOnlyCurrentInstaller = true;
    job.InstallerPath = "C:\\updates\\浏览器安装.exe";
    job.StatusPath = "C:\\updates\\status.json";
    job.BrowserExecutable = "C:\\b\\browser.exe";
    job.InstallDirectory = "C:\\b";
    // The half second and the non-zero offset make a loss of fractions or a conversion to UTC
    // visible.
    job.CreatedAtUtc = ParseDate("2026-01-31T08:05:09.5+02:00");
    return job;
}

TEST(JobFileWrite, FullJobEscapesAndRoundTrips) {
    const UpdateJob job = FullJob();
    const std::string text = UpdateJsonContext::SerializeJob(job);
    EXPECT_NE(text.find("  \"targetBuild\": -42,\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"stableUrl\": \"https://u.example/stable?a=1\\u0026b=2\",\r\n"), std::string::npos);
    EXPECT_NE(text.find("  \"fileName\": \"\\u6D4F\\u89C8\\u5668\\u5B89\\u88C5.exe\",\r\n"), std::string::npos);
    EXPECT_NE(text.find("  \"installDirectory\": \"C:\\\\b\",\r\n"), std::string::npos);
    EXPECT_NE(text.find("  \"preparedWorkerPath\": null,\r\n"), std::string::npos);
    EXPECT_NE(text.find("  \"createdAtUtc\": \"2026-01-31T08:05:09.5\\u002B02:00\"\r\n}"), std::string::npos);
    // Read as unsigned char because a plain char may be signed; bytes from 0x80 up would then be
    // negative and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80) << "the file must be pure ASCII";

    const auto read = UpdateJsonContext::DeserializeJob(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->PrepareOnly, job.PrepareOnly);
    EXPECT_EQ(read->BootstrapInstallation, job.BootstrapInstallation);
    EXPECT_EQ(read->FactoryReleaseId, job.FactoryReleaseId);
    EXPECT_EQ(read->TargetBuild, job.TargetBuild);
    EXPECT_EQ(read->FactoryWorkerPath, job.FactoryWorkerPath);
    EXPECT_EQ(read->PreparedWorkerPath, std::nullopt);
    EXPECT_EQ(read->Version, job.Version);
    EXPECT_EQ(read->StableUrl, job.StableUrl);
    EXPECT_EQ(read->ApiOrigin, job.ApiOrigin);
    EXPECT_EQ(read->FileName, job.FileName);
    EXPECT_EQ(read->ExpectedSize, job.ExpectedSize);
    EXPECT_EQ(read->Sha256, job.Sha256);
    EXPECT_EQ(read->KeepOnlyCurrentInstaller, job.KeepOnlyCurrentInstaller);
    EXPECT_EQ(read->InstallerPath, job.InstallerPath);
    EXPECT_EQ(read->StatusPath, job.StatusPath);
    EXPECT_EQ(read->BrowserExecutable, job.BrowserExecutable);
    EXPECT_EQ(read->InstallDirectory, job.InstallDirectory);
    // Ticks and offset are compared separately: +02:00 must come back as 2 × 60 = 120 minutes, not
    // merely as an equal moment.
    EXPECT_EQ(read->CreatedAtUtc.ClockTicks(), job.CreatedAtUtc.ClockTicks());
    EXPECT_EQ(read->CreatedAtUtc.OffsetMinutes(), 120);
}

TEST(JobFileRead, KeysIgnoreCaseUnknownKeysIgnoredMissingKeysKeepDefaults) {
    // Mixes three spellings of key case with an unknown nested object and an unknown null, both of
    // which the reader has to step over. Properties left out keep the values of a new job, so
    // SchemaVersion is 1 and not 0.
    const auto job = UpdateJsonContext::DeserializeJob(
        R"({"StatusPath": "C:\\s\\status.json", "VERSION": "1.2.3", "prepareonly": true,
            "unknownKey": {"nested": [1, 2]}, "another": null,
            "CreatedAtUtc": "2026-01-31T10:00:00+02:00"})");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->StatusPath, "C:\\s\\status.json");
    EXPECT_EQ(job->Version, "1.2.3");
    EXPECT_TRUE(job->PrepareOnly);
    EXPECT_EQ(job->SchemaVersion, 1);
    EXPECT_EQ(job->FactoryReleaseId, std::nullopt);
    EXPECT_EQ(job->Sha256, std::string());
    EXPECT_EQ(job->TargetBuild, 0);
    // 10:00 at +02:00 is 08:00 UTC, so the two dates differ in clock reading and offset but name
    // the same moment.
    EXPECT_TRUE(job->CreatedAtUtc.SameInstant(ParseDate("2026-01-31T08:00:00+00:00")));
}

TEST(JobFileRead, NullDocumentYieldsNoJob) {
    EXPECT_FALSE(UpdateJsonContext::DeserializeJob("null").has_value());
    // White space around the literal, line breaks included, changes nothing.
    EXPECT_FALSE(UpdateJsonContext::DeserializeJob(" \r\n null \n").has_value());
}

TEST(JobFileRead, NullTextPropertiesHoldNoText) {
    const auto job = UpdateJsonContext::DeserializeJob(
        R"({"version": null, "fileName": null, "sha256": null, "statusPath": null, "factoryReleaseId": null})");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Version, std::nullopt);
    EXPECT_EQ(job->FileName, std::nullopt);
    EXPECT_EQ(job->Sha256, std::nullopt);
    EXPECT_EQ(job->StatusPath, std::nullopt);
    EXPECT_FALSE(job->IsFactoryJob());
    // installerPath is missing from the document, not null, so it keeps its empty default while
    // the properties given as null hold no text.
    EXPECT_EQ(job->InstallerPath, std::string());
}

TEST(JobFileRead, MalformedOrWronglyTypedContentFailsWithJsonError) {
    // The reader converts nothing: a number in quotes, 1 for true, or null for a number, flag or
    // date all fail. 4294967296 is 2^32, one more than 32 bits can hold. Comments, a trailing
    // comma and a second document after the first are refused too, and empty input is an error,
    // unlike the document "null".
    const char* cases[] = {
        R"({"targetBuild": "5"})",
        R"({"schemaVersion": "1"})",
        R"({"expectedSize": 1.5})",
        R"({"schemaVersion": 4294967296})",
        R"({"prepareOnly": null})",
        R"({"prepareOnly": "true"})",
        R"({"prepareOnly": 1})",
        R"({"targetBuild": null})",
        R"({"createdAtUtc": null})",
        R"({"createdAtUtc": "yesterday"})",
        R"({"createdAtUtc": 5})",
        R"({"version": 5})",
        R"({"statusPath": ["a"]})",
        R"({"version": "1" /* comment */})",
        R"({"version": "1",})",
        R"({"version": "1")",
        R"({"version": "1"} {})",
        R"([])",
        R"("text")",
        "",
    };
    for (const char* text : cases) {
        EXPECT_THROW(UpdateJsonContext::DeserializeJob(text), JsonException) << text;
    }
}

// Produces the bytes of a UTF-16 file, byte order mark included, from UTF-8 text. Each unit is
// split by hand, so the result does not depend on the machine's own byte order: U+6D4F becomes 4F
// 6D in little endian and 6D 4F in big endian.
std::string Utf16Bytes(const std::string& utf8, bool bigEndian) {
    const std::wstring wide = platform::ToWide(utf8);
    std::string bytes = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (wchar_t unit : wide) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>((unit >> 8) & 0xFF);
        if (bigEndian) {
            bytes += high;
            bytes += low;
        } else {
            bytes += low;
            bytes += high;
        }
    }
    return bytes;
}

TEST(JobFileRead, ByteOrderMarkNamesTheEncoding) {
    const std::string json = "{\r\n  \"version\": \"1.0\",\n  \"fileName\": \"浏览器.exe\"\r\n}";
    // The same document four times: UTF-8 with a mark, UTF-16 in both byte orders, and UTF-8
    // without a mark, which is what the reader must assume when none is present.
    const std::string files[] = {
        "\xEF\xBB\xBF" + json,
        Utf16Bytes(json, false),
        Utf16Bytes(json, true),
        json,
    };
    for (const std::string& bytes : files) {
        const auto job = UpdateJsonContext::DeserializeJob(bytes);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->Version, "1.0");
        EXPECT_EQ(job->FileName, "浏览器.exe");
    }
}

TEST(JobFileRead, AcceptsAnyValidEscape) {
    const auto job = UpdateJsonContext::DeserializeJob(
        R"({"fileName": "\u6d4f\u89c8\/x\"y\ud83d\ude00.exe", "version": "a\tb"})");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->FileName, "浏览/x\"y😀.exe");
    EXPECT_EQ(job->Version, "a\tb");
}

}  // namespace
}  // namespace halvern::updater
