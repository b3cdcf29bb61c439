// Digest texts, trusted addresses, same origin and installer names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "Platform/Errors.h"

namespace halvern::updater {
namespace {

using platform::Uri;

const std::string kLower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kUpper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(UpdateSecurity, IsSha256AcceptsOnly64HexDigits) {
    struct Case {
        std::optional<std::string> text;
        bool expected;
    };
    const Case cases[] = {
        {kLower, true},
        {kUpper, true},
        {kLower.substr(0, 32) + kUpper.substr(32), true},
        {kLower.substr(1), false},
        {kLower + "0", false},
        {kLower.substr(1) + "g", false},
        {" " + kLower.substr(1), false},
        {kLower.substr(2) + "\xC3\xA9", false},  // 64 bytes, but one is not a digit
        {std::string(), false},
        {std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateSecurity::IsSha256(c.text), c.expected) << c.text.value_or("(null)");
    }
}

TEST(UpdateSecurity, DigestsEqualComparesTheBytesNotTheText) {
    std::string lastDiffers = kLower;
    lastDiffers.back() = '9';
    std::string firstDiffers = kLower;
    firstDiffers.front() = '0';
    struct Case {
        std::optional<std::string> a, b;
        bool expected;
    };
    const Case cases[] = {
        {kLower, kUpper, true},
        {kUpper, kUpper, true},
        {kLower, lastDiffers, false},
        {kLower, firstDiffers, false},
        {kLower.substr(1), kLower.substr(1), false},
        {kLower.substr(1), kLower, false},
        {kLower, std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {std::string(), std::string(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateSecurity::DigestsEqual(c.a, c.b), c.expected)
            << c.a.value_or("(null)") << " / " << c.b.value_or("(null)");
    }
}

TEST(UpdateSecurity, IsTrustedUriTakesHttpsOrHttpToLoopback) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"https://updates.example.com/packages/x", true},
        {"HTTPS://UPDATES.EXAMPLE.COM/", true},
        {"https://10.0.0.1/", true},
        {"http://localhost:8080/stable", true},
        {"http://LOCALHOST/", true},
        {"http://loopback/", true},
        {"http://127.0.0.5/", true},
        {"http://127.0.0.1:65535/", true},
        {"http://[::1]:9000/", true},
        {"HTTP://127.0.0.1/", true},
        {"http://10.0.0.1/", false},
        {"http://192.168.1.1/", false},
        {"http://updates.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://127.0.0.1.example.com/", false},
        {"ftp://updates.example.com/", false},
        {"file:///C:/packages/x.exe", false},
        {"mailto:someone@example.com", false},
    };
    for (const Case& c : cases) {
        const auto uri = Uri::TryParseAbsolute(c.text);
        ASSERT_TRUE(uri.has_value()) << c.text;
        EXPECT_EQ(UpdateSecurity::IsTrustedUri(*uri), c.expected) << c.text;
    }
    const auto relative = Uri::TryParseReference("/packages/sha256/abc");
    ASSERT_TRUE(relative.has_value());
    EXPECT_FALSE(UpdateSecurity::IsTrustedUri(*relative));
}

TEST(UpdateSecurity, IsSameOriginComparesSchemeHostAndEffectivePort) {
    struct Case {
        const char* uri;
        std::optional<std::string> origin;
        bool expected;
    };
    const Case cases[] = {
        {"https://updates.example.com/a?b=1#c", "HTTPS://UPDATES.EXAMPLE.COM:443", true},
        {"https://updates.example.com:443/", "https://updates.example.com/api/v1?x#y", true},
        {"http://localhost:80/x", "http://LOCALHOST", true},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", true},
        {"https://updates.example.com:8443/", "https://updates.example.com", false},
        {"https://updates.example.com/", "https://updates.example.com:8443", false},
        {"http://updates.example.com/", "https://updates.example.com", false},
        {"https://a.example.com/", "https://b.example.com", false},
        {"https://updates.example.com/", "updates.example.com", false},
        {"https://updates.example.com/", "/relative", false},
        {"https://updates.example.com/", " https://updates.example.com", false},
        {"https://updates.example.com/", std::string(), false},
        {"https://updates.example.com/", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto uri = Uri::TryParseAbsolute(c.uri);
        ASSERT_TRUE(uri.has_value()) << c.uri;
        EXPECT_EQ(UpdateSecurity::IsSameOrigin(*uri, c.origin), c.expected)
            << c.uri << " vs " << c.origin.value_or("(null)");
    }
}

TEST(UpdateSecurity, GetInstallerFileNameMakesASafeInstallerName) {
    struct Case {
        std::optional<std::string> fileName;
        std::optional<std::string> version;
        const char* expected;
    };
    const Case cases[] = {
        {std::string(), "1.2.3", "HalvernBrowser-Setup-1.2.3.exe"},
        {std::nullopt, "1.2.3", "HalvernBrowser-Setup-1.2.3.exe"},
        {std::string("   "), "1.0/beta", "HalvernBrowser-Setup-1.0_beta.exe"},
        {std::string("\xE3\x80\x80"), "2", "HalvernBrowser-Setup-2.exe"},  // ideographic space is white space
        {std::string("downloads\\"), "2.0", "HalvernBrowser-Setup-2.0.exe"},
        {std::string(), std::nullopt, "HalvernBrowser-Setup-.exe"},
        {std::string(), "..\\..\\x:y", "HalvernBrowser-Setup-.._.._x_y.exe"},
        {std::string("C:\\downloads\\My<Setup>.EXE "), "9", "My_Setup_.EXE"},
        {std::string("folder/sub/App.msi"), "9", "App.msi"},
        {std::string("  浏览器安装.Exe"), "9", "浏览器安装.Exe"},
        {std::string("a\tb|c*d?e\"f.exe"), "9", "a_b_c_d_e_f.exe"},
        {std::string(".exe"), "9", ".exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateSecurity::GetInstallerFileName(c.fileName, c.version), c.expected)
            << c.fileName.value_or("(null)");
    }
}

TEST(UpdateSecurity, GetInstallerFileNameRefusesOtherFiles) {
    const char* names[] = {"HalvernBrowser.zip", "setup.exe.zip", "setup.exe .", "exe", "setup.ex_", "msi"};
    for (const char* name : names) {
        try {
            UpdateSecurity::GetInstallerFileName(std::string(name), "1.0");
            ADD_FAILURE() << name << " was accepted";
        } catch (const DataException& e) {
            EXPECT_TRUE(IsExactly<DataException>(e));
            EXPECT_EQ(e.Message(), "Windows 更新文件必须是 EXE 或 MSI 安装包") << name;
        }
    }
}

}  // namespace
}  // namespace halvern::updater
