#include <gtest/gtest.h>

#include <windows.h>

#include "HalvernBrowser.Update/AppApi.h"
#include "HalvernBrowser.Update/AppStubRelease.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "Platform/Errors.h"
#include "Platform/Text.h"
#include "Platform/Uri.h"

namespace halvern::update {
namespace {

using platform::ToWide;

// Sets (or, for none, removes) the API base variable and restores it afterwards.
class ScopedApiBase {
public:
    explicit ScopedApiBase(const OptionalText& value) {
        wchar_t buffer[4096];
        const DWORD length = GetEnvironmentVariableW(L"HALVERN_API_BASE", buffer, 4096);
        if (length > 0 && length < 4096) saved_ = std::wstring(buffer, length);
        if (value) {
            SetEnvironmentVariableW(L"HALVERN_API_BASE", ToWide(*value).c_str());
        } else {
            SetEnvironmentVariableW(L"HALVERN_API_BASE", nullptr);
        }
    }
    ~ScopedApiBase() { SetEnvironmentVariableW(L"HALVERN_API_BASE", saved_ ? saved_->c_str() : nullptr); }
    ScopedApiBase(const ScopedApiBase&) = delete;
    ScopedApiBase& operator=(const ScopedApiBase&) = delete;

private:
    std::optional<std::wstring> saved_;
};

TEST(AppApi, DefaultBaseIsAnHttpsOriginFollowedByV1) {
    const std::string base = AppApi::DefaultApiBase();
    const platform::Uri uri = platform::Uri::ParseAbsolute(base);
    EXPECT_EQ(uri.Scheme(), "https");
    EXPECT_FALSE(uri.ExplicitPort().has_value());
    EXPECT_FALSE(uri.HasUserInfo());
    EXPECT_EQ(uri.Path(), "/v1");
    EXPECT_TRUE(uri.Query().empty());
    EXPECT_TRUE(uri.Fragment().empty());
    EXPECT_EQ(base, uri.Origin() + "/v1");
}

TEST(AppApi, BaseComesFromTheVariableWithoutTrailingSlashes) {
    const std::string fallback = AppApi::DefaultApiBase();
    struct Case {
        OptionalText value;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"   ", fallback},
        {"\t \t", fallback},
        {"http://127.0.0.1:5000/api", "http://127.0.0.1:5000/api"},
        {"https://api.example.test/v2///", "https://api.example.test/v2"},
        {"https://api.example.test/", "https://api.example.test"},
        // White space stays, so a slash before it stays too.
        {"  https://api.example.test/v1 ", "  https://api.example.test/v1 "},
        {" https://api.example.test/v1/", " https://api.example.test/v1"},
        // No validation here: it fails where it is parsed.
        {"not a url/", "not a url"},
    };
    for (const Case& c : cases) {
        const ScopedApiBase variable(c.value);
        EXPECT_EQ(AppApi::GetApiBase(), c.expected) << (c.value ? "\"" + *c.value + "\"" : "(unset)");
    }
}

TEST(AppStubRelease, CombineJoinsWithExactlyOneSlash) {
    EXPECT_EQ(AppStubRelease::Combine("https://a.test/v1", "x"), "https://a.test/v1/x");
    EXPECT_EQ(AppStubRelease::Combine("https://a.test/v1///", "/x"), "https://a.test/v1/x");
    EXPECT_EQ(AppStubRelease::Combine("https://a.test/v1/", "x?y=1"), "https://a.test/v1/x?y=1");
    EXPECT_EQ(AppStubRelease::Combine("", "x"), "/x");
}

TEST(AppStubRelease, RequestAddresses) {
    struct Case {
        const char* base;
        OptionalText platform;
        OptionalText arch;
        const char* expected;
    };
    const Case cases[] = {
        {"https://api.example.test/v1", "windows", "x64", "https://api.example.test/v1/app/download/windows?arch=x64"},
        {"https://api.example.test/v1/", "windows", "x64", "https://api.example.test/v1/app/download/windows?arch=x64"},
        {"https://api.example.test/v1", "windows", "arm64",
         "https://api.example.test/v1/app/download/windows?arch=arm64"},
        // Without an architecture word "windows" still asks for x64.
        {"https://api.example.test/v1", "windows", std::nullopt,
         "https://api.example.test/v1/app/download/windows?arch=x64"},
        {"https://api.example.test/v1", "Windows", " ", "https://api.example.test/v1/app/download/Windows"},
        {"https://api.example.test/v1", "macos", "", "https://api.example.test/v1/app/download/macos"},
        {"https://api.example.test/v1", std::nullopt, std::nullopt, "https://api.example.test/v1/app/download/"},
        {"https://api.example.test/v1", "linux", "a b", "https://api.example.test/v1/app/download/linux?arch=a%20b"},
        {"https://api.example.test/v1", "windows", "x&y=1/\xC3\xA9~._-",
         "https://api.example.test/v1/app/download/windows?arch=x%26y%3D1%2F%C3%A9~._-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppStubRelease::BuildDownloadUri(c.base, c.platform, c.arch), c.expected) << c.expected;
    }
    EXPECT_EQ(AppStubRelease::GetDownloadPath(std::string("windows")), "/app/download/windows?arch=x64");
    EXPECT_EQ(AppStubRelease::GetDownloadPath(std::nullopt), "/app/download/");
}

TEST(AppStubRelease, OriginIsSchemeHostAndNonDefaultPort) {
    struct Case {
        const char* uri;
        const char* origin;
    };
    const Case cases[] = {
        {"https://api.example.test/v1", "https://api.example.test"},
        {"HTTPS://API.Example.Test:443/v1?x=1#f", "https://api.example.test"},
        {"https://user:pw@api.example.test:8443/v1", "https://api.example.test:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"http://[::1]:8080/v1", "http://[::1]:8080"},
    };
    for (const Case& c : cases) EXPECT_EQ(AppStubRelease::GetOrigin(c.uri), c.origin) << c.uri;

    for (const char* bad : {"/v1/app", "api.example.test/v1", "", " https://api.example.test/v1"}) {
        EXPECT_THROW(AppStubRelease::GetOrigin(bad), UriFormatException) << bad;
    }
}

TEST(AppStubRelease, PackageReferencePrefersAPathWithContent) {
    struct Case {
        OptionalText path;
        OptionalText url;
        OptionalText expected;
    };
    const Case cases[] = {
        {"packages/a.exe", "https://cdn.test/b.exe", "packages/a.exe"},
        {" \t", "https://cdn.test/b.exe", "https://cdn.test/b.exe"},
        {"", "https://cdn.test/b.exe", "https://cdn.test/b.exe"},
        {std::nullopt, "https://cdn.test/b.exe", "https://cdn.test/b.exe"},
        {std::nullopt, "  ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {" packages/a.exe", std::nullopt, " packages/a.exe"},  // kept as written
    };
    for (const Case& c : cases) {
        AppStubReleaseInfo info;
        info.DownloadPath = c.path;
        info.DownloadUrl = c.url;
        EXPECT_EQ(AppStubRelease::GetPackageReference(info), c.expected) << c.path.value_or("(none)");
    }
    EXPECT_EQ(AppStubRelease::FirstNonBlank({std::nullopt, "", " ", "a", "b"}), "a");
    EXPECT_EQ(AppStubRelease::FirstNonBlank({}), std::nullopt);
}

TEST(AppStubRelease, PackageAddressesResolveBelowTheApiBase) {
    struct Case {
        OptionalText reference;
        const char* base;
        OptionalText expected;
    };
    const Case cases[] = {
        {"packages/x.exe", "https://api.example.test/v1", "https://api.example.test/v1/packages/x.exe"},
        {"packages/x.exe", "https://api.example.test/v1/", "https://api.example.test/v1/packages/x.exe"},
        {"/packages/x.exe", "https://api.example.test/v1", "https://api.example.test/packages/x.exe"},
        {"../x.exe", "https://api.example.test/v1", "https://api.example.test/x.exe"},
        {"./a/../b.exe?s=1", "https://API.Example.Test:443/v1", "https://api.example.test/v1/b.exe?s=1"},
        {"//cdn.example.test/x.exe", "https://api.example.test/v1", "https://cdn.example.test/x.exe"},
        {"ftp://files.example.test/x.exe", "https://api.example.test/v1", "ftp://files.example.test/x.exe"},
        {"packages/a b.exe", "https://api.example.test/v1", "https://api.example.test/v1/packages/a%20b.exe"},
        // Absolute http(s) references are returned exactly as written.
        {"HTTPS://CDN.Example.Test:443/X.exe", "https://api.example.test/v1", "HTTPS://CDN.Example.Test:443/X.exe"},
        {"http://other.test/../x.exe", "https://api.example.test/v1", "http://other.test/../x.exe"},
        {std::nullopt, "https://api.example.test/v1", std::nullopt},
        {"", "not a base", ""},
        {"  ", "https://api.example.test/v1", "  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppStubRelease::ResolvePackageUri(c.reference, c.base), c.expected)
            << c.reference.value_or("(none)") << " against " << c.base;
    }
    EXPECT_THROW(AppStubRelease::ResolvePackageUri(std::string("packages/x.exe"), "not a base"), UriFormatException);
    EXPECT_THROW(AppStubRelease::ResolvePackageUri(std::string("x.exe"), " https://api.example.test/v1"),
                 UriFormatException);
}

// --- the descriptor's JSON ---------------------------------------------------

TEST(AppStubReleaseJson, ReadsEveryKeyInAnyLetterCase) {
    const char* const body = R"({
        "PLATFORM": "windows", "Arch": "x64", "packagetype": "full", "version": "2.0.1",
        "DownloadPath": "packages/setup.exe", "downloadURL": "https://cdn.test/setup.exe",
        "FileName": "Setup.exe", "FILESIZE": 9007199254740993, "SHA256": "ab12", "extra": {"x": [1]}
    })";
    const std::optional<AppStubReleaseInfo> info = AppStubRelease::Parse(body);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Platform, "windows");
    EXPECT_EQ(info->Arch, "x64");
    EXPECT_EQ(info->PackageType, "full");
    EXPECT_EQ(info->Version, "2.0.1");
    EXPECT_EQ(info->DownloadPath, "packages/setup.exe");
    EXPECT_EQ(info->DownloadUrl, "https://cdn.test/setup.exe");
    EXPECT_EQ(info->FileName, "Setup.exe");
    EXPECT_EQ(info->FileSize, 9007199254740993LL);
    EXPECT_EQ(info->Sha256, "ab12");
}

TEST(AppStubReleaseJson, AbsentKeysKeepDefaultsAndNullMeansNoDescriptor) {
    const auto empty = AppStubRelease::Parse("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->Platform || empty->Arch || empty->PackageType || empty->Version || empty->DownloadPath ||
                 empty->DownloadUrl || empty->FileName || empty->Sha256);
    EXPECT_EQ(empty->FileSize, 0);

    const auto nulls = AppStubRelease::Parse(R"({"platform": null, "fileName": null, "fileSize": 5})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->Platform.has_value());
    EXPECT_FALSE(nulls->FileName.has_value());
    EXPECT_EQ(nulls->FileSize, 5);

    EXPECT_FALSE(AppStubRelease::Parse("null").has_value());
    EXPECT_FALSE(AppStubRelease::Parse(" \r\n null \n").has_value());
}

TEST(AppStubReleaseJson, WrongKindsAndBadDocumentsAreJsonErrors) {
    const char* const cases[] = {
        "",
        "{",
        "not json",
        "[]",
        "\"text\"",
        "42",
        "{} {}",
        "{\"fileName\": \"a.exe\",}",
        "// comment\n{}",
        "\xEF\xBB\xBF{}",
        "{\"fileSize\": \"12\"}",
        "{\"fileSize\": 1.5}",
        "{\"fileSize\": 9223372036854775808}",
        "{\"fileSize\": null}",
        "{\"fileSize\": true}",
        "{\"sha256\": 12}",
        "{\"platform\": [\"windows\"]}",
        "{\"version\": {}}",
    };
    for (const char* body : cases) EXPECT_THROW(AppStubRelease::Parse(body), JsonException) << body;
    EXPECT_EQ(AppStubRelease::Parse("{\"fileSize\": -9223372036854775808}")->FileSize, INT64_MIN);
}

TEST(AppStubReleaseJson, WritesAllNineKeysInOrderAndReadsThemBack) {
    EXPECT_EQ(AppStubReleaseJson::Serialize(AppStubReleaseInfo{}),
              "{\"platform\":null,\"arch\":null,\"packageType\":null,\"version\":null,\"downloadPath\":null,"
              "\"downloadUrl\":null,\"fileName\":null,\"fileSize\":0,\"sha256\":null}");

    AppStubReleaseInfo info;
    info.Platform = "windows";
    info.Version = "1.0 \"beta\" <x>";
    info.FileName = "\xE5\xAE\x89\xE8\xA3\x85.exe";
    info.FileSize = 123;
    const std::optional<AppStubReleaseInfo> back = AppStubRelease::Parse(AppStubReleaseJson::Serialize(info));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Platform, info.Platform);
    EXPECT_EQ(back->Version, info.Version);
    EXPECT_EQ(back->FileName, info.FileName);
    EXPECT_EQ(back->FileSize, 123);
    EXPECT_FALSE(back->Arch.has_value());
}

// --- compatibility -----------------------------------------------------------

TEST(PackageCompatibility, ArchitectureWords) {
    EXPECT_EQ(AppUpdatePlatform::ArchName(ProcessorArchitecture::X86), "x86");
    EXPECT_EQ(AppUpdatePlatform::ArchName(ProcessorArchitecture::X64), "x64");
    EXPECT_EQ(AppUpdatePlatform::ArchName(ProcessorArchitecture::Arm64), "arm64");
    EXPECT_EQ(AppUpdatePlatform::ArchName(ProcessorArchitecture::Arm), std::nullopt);
    EXPECT_EQ(AppUpdatePlatform::ArchName(static_cast<ProcessorArchitecture>(99)), std::nullopt);
}

TEST(PackageCompatibility, RuleTable) {
    struct Case {
        OptionalText type;
        OptionalText platform;
        OptionalText arch;
        OptionalText fileName;
        const char* targetPlatform;
        const char* targetArch;
        bool expected;
    };
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {"full", "windows", "x64", "setup.exe", "windows", "x64", true},
        {"FULL", "Windows", "X64", "Setup.EXE", "windows", "x64", true},
        // Target words are exact.
        {"FULL", "Windows", "X64", "Setup.EXE", "Windows", "x64", false},
        {none, none, none, "setup.msi", "windows", "x64", true},
        {" ", "", "\t", "setup.MSI", "windows", "arm64", true},
        {"delta", "windows", "x64", "setup.exe", "windows", "x64", false},
        {"fullx", "windows", "x64", "setup.exe", "windows", "x64", false},
        {"full", "macos", "x64", "setup.exe", "windows", "x64", false},
        {"full", "windows", "arm64", "setup.exe", "windows", "x64", false},
        {"full", "windows", "x86", "setup.exe", "windows", "x64", false},
        {"full", "windows", "Universal", "setup.exe", "windows", "x64", true},
        {"full", "windows", "universal", "setup.exe", "windows", "arm64", true},
        {"full", "windows", "x64", "setup.zip", "windows", "x64", false},
        {"full", "windows", "x64", "setup.exe.zip", "windows", "x64", false},
        {"full", "windows", "x64", "setup.", "windows", "x64", false},
        {"full", "windows", "x64", "setup", "windows", "x64", false},
        // The dot must come after the last separator.
        {"full", "windows", "x64", "dir.exe\\setup", "windows", "x64", false},
        {"full", "windows", "x64", "dir.v1/setup.exe", "windows", "x64", true},
        {"full", "windows", "x64", ".exe", "windows", "x64", true},
        {"full", "windows", "x64", none, "windows", "x64", true},
        {"full", "windows", "x64", "  ", "windows", "x64", true},
        {"full", "macos", "universal", none, "macos", "arm64", false},
        {"full", "macos", "universal", "Browser.DMG", "macos", "arm64", true},
        {"full", "macos", "universal", "Browser.exe", "macos", "arm64", false},
        {"full", "linux", "x64", "browser.deb", "linux", "x64", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppUpdatePlatform::IsCompatiblePackage(c.type, c.platform, c.arch, c.fileName, c.targetPlatform,
                                                         c.targetArch),
                  c.expected)
            << c.type.value_or("(none)") << " " << c.platform.value_or("(none)") << " " << c.arch.value_or("(none)")
            << " " << c.fileName.value_or("(none)") << " -> " << c.targetPlatform << " " << c.targetArch;
    }
}

}  // namespace
}  // namespace halvern::update
