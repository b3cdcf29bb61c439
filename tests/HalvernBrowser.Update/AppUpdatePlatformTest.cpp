#include <gtest/gtest.h>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "support/TestSupport.h"

namespace halvern::update {
namespace {

using test::TempDirectory;

TEST(UpdatesRoot, IsBelowTheLocalApplicationDataFolder) {
    const std::string localData = platform::GetLocalApplicationDataFolder();
    ASSERT_FALSE(localData.empty());
    const std::string root = AppUpdatePlatform::GetUpdatesRoot();
    EXPECT_EQ(root, platform::CombinePath(platform::CombinePath(localData, "HalvernBrowser.Avalonia"), "Updates"));
    EXPECT_EQ(platform::GetFileName(root), "Updates");
}

TEST(UpdatesRoot, NamesTheFilesItHolds) {
    const std::string root = AppUpdatePlatform::GetUpdatesRoot();
    EXPECT_EQ(AppUpdatePlatform::GetCurrentStatusPath(), root + "\\current-status.json");
    EXPECT_EQ(AppUpdatePlatform::GetCurrentJobPath(), root + "\\current-job.json");
    EXPECT_EQ(AppUpdatePlatform::GetUpdateFolder("C:\\Browser"), "C:\\Browser\\.halvern-update");
    EXPECT_EQ(AppUpdatePlatform::GetInstallMarkerPath("C:\\Browser"), "C:\\Browser\\.halvern-update\\install.json");
}

TEST(InstallDirectory, OfOwnedVersionFolders) {
    TempDirectory dir;
    const std::string install = dir / "Browser";
    const std::string versions = install + "\\.halvern-update\\versions";
    platform::CreateDirectories(versions + "\\2.0.1");
    platform::CreateDirectories(versions + "\\2.0.2");
    platform::WriteAllBytes(versions + "\\2.0.1.owned.json", "{}");
    // A marker inside the folder does not count: it must sit beside it.
    platform::WriteAllBytes(versions + "\\2.0.2\\.owned.json", "{}");
    platform::CreateDirectories(install + "\\other\\versions\\3.0.0");
    platform::WriteAllBytes(install + "\\other\\versions\\3.0.0.owned.json", "{}");
    platform::CreateDirectories(install + "\\.halvern-update\\VERSIONS\\x\\y");
    platform::WriteAllBytes(install + "\\.halvern-update\\VERSIONS\\x\\y.owned.json", "{}");

    struct Case {
        std::string versionFolder;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {versions + "\\2.0.1", install},
        {install + "\\.HALVERN-UPDATE\\VERSIONS\\2.0.1\\", install},
        {install + "/.halvern-update/Versions/2.0.1/", install},
        {install + "\\.halvern-update\\versions\\sub\\..\\2.0.1", install},
        {versions + "\\2.0.2", std::nullopt},                           // marker missing beside it
        {versions + "\\9.9.9", std::nullopt},                           // nothing there
        {install + "\\other\\versions\\3.0.0", std::nullopt},           // grandparent not ".halvern-update"
        {install + "\\.halvern-update\\VERSIONS\\x\\y", std::nullopt},  // parent not "versions"
        {versions, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versionFolder);
        EXPECT_EQ(AppUpdatePlatform::TryGetInstallDirectory(c.versionFolder), c.expected);
    }
}

TEST(InstallDirectory, DriveRootKeepsItsSeparator) {
    // "C:\.halvern-update\versions\v" belongs to the drive root "C:\".
    const std::string root = platform::GetPathRoot(platform::GetTempFolder());
    ASSERT_FALSE(root.empty());
    if (platform::TryGetAttributes(platform::CombinePath(root, ".halvern-update"))) GTEST_SKIP() << "folder in use";
    const std::string versions = platform::CombinePath(root, ".halvern-update\\versions");
    std::optional<std::string> answer;
    bool created = false;
    try {
        platform::CreateDirectories(versions + "\\v-upd-test");
        platform::WriteAllBytes(versions + "\\v-upd-test.owned.json", "{}");
        created = true;
        answer = AppUpdatePlatform::TryGetInstallDirectory(versions + "\\v-upd-test");
    } catch (const std::exception& error) {
        GTEST_SKIP() << "cannot write at the drive root: " << error.what();
    }
    platform::DeleteFileIfExists(versions + "\\v-upd-test.owned.json");
    platform::DeleteDirectory(platform::CombinePath(root, ".halvern-update"), true);
    ASSERT_TRUE(created);
    EXPECT_EQ(answer, root);
}

}  // namespace
}  // namespace halvern::update
