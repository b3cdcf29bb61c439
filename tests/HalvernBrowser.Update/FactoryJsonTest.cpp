#include <gtest/gtest.h>

#include <unordered_set>

#include "HalvernBrowser.Update/FactoryUpdateJson.h"
#include "Platform/Errors.h"

namespace halvern::update {
namespace {

using platform::DateTimeOffset;

const char* const kFullSettings = R"({
  "Server": "https://factory.example.test/",
  "HOLDAUTOMATICUPDATES": true,
  "unknown": {"nested": [1, 2]},
  "selected": {
    "releaseId": "abc", "version": "1.2.3", "build": 9007199254740993, "rid": "win-x64", "kind": "exe",
    "fileName": "setup.exe", "size": 42, "sha256": "def", "downloadPath": "p/setup.exe",
    "expiresAt": "2030-05-01T10:00:00+02:00", "releaseNotes": null
  }
})";

TEST(FactoryJson, ReadsEveryFieldIgnoringKeyCase) {
    const std::optional<FactoryUpdateSettings> settings = FactoryUpdateJson::DeserializeSettings(kFullSettings);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->Server, "https://factory.example.test/");
    EXPECT_TRUE(settings->HoldAutomaticUpdates);
    ASSERT_TRUE(settings->Selected.has_value());
    const FactoryUpdateRelease& r = *settings->Selected;
    EXPECT_EQ(r.ReleaseId, "abc");
    EXPECT_EQ(r.Version, "1.2.3");
    EXPECT_EQ(r.Build, 9007199254740993LL);
    EXPECT_EQ(r.Rid, "win-x64");
    EXPECT_EQ(r.Kind, "exe");
    EXPECT_EQ(r.FileName, "setup.exe");
    EXPECT_EQ(r.Size, 42);
    EXPECT_EQ(r.Sha256, "def");
    EXPECT_EQ(r.DownloadPath, "p/setup.exe");
    EXPECT_EQ(r.ExpiresAt.UtcTicks(), DateTimeOffset::TryParseIso8601("2030-05-01T08:00:00Z")->UtcTicks());
    EXPECT_EQ(r.ExpiresAt.OffsetMinutes(), 120);
    EXPECT_FALSE(r.ReleaseNotes.has_value());
}

