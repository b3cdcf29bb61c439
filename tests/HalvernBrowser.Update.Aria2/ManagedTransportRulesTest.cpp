#include <gtest/gtest.h>

#include <string>

#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransportRules.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "support/SymbolicLinks.h"
#include "support/TestSupport.h"

namespace halvern::aria2 {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ManagedTransportValidateUri, TheBuiltInRuleTakesOnlyTheHttpsPackagePath) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::pair<std::string, bool> cases[] = {
        {"https://updates.example/packages/sha256/" + kDigest, true},
        {"https://updates.example:8443/packages/sha256/" + kDigest + "?token=a&b=c", true},
        {"HTTPS://Updates.Example/packages/sha256/" + kDigest, true},
        {"https://user@updates.example/packages/sha256/" + kDigest, false},
        {"https://user:secret@updates.example/packages/sha256/" + kDigest, false},
        {"https://updates.example/packages/sha256/" + kDigest + "#part", false},
        {"http://updates.example/packages/sha256/" + kDigest, false},
        {"https://updates.example/packages/sha256/" + upper, false},
        {"https://updates.example/packages/sha256/" + kDigest + "/", false},
        {"https://updates.example/Packages/sha256/" + kDigest, false},
        {"https://updates.example/mirror/packages/sha256/" + kDigest, false},
        {"https://updates.example/packages/sha256/" + std::string(64, 'f'), false},
        {"ftp://updates.example/packages/sha256/" + kDigest, false},
    };
    for (const auto& [text, accepted] : cases) {
        const platform::Uri uri = platform::Uri::ParseAbsolute(text);
        try {
            ValidateUri(uri, kDigest, nullptr);
            EXPECT_TRUE(accepted) << "accepted " << text;
        } catch (const DownloadStateException& e) {
            EXPECT_FALSE(accepted) << "refused " << text;
            EXPECT_STREQ(e.what(), "Managed download URI must match the HTTPS package digest.");
        }
    }
    const auto relative = platform::Uri::TryParseReference("/packages/sha256/" + kDigest);
    ASSERT_TRUE(relative);
    EXPECT_THROW(ValidateUri(*relative, kDigest, nullptr), DownloadStateException);
}

TEST(ManagedTransportValidateUri, AnOriginPolicyReplacesTheBuiltInRule) {
    std::string seenUri;
    std::string seenDigest;
    const OriginPolicy yes = [&](const platform::Uri& uri, std::string_view digest) {
        seenUri = uri.ToString();
        seenDigest = std::string(digest);
        return true;
    };
    const platform::Uri plain = platform::Uri::ParseAbsolute("http://mirror.example/any/path");
    EXPECT_NO_THROW(ValidateUri(plain, kDigest, yes));
    EXPECT_EQ(seenUri, plain.ToString());
    EXPECT_EQ(seenDigest, kDigest);

    const OriginPolicy no = [](const platform::Uri&, std::string_view) { return false; };
    const platform::Uri package = platform::Uri::ParseAbsolute("https://updates.example/packages/sha256/" + kDigest);
    try {
        ValidateUri(package, kDigest, no);
        FAIL() << "the policy's no was ignored";
    } catch (const DownloadStateException& e) {
        EXPECT_STREQ(e.what(), "Download URI is outside the selected release origin.");
    }
}

TEST(ManagedTransportRejectReparsePoint, RefusesALinkedFileOnly) {
    test::TempDirectory temp;
    EXPECT_NO_THROW(RejectReparsePoint(temp / "missing"));
    platform::WriteAllBytes(temp / "plain", "x");
    EXPECT_NO_THROW(RejectReparsePoint(temp / "plain"));
    platform::CreateDirectories(temp / "folder");
    EXPECT_NO_THROW(RejectReparsePoint(temp / "folder"));

    ASSERT_TRUE(test::MakeSymbolicLink(temp / "plain", temp / "linked", false));
    if (!test::HasReparseAttribute(temp / "linked")) {
        GTEST_SKIP() << "Wine 8.0 shows a linked file without the reparse-point attribute";
    }
    try {
        RejectReparsePoint(temp / "linked");
        FAIL() << "a linked file passed";
    } catch (const IOException& e) {
        EXPECT_TRUE(IsExactly<IOException>(e));
        EXPECT_STREQ(e.what(), "Reparse download file rejected.");
    }
}

}  // namespace
}  // namespace halvern::aria2
