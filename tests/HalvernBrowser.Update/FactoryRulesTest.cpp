#include <gtest/gtest.h>

#include <functional>

#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "HalvernBrowser.Update/VersionNumber.h"
#include "Platform/Errors.h"

namespace halvern::update {
namespace {

namespace Catalog = FactoryUpdateCatalog;

const std::string kHexId = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
const std::string kServer = "https://factory.example.test/";

FactoryUpdateRelease ValidRelease() {
    FactoryUpdateRelease r;
    r.ReleaseId = kHexId;
    r.Version = "1.2.3";
    r.Build = 7;
    r.Rid = "win-x64";
    r.Kind = "exe";
    r.FileName = "HalvernBrowser-1.2.3-setup.exe";
    r.Size = 1024;
    r.Sha256 = std::string(64, 'a');
    r.DownloadPath = "packages/setup.exe";
    r.ExpiresAt = platform::DateTimeOffset::UtcNow().AddTicks(3600 * platform::kTicksPerSecond);
    return r;
}

// The data error's message, or "" when the call succeeded.
std::string DataErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DataException& error) {
        return error.Message();
    }
    return "";
}

TEST(FactoryServer, AcceptsSecureAndLocalRoots) {
    struct Case {
        const char* server;
        const char* canonical;
    };
    const Case cases[] = {
        {"https://factory.example.test/", "https://factory.example.test/"},
        {"  https://Factory.Example.Test  \t", "https://factory.example.test/"},
        {"HTTPS://factory.example.test:443/", "https://factory.example.test/"},
        {"https://factory.example.test:8443/", "https://factory.example.test:8443/"},
        {"http://localhost:5000/", "http://localhost:5000/"},
        {"http://LOCALHOST/", "http://localhost/"},
        {"http://loopback:81/", "http://loopback:81/"},
        {"http://127.0.0.2/", "http://127.0.0.2/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://10.1.2.3/", "http://10.1.2.3/"},
        {"http://172.16.0.1/", "http://172.16.0.1/"},
        {"http://172.31.255.255/", "http://172.31.255.255/"},
        {"http://192.168.0.5/", "http://192.168.0.5/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(Catalog::ParseServer(std::string(c.server)).ToString(), c.canonical);
    }
}

TEST(FactoryServer, RejectsEverythingElse) {
    const std::optional<std::string> cases[] = {
        std::nullopt,
        std::string(""),
        std::string("   "),
        std::string("factory.example.test"),
        std::string("/relative/"),
        std::string("https://factory.example.test/v1/"),
        std::string("https://factory.example.test/v1"),
        std::string("https://factory.example.test/?a=1"),
        std::string("https://factory.example.test/#top"),
        std::string("https://user:pw@factory.example.test/"),
        std::string("ftp://factory.example.test/"),
        std::string("file:///C:/factory/"),
        std::string("http://factory.example.test/"),
        std::string("http://172.32.0.1/"),
        std::string("http://172.15.0.1/"),
        std::string("http://11.0.0.1/"),
        std::string("http://192.169.0.1/"),
        std::string("http://[fd00::1]/"),
        std::string("https:/"),
    };
    for (const auto& server : cases) {
        SCOPED_TRACE(server.value_or("<none>"));
        EXPECT_EQ(DataErrorOf([&] { Catalog::ParseServer(server); }), "factory_invalid_server");
    }
}

TEST(FactoryServer, LoopbackAndPrivateHosts) {
    struct Case {
        const char* uri;
        bool expected;
    };
    const Case cases[] = {
        {"http://localhost/", true},      {"http://LoopBack/", true},         {"http://127.255.0.1/", true},
        {"http://[::1]/", true},          {"http://10.0.0.0/", true},         {"http://10.255.255.255/", true},
        {"http://172.16.0.0/", true},     {"http://172.31.0.1/", true},       {"http://192.168.255.255/", true},
        {"http://172.15.255.255/", false}, {"http://172.32.0.0/", false},     {"http://192.167.0.1/", false},
        {"http://9.255.255.255/", false}, {"http://8.8.8.8/", false},         {"http://[fe80::1]/", false},
        {"http://[::ffff:10.0.0.1]/", false}, {"http://intranet/", false},    {"http://10.example.test/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(Catalog::IsLoopbackOrPrivate(platform::Uri::ParseAbsolute(c.uri)), c.expected);
    }
}

TEST(FactoryDownload, ResolvesBelowTheServerRoot) {
    struct Case {
        const char* server;
        const char* downloadPath;
        const char* expected;
    };
    const Case cases[] = {
        {"https://factory.example.test", "packages/a.exe?token=x%20y", "https://factory.example.test/packages/a.exe?token=x%20y"},
        {"https://factory.example.test/", "/packages/a.exe", "https://factory.example.test/packages/a.exe"},
        {"https://factory.example.test/", "../../a.exe", "https://factory.example.test/a.exe"},
        {"https://factory.example.test/", "https://FACTORY.example.test:443/p/a.exe", "https://factory.example.test/p/a.exe"},
        {"https://factory.example.test:8443/", "p/a.exe", "https://factory.example.test:8443/p/a.exe"},
        {"http://127.0.0.1:5000/", "p/a.exe", "http://127.0.0.1:5000/p/a.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downloadPath);
        FactoryUpdateRelease release = ValidRelease();
        release.DownloadPath = c.downloadPath;
        EXPECT_EQ(Catalog::ResolveDownloadUri(std::string(c.server), release).ToString(), c.expected);
    }
}

TEST(FactoryDownload, RejectsAddressesOffTheServer) {
    const std::optional<std::string> cases[] = {
        std::nullopt,
        std::string("https://other.example.test/a.exe"),
        std::string("http://factory.example.test/a.exe"),
        std::string("https://factory.example.test:8443/a.exe"),
        std::string("https://factory.example.test/a.exe#frag"),
        std::string("a.exe#frag"),
        std::string("https://user@factory.example.test/a.exe"),
        std::string("//other.example.test/a.exe"),
        std::string("file:///C:/a.exe"),
        std::string("http://[bad"),
        // An authority without a host resolves to no URI at all.
        std::string("///a.exe"),
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path.value_or("<none>"));
        FactoryUpdateRelease release = ValidRelease();
        release.DownloadPath = path;
        EXPECT_EQ(DataErrorOf([&] { Catalog::ResolveDownloadUri(kServer, release); }), "factory_invalid_download");
    }
    // The server is judged first.
    EXPECT_EQ(DataErrorOf([&] { Catalog::ResolveDownloadUri(std::string("http://example.test/"), ValidRelease()); }),
              "factory_invalid_server");
}

TEST(FactoryRelease, ValidReleaseAnswersItsPackageAddress) {
    EXPECT_EQ(Catalog::ValidateRelease(kServer, ValidRelease()).ToString(), "https://factory.example.test/packages/setup.exe");
    FactoryUpdateRelease fourParts = ValidRelease();
    fourParts.Version = "10.0.2147483647.0";
    fourParts.FileName = "SETUP.EXE";
    fourParts.ExpiresAt = platform::DateTimeOffset::UtcNow().AddTicks(platform::kTicksPerSecond);
    EXPECT_NO_THROW(Catalog::ValidateRelease(kServer, fourParts));
}

TEST(FactoryRelease, EachRuleFails) {
    using Edit = std::function<void(FactoryUpdateRelease&)>;
    struct Case {
        const char* name;
        Edit edit;
    };
    const Case cases[] = {
        {"id missing", [](auto& r) { r.ReleaseId.reset(); }},
        {"id 63", [](auto& r) { r.ReleaseId = kHexId.substr(1); }},
        {"id 65", [](auto& r) { r.ReleaseId = kHexId + "a"; }},
        {"id non-hex", [](auto& r) { r.ReleaseId = kHexId.substr(1) + "g"; }},
        {"sha missing", [](auto& r) { r.Sha256.reset(); }},
        {"sha non-hex", [](auto& r) { r.Sha256 = std::string(63, 'a') + " "; }},
        {"build 0", [](auto& r) { r.Build = 0; }},
        {"build negative", [](auto& r) { r.Build = -1; }},
        {"size 0", [](auto& r) { r.Size = 0; }},
        {"expired", [](auto& r) { r.ExpiresAt = platform::DateTimeOffset::UtcNow().AddTicks(-platform::kTicksPerSecond); }},
        {"expires now", [](auto& r) { r.ExpiresAt = platform::DateTimeOffset::UtcNow(); }},
        {"rid other", [](auto& r) { r.Rid = "win-arm64"; }},
        {"rid case", [](auto& r) { r.Rid = "WIN-X64"; }},
        {"rid missing", [](auto& r) { r.Rid.reset(); }},
        {"kind capitals", [](auto& r) { r.Kind = "EXE"; r.FileName = "setup.EXE"; }},
        {"kind msi", [](auto& r) { r.Kind = "msi"; r.FileName = "setup.msi"; }},
        {"version missing", [](auto& r) { r.Version.reset(); }},
        {"version two parts", [](auto& r) { r.Version = "1.2"; }},
        {"version five parts", [](auto& r) { r.Version = "1.2.3.4.5"; }},
        {"version text", [](auto& r) { r.Version = "1.2.x"; }},
        {"version overflow", [](auto& r) { r.Version = "1.2.2147483648"; }},
        {"version sign", [](auto& r) { r.Version = "1.-2.3"; }},
        {"file missing", [](auto& r) { r.FileName.reset(); }},
        {"file directory", [](auto& r) { r.FileName = "sub\\setup.exe"; }},
        {"file slash", [](auto& r) { r.FileName = "sub/setup.exe"; }},
        {"file drive", [](auto& r) { r.FileName = "C:setup.exe"; }},
        {"file forbidden", [](auto& r) { r.FileName = "set*up.exe"; }},
        {"file control", [](auto& r) { r.FileName = std::string("set\x01up.exe"); }},
        {"file blank after extension", [](auto& r) { r.FileName = "setup.exe "; }},
        {"file other extension", [](auto& r) { r.FileName = "setup.msi"; }},
        {"file bare extension word", [](auto& r) { r.FileName = "setupexe"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FactoryUpdateRelease release = ValidRelease();
        c.edit(release);
        EXPECT_EQ(DataErrorOf([&] { Catalog::ValidateRelease(kServer, release); }), "factory_invalid_release");
    }
    EXPECT_EQ(DataErrorOf([&] { Catalog::ValidateRelease(kServer, std::nullopt); }), "factory_invalid_release");
}

TEST(FactoryRelease, ServerAndAddressAreJudgedAfterTheFields) {
    FactoryUpdateRelease release = ValidRelease();
    EXPECT_EQ(DataErrorOf([&] { Catalog::ValidateRelease(std::nullopt, release); }), "factory_invalid_server");
    release.DownloadPath = "https://other.example.test/a.exe";
    EXPECT_EQ(DataErrorOf([&] { Catalog::ValidateRelease(kServer, release); }), "factory_invalid_download");
    release.Build = 0;
    EXPECT_EQ(DataErrorOf([&] { Catalog::ValidateRelease(std::nullopt, release); }), "factory_invalid_release");
}

TEST(FactoryRelease, Sha256Text) {
    EXPECT_TRUE(Catalog::IsSha256Hex(kHexId));
    EXPECT_TRUE(Catalog::IsSha256Hex(std::string(64, 'F')));
    EXPECT_FALSE(Catalog::IsSha256Hex(std::nullopt));
    EXPECT_FALSE(Catalog::IsSha256Hex(std::string()));
    EXPECT_FALSE(Catalog::IsSha256Hex(std::string(64, 'g')));
    // A non-ASCII character is not a digit, whatever its bytes.
    EXPECT_FALSE(Catalog::IsSha256Hex(std::string(62, 'a') + "\xC3\xA9"));
}

TEST(VersionText, ComponentsAndLimits) {
    EXPECT_EQ(TryParseVersion("1.2"), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(TryParseVersion("0.01.2147483647.4"), (std::vector<int32_t>{0, 1, 2147483647, 4}));
    for (const char* bad : {"", "1", "1.", ".1", "1..2", "1.2.3.4.5", "1.2 ", " 1.2", "+1.2", "1.-2", "1.2a", "1.99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(TryParseVersion(bad).has_value());
    }
}

TEST(FactoryRid, IsWindowsX64) {
    EXPECT_EQ(Catalog::CurrentRid(), "win-x64");
}

}  // namespace
}  // namespace halvern::update