TEST(FactoryJson, AbsentKeysAndNullsGiveDefaults) {
    const auto empty = FactoryUpdateJson::DeserializeSettings("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->Server.has_value());  // no text, unlike the missing file's ""
    EXPECT_FALSE(empty->HoldAutomaticUpdates);
    EXPECT_FALSE(empty->Selected.has_value());

    const auto nulls = FactoryUpdateJson::DeserializeSettings(R"({"server": null, "selected": null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->Server.has_value());
    EXPECT_FALSE(nulls->Selected.has_value());

    const auto bare = FactoryUpdateJson::DeserializeSettings(R"({"selected": {}})");
    ASSERT_TRUE(bare.has_value() && bare->Selected.has_value());
    EXPECT_EQ(*bare->Selected, FactoryUpdateRelease{});

    EXPECT_FALSE(FactoryUpdateJson::DeserializeSettings(" null ").has_value());
}

TEST(FactoryJson, WrongValueKindsAndBadDocumentsAreJsonErrors) {
    const char* const cases[] = {
        "",
        "\xEF\xBB\xBF{}",
        "{",
        "{} {}",
        "[]",
        "\"text\"",
        "{\"server\": 1}",
        "{\"server\": \"a\",}",
        "// comment\n{}",
        "{\"holdAutomaticUpdates\": \"true\"}",
        "{\"holdAutomaticUpdates\": 1}",
        "{\"holdAutomaticUpdates\": null}",
        "{\"selected\": []}",
        "{\"selected\": \"release\"}",
        "{\"selected\": {\"build\": \"5\"}}",
        "{\"selected\": {\"build\": 5.5}}",
        "{\"selected\": {\"build\": 9223372036854775808}}",
        "{\"selected\": {\"size\": null}}",
        "{\"selected\": {\"version\": 1}}",
        "{\"selected\": {\"expiresAt\": null}}",
        "{\"selected\": {\"expiresAt\": 0}}",
        "{\"selected\": {\"expiresAt\": \"tomorrow\"}}",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_THROW(FactoryUpdateJson::DeserializeSettings(json), JsonException);
    }
}

TEST(FactoryJson, CatalogRecords) {
    const auto envelope = FactoryUpdateJson::DeserializeCatalog(
        R"({"CODE": 200, "data": {"Items": [{"releaseId": "a", "build": 5}, null]}})");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->Code, 200);
    ASSERT_TRUE(envelope->Data.has_value() && envelope->Data->Items != nullptr);
    ASSERT_EQ(envelope->Data->Items->size(), 2u);
    EXPECT_EQ((*envelope->Data->Items)[0]->Build, 5);
    EXPECT_FALSE((*envelope->Data->Items)[1].has_value());

    const auto noItems = FactoryUpdateJson::DeserializeCatalog(R"({"code": 200, "data": {"items": null}})");
    ASSERT_TRUE(noItems.has_value() && noItems->Data.has_value());
    EXPECT_EQ(noItems->Data->Items, nullptr);
    const auto noData = FactoryUpdateJson::DeserializeCatalog(R"({"code": 200, "data": null})");
    ASSERT_TRUE(noData.has_value());
    EXPECT_FALSE(noData->Data.has_value());
    EXPECT_FALSE(FactoryUpdateJson::DeserializeCatalog("null").has_value());

    for (const char* bad : {R"({"code": "200"})", R"({"code": 4294967296})", R"({"data": []})", R"({"data": {"items": {}}})",
                            R"({"data": {"items": [1]}})", "\xEF\xBB\xBF{}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(FactoryUpdateJson::DeserializeCatalog(bad), JsonException);
    }

    // Data records are equal only for the very same array.
    const auto again = FactoryUpdateJson::DeserializeCatalog(
        R"({"code": 200, "data": {"items": [{"releaseId": "a", "build": 5}, null]}})");
    EXPECT_NE(*envelope, *again);
    EXPECT_EQ(*envelope, *envelope);
}

FactoryUpdateRelease SampleRelease() {
    FactoryUpdateRelease r;
    r.ReleaseId = std::string(64, 'a');
    r.Version = "1.2.3";
    r.Build = 3;
    r.Rid = "win-x64";
    r.Kind = "exe";
    r.FileName = "setup.exe";
    r.Size = 10;
    r.Sha256 = std::string(64, 'b');
    r.DownloadPath = "p/setup.exe";
    r.ExpiresAt = *DateTimeOffset::TryParseIso8601("2030-01-01T12:00:00+00:00");
    r.ReleaseNotes = "notes";
    return r;
}

TEST(FactoryRecords, EqualityIsExactTextAndSameInstant) {
    const FactoryUpdateRelease base = SampleRelease();
    FactoryUpdateRelease shifted = base;
    shifted.ExpiresAt = *DateTimeOffset::TryParseIso8601("2030-01-01T20:00:00+08:00");
    EXPECT_EQ(base, shifted);
    EXPECT_EQ(HashOf(base), HashOf(shifted));

    using Edit = void (*)(FactoryUpdateRelease&);
    const Edit edits[] = {
        [](FactoryUpdateRelease& r) { r.ReleaseId = std::string(64, 'A'); },
        [](FactoryUpdateRelease& r) { r.Version = "1.2.4"; },
        [](FactoryUpdateRelease& r) { r.Build = 4; },
        [](FactoryUpdateRelease& r) { r.Rid.reset(); },
        [](FactoryUpdateRelease& r) { r.Kind = "EXE"; },
        [](FactoryUpdateRelease& r) { r.FileName = "Setup.exe"; },
        [](FactoryUpdateRelease& r) { r.Size = 11; },
        [](FactoryUpdateRelease& r) { r.Sha256 = std::string(64, 'B'); },
        [](FactoryUpdateRelease& r) { r.DownloadPath = "p/setup.exe?x"; },
        [](FactoryUpdateRelease& r) { r.ExpiresAt = r.ExpiresAt.AddTicks(1); },
        [](FactoryUpdateRelease& r) { r.ReleaseNotes = std::string(); },
    };
    std::unordered_set<size_t> hashes{HashOf(base)};
    for (size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        FactoryUpdateRelease changed = base;
        edits[i](changed);
        EXPECT_NE(base, changed);
        hashes.insert(HashOf(changed));
    }
    // Every field takes part in the hash.
    EXPECT_EQ(hashes.size(), std::size(edits) + 1);

    FactoryUpdateRelease noNotes = base, noNotesEither = base;
    noNotes.ReleaseNotes.reset();
    noNotesEither.ReleaseNotes.reset();
    EXPECT_EQ(noNotes, noNotesEither);
    EXPECT_EQ(HashOf(noNotes), HashOf(noNotesEither));
}

TEST(FactoryRecords, SettingsCompareSelectedByReleaseEquality) {
    FactoryUpdateSettings a{std::string("https://f.example.test/"), true, SampleRelease()};
    FactoryUpdateSettings b = a;
    b.Selected->ExpiresAt = *DateTimeOffset::TryParseIso8601("2030-01-01T07:00:00-05:00");
    EXPECT_EQ(a, b);
    b.Selected.reset();
    EXPECT_NE(a, b);
    a.Selected.reset();
    EXPECT_EQ(a, b);
    b.Server = std::string("https://F.example.test/");
    EXPECT_NE(a, b);
    b = a;
    b.HoldAutomaticUpdates = false;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvern::update
