// The engine's trust rules for jobs: path containment, the job checks in their
// order, and the download-address rule of factory jobs.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "support/TestSupport.h"

namespace halvern::updater {
namespace {

namespace App = UpdaterApplication;
using platform::Uri;

// Starts from a job that passes validation, changes one thing and compares the message that comes
// back; this is how most rules here are pinned down. ValidJob and FactoryJob build the two kinds
// of job, and ValidationOutcome turns a data error into text. Factory jobs need a second source, a
// settings file whose selected release must agree with the job, so SettingsJson and FactoryJob
// share their values and have to be changed together. Path containment and the download-address
// rule are also tested directly. Since the messages are compared exactly, both their wording and
// the order of the checks are part of what is fixed.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// 64 hexadecimal digits, the same form as a digest. FactoryJob and SettingsJson both use it, so
// they agree unless a test changes one side.
const std::string kReleaseId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A job that passes every check, with its files below one temporary folder.
UpdateJob ValidJob(const test::TempDirectory& temp) {
    UpdateJob job;
    job.Version = "1.2.3";
    job.StableUrl = "https://updates.example/api/stable?channel=main";
    job.ApiOrigin = "https://updates.example";
    // Left empty, so the expected installer name is made from the version; InstallerPath below has
    // to end in that name, with "1.2.3" in it.
    job.FileName = "";
    job.ExpectedSize = 1234;
    job.Sha256 = kDigest;
    job.StatusPath = temp / "status\\status.json";
    job.InstallerPath = temp / "status\\HalvernBrowser-Setup-1.2.3.exe";
    job.InstallDirectory = temp / "app";
    job.BrowserExecutable = temp / "app\\bin\\browser.exe";
    return job;
}

// The message of the data error that ValidateJob raises, or "(passed)".
std::string ValidationOutcome(const UpdateJob& job) {
    // Turns only DataException into text. An ArgumentException or JsonException passes through,
    // which is why the tests for those call ValidateJob directly.
    try {
        App::ValidateJob(job);
        return "(passed)";
    } catch (const DataException& e) {
        return e.Message();
    }
}

TEST(IsPathInside, DecidesByTheRelativePathIgnoringLetterCase) {
    struct Case {
        const char* path;
        const char* root;
        bool expected;
    };
    // Dots are resolved before comparing, so "updates\\a\\..\\..\\x" ends up in C:\work\x and is
    // outside. Whole path segments count, not leading characters: "updates-old" is outside
    // "updates", while "..setup" is an ordinary folder name and not a step up. The root counts as
    // inside itself, and slash direction and letter case make no difference.
    const Case cases[] = {
        {"C:\\work\\updates", "C:\\work\\updates", true},
        {"C:\\work\\updates\\", "C:\\work\\updates", true},
        {"C:\\work\\updates\\setup.exe", "C:\\work\\updates", true},
        {"C:\\work\\updates\\a\\b\\setup.exe", "C:\\work\\updates\\", true},
        {"C:\\work\\updates\\..\\setup.exe", "C:\\work\\updates", false},
        {"C:\\work\\updates\\a\\..\\..\\x\\setup.exe", "C:\\work\\updates", false},
        {"C:\\work", "C:\\work\\updates", false},
        {"C:\\work\\updates\\..setup\\setup.exe", "C:\\work\\updates", true},
        {"C:\\work\\updates\\..\\updates2\\setup.exe", "C:\\work\\updates", false},
        {"C:\\work\\updates-old\\setup.exe", "C:\\work\\updates", false},
        {"D:\\work\\updates\\setup.exe", "C:\\work\\updates", false},
        {"\\\\server\\share\\updates\\x.exe", "C:\\work\\updates", false},
        {"c:\\WORK\\Updates\\SETUP.EXE", "C:\\work\\updates", true},
        {"C:/work/updates/setup.exe", "c:\\Work\\UPDATES", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(App::IsPathInside(c.path, c.root), c.expected) << c.path << " in " << c.root;
    }
}

// An empty path on either side is a caller's mistake and raises an error instead of answering
// false.
TEST(IsPathInside, EmptyPathIsAnArgumentError) {
    EXPECT_THROW(App::IsPathInside("", "C:\\work"), ArgumentException);
    EXPECT_THROW(App::IsPathInside("C:\\work\\x", ""), ArgumentException);
}

TEST(ValidateJob, ValidJobPassesAndNullTextsBehaveLikeEmptyOnes) {
    test::TempDirectory temp;
    UpdateJob job = ValidJob(temp);
    EXPECT_EQ(ValidationOutcome(job), "(passed)");

    job.FileName = std::nullopt;  // the default installer name comes from the version
    EXPECT_EQ(ValidationOutcome(job), "(passed)");

    // With no version the derived name has nothing between the last hyphen and ".exe", so the
    // installer path must change along with it. The empty version further down gives the same name
    // and needs no new path.
    job.Version = std::nullopt;
    job.InstallerPath = temp / "status\\HalvernBrowser-Setup-.exe";
    EXPECT_EQ(ValidationOutcome(job), "(passed)");

    job.Version = "";
    EXPECT_EQ(ValidationOutcome(job), "(passed)");
}

TEST(ValidateJob, EachRuleFailsWithItsOwnMessage) {
    test::TempDirectory temp;
    struct Case {
        const char* name;
        // A std::function and not a plain function pointer, because several changes capture temp
        // to build their paths.
        std::function<void(UpdateJob&)> change;
        std::string expected;
    };
    const std::string untrusted = "更新下载地址不可信";
    // One deviation per row, each with the message of the rule it breaks. The short digest has 63
    // digits instead of 64. The ".zip" row leaves InstallerPath alone, so its name no longer fits
    // either; that the extension message appears shows that the package type is judged before the
    // names are compared. Roots are recognised in several spellings: with a slash, with doubled
    // separators, and as a share with or without a closing separator.
    const std::vector<Case> cases = {
        {"schema 2", [](UpdateJob& j) { j.SchemaVersion = 2; }, "不支持的更新任务版本"},
        {"schema 0", [](UpdateJob& j) { j.SchemaVersion = 0; }, "不支持的更新任务版本"},
        {"relative address", [](UpdateJob& j) { j.StableUrl = "/api/stable"; }, untrusted},
        {"null address", [](UpdateJob& j) { j.StableUrl = std::nullopt; }, untrusted},
        {"http to a public host",
         [](UpdateJob& j) {
             // The origin is changed together with the address so that the two still match; the
             // plain http scheme is then the only thing left to object to.
             j.StableUrl = "http://updates.example/api/stable";
             j.ApiOrigin = "http://updates.example";
         },
         untrusted},
        {"another origin", [](UpdateJob& j) { j.ApiOrigin = "https://other.example"; }, untrusted},
        {"another port", [](UpdateJob& j) { j.ApiOrigin = "https://updates.example:8443"; }, untrusted},
        {"null origin", [](UpdateJob& j) { j.ApiOrigin = std::nullopt; }, untrusted},
        {"short digest", [](UpdateJob& j) { j.Sha256 = kDigest.substr(1); }, "自动安装要求有效的 SHA256"},
        {"null digest", [](UpdateJob& j) { j.Sha256 = std::nullopt; }, "自动安装要求有效的 SHA256"},
        {"negative size", [](UpdateJob& j) { j.ExpectedSize = -1; }, "安装包大小不能为负数"},
        {"installer elsewhere",
         [&](UpdateJob& j) { j.InstallerPath = temp / "other\\HalvernBrowser-Setup-1.2.3.exe"; },
         "安装包路径不在更新目录内"},
        {"installer in a sibling with a longer name",
         [&](UpdateJob& j) { j.InstallerPath = temp / "status2\\HalvernBrowser-Setup-1.2.3.exe"; },
         "安装包路径不在更新目录内"},
        {"installer leaving through ..",
         [&](UpdateJob& j) { j.InstallerPath = temp / "status\\..\\HalvernBrowser-Setup-1.2.3.exe"; },
         "安装包路径不在更新目录内"},
        {"installer of another name",
         [&](UpdateJob& j) { j.InstallerPath = temp / "status\\setup.exe"; }, "安装包文件名与更新任务不一致"},
        {"package that is no installer", [](UpdateJob& j) { j.FileName = "HalvernBrowser-1.2.3.zip"; },
         "Windows 更新文件必须是 EXE 或 MSI 安装包"},
        {"drive root", [](UpdateJob& j) { j.InstallDirectory = "C:\\"; }, "安装目录不能是磁盘根目录"},
        {"drive root with a slash", [](UpdateJob& j) { j.InstallDirectory = "C:/"; }, "安装目录不能是磁盘根目录"},
        {"drive root of another letter", [](UpdateJob& j) { j.InstallDirectory = "d:\\\\"; },
         "安装目录不能是磁盘根目录"},
        {"share root", [](UpdateJob& j) { j.InstallDirectory = "\\\\server\\share"; }, "安装目录不能是磁盘根目录"},
        {"share root with a separator", [](UpdateJob& j) { j.InstallDirectory = "\\\\server\\share\\"; },
         "安装目录不能是磁盘根目录"},
        {"browser outside the install directory",
         [&](UpdateJob& j) { j.BrowserExecutable = temp / "elsewhere\\browser.exe"; }, "浏览器程序不在安装目录内"},
        {"browser in a sibling with a longer name",
         [&](UpdateJob& j) { j.BrowserExecutable = temp / "app-old\\browser.exe"; }, "浏览器程序不在安装目录内"},
    };
    for (const Case& c : cases) {
        // A fresh job per row, so one change cannot carry over into the next.
        UpdateJob job = ValidJob(temp);
        c.change(job);
        EXPECT_EQ(ValidationOutcome(job), c.expected) << c.name;
    }
}

TEST(ValidateJob, ChecksRunInTheirOrder) {
    // Unlike the table of single rules, one job is kept through the whole run here.
    test::TempDirectory temp;
    // Break every rule, then mend them one by one: each time the next rule speaks.
    UpdateJob job = ValidJob(temp);
    job.SchemaVersion = 3;
    job.ApiOrigin = "https://other.example";
    job.Sha256 = "abc";
    job.ExpectedSize = -5;
    job.InstallerPath = temp / "outside\\setup.exe";
    job.InstallDirectory = "C:\\";
    job.BrowserExecutable = "D:\\browser.exe";
    // Each step mends the fault that spoke last, and the next message shows which rule follows. A
    // size of 0 is accepted, as only negative sizes are refused. The installer name and the
    // browser path are mended in different letter case, so both comparisons must ignore case.
    // Moving a check in ValidateJob breaks the step where the order changes.
    const std::vector<std::pair<std::function<void(UpdateJob&)>, std::string>> steps = {
        {[](UpdateJob&) {}, "不支持的更新任务版本"},
        {[](UpdateJob& j) { j.SchemaVersion = 1; }, "更新下载地址不可信"},
        {[](UpdateJob& j) { j.ApiOrigin = "https://updates.example"; }, "自动安装要求有效的 SHA256"},
        {[](UpdateJob& j) { j.Sha256 = kDigest; }, "安装包大小不能为负数"},
        {[](UpdateJob& j) { j.ExpectedSize = 0; }, "安装包路径不在更新目录内"},
        {[&](UpdateJob& j) { j.InstallerPath = temp / "status\\setup.exe"; }, "安装包文件名与更新任务不一致"},
        {[&](UpdateJob& j) { j.InstallerPath = temp / "status\\halvernbrowser-setup-1.2.3.EXE"; },
         "安装目录不能是磁盘根目录"},
        {[](UpdateJob& j) { j.InstallDirectory = "C:\\HalvernBrowser"; }, "浏览器程序不在安装目录内"},
        {[](UpdateJob& j) { j.BrowserExecutable = "c:\\halvernbrowser\\browser.exe"; }, "(passed)"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        // Changes add up: job is not rebuilt between steps, so the order of the list matters.
        steps[i].first(job);
        EXPECT_EQ(ValidationOutcome(job), steps[i].second) << "step " << i;
    }
}

TEST(ValidateJob, EmptyOrNullPathsAreArgumentErrors) {
    test::TempDirectory temp;
    // These four paths are required, so a missing one raises ArgumentException and not a data
    // error with a message. That differs from Version and FileName, where null is treated like
    // empty and may pass.
    const std::vector<std::function<void(UpdateJob&)>> changes = {
        [](UpdateJob& j) { j.InstallerPath = ""; },      [](UpdateJob& j) { j.InstallerPath = std::nullopt; },
        [](UpdateJob& j) { j.StatusPath = ""; },         [](UpdateJob& j) { j.InstallDirectory = std::nullopt; },
        [](UpdateJob& j) { j.BrowserExecutable = ""; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        UpdateJob job = ValidJob(temp);
        changes[i](job);
        EXPECT_THROW(App::ValidateJob(job), ArgumentException) << "case " << i;
    }
}

// Out of line: GCC 12 warns wrongly about a std::optional<std::string> member
// assigned in the same function that declared the job.
[[gnu::noinline]] UpdateJob JobOfRelease(const std::string& releaseId) {
    UpdateJob job;
    job.FactoryReleaseId = releaseId;
    return job;
}

TEST(IsTrustedDownloadUri, OrdinaryJobsTrustHttpsAndLoopbackHttpOnly) {
    // A new job has no factory release id, which makes it an ordinary one.
    UpdateJob job;
    // Set to the same origin as the last address below, to show that a matching origin does not
    // make plain http acceptable for an ordinary job. Another host or a fragment is no obstacle as
    // long as the scheme is https.
    job.ApiOrigin = "http://10.0.0.1";
    EXPECT_TRUE(App::IsTrustedDownloadUri(job, Uri::ParseAbsolute("https://cdn.example/p#frag")));
    EXPECT_TRUE(App::IsTrustedDownloadUri(job, Uri::ParseAbsolute("http://127.0.0.1:9000/p")));
    EXPECT_FALSE(App::IsTrustedDownloadUri(job, Uri::ParseAbsolute("http://10.0.0.1/p")));
}

TEST(IsTrustedDownloadUri, FactoryJobsTrustOnlyTheirFactoryServersOrigin) {
    UpdateJob job = JobOfRelease(kReleaseId);
    struct Case {
        const char* origin;
        const char* uri;
        bool expected;
    };
    const Case cases[] = {
        {"https://factory.example", "https://factory.example/packages/x.exe?v=1", true},
        {"http://10.0.0.1", "http://10.0.0.1/packages/x.exe", true},
        {"http://192.168.0.5:8080", "http://192.168.0.5:8080/packages/x.exe", true},
        {"https://factory.example", "https://user@factory.example/packages/x.exe", false},
        {"https://factory.example", "https://factory.example/packages/x.exe#part", false},
        {"https://factory.example", "https://cdn.example/packages/x.exe", false},
        {"https://factory.example", "http://factory.example/packages/x.exe", false},
        {"https://factory.example", "https://factory.example:8443/packages/x.exe", false},
    };
    for (const Case& c : cases) {
        job.ApiOrigin = c.origin;
        EXPECT_EQ(App::IsTrustedDownloadUri(job, Uri::ParseAbsolute(c.uri)), c.expected) << c.uri;
    }
}

TEST(IsTrustedDownloadUri, FactoryOriginThatIsNoFactoryServerFailsForItsOwnAddresses) {
    UpdateJob job = JobOfRelease(kReleaseId);
    // In both rows the address lies under the job's own origin, so the comparison of origins
    // cannot settle the matter. The origin itself is at fault: plain http to a public name in the
    // first, a path after the host in the second.
    const std::pair<const char*, const char*> cases[] = {
        {"http://factory.example", "http://factory.example/packages/x.exe"},
        {"https://factory.example/api", "https://factory.example/api/x.exe"},
    };
    for (const auto& [origin, uri] : cases) {
        // The last origin stays in the job after the loop. The final check therefore runs with an
        // unacceptable origin and still expects false, not an exception.
        job.ApiOrigin = origin;
        try {
            // The answer is ignored because any normal return is a failure; the next line is
            // reached only if nothing was thrown.
            App::IsTrustedDownloadUri(job, Uri::ParseAbsolute(uri));
            ADD_FAILURE() << origin << " was accepted";
        } catch (const DataException& e) {
            EXPECT_EQ(e.Message(), "factory_invalid_server") << origin;
        }
    }
    // An address of another origin is refused before the origin is judged.
    EXPECT_FALSE(App::IsTrustedDownloadUri(job, Uri::ParseAbsolute("https://cdn.example/x.exe")));
}

using test::ScopedFile;

// Takes no parameter and lies outside the test's temporary folder, so the factory tests all write
// to one path. Run at the same time, they could overwrite each other's settings.
std::string FactorySettingsPath() {
    return platform::CombinePath(update::AppUpdatePlatform::GetUpdatesRoot(), "factory-update.json");
}

// Puts both arguments into the JSON unescaped, so neither may contain a quote or a backslash. The
// default expiry lies far ahead, so only a test that passes a past date sees an expired release.
std::string SettingsJson(const std::string& server, const std::string& expiresAt = "2999-01-01T00:00:00+00:00") {
    return R"({"server":")" + server + R"(","holdAutomaticUpdates":false,"selected":{"releaseId":")" + kReleaseId +
           R"(","version":"2.3.4","build":77,"rid":"win-x64","kind":"exe","fileName":"HalvernBrowser-2.3.4.exe",)"
           R"("size":1234,"sha256":")" + kDigest + R"(","downloadPath":"packages/HalvernBrowser-2.3.4.exe?v=77",)"
           R"("expiresAt":")" + expiresAt + R"("}})";
}

// Repeats the selected release of SettingsJson field by field: id, build 77, version, file name,
// size and digest.
UpdateJob FactoryJob(const test::TempDirectory& temp, const std::string& origin) {
    UpdateJob job = ValidJob(temp);
    job.FactoryReleaseId = kReleaseId;
    job.TargetBuild = 77;
    job.Version = "2.3.4";
    job.FileName = "HalvernBrowser-2.3.4.exe";
    job.ExpectedSize = 1234;
    job.Sha256 = kDigest;
    job.ApiOrigin = origin;
    // Has to equal the server plus the downloadPath of the settings, query included. The origin is
    // therefore passed without a closing slash, as one is added here.
    job.StableUrl = origin + "/packages/HalvernBrowser-2.3.4.exe?v=77";
    // FileName is filled in this time, so the installer must carry exactly that name and not the
    // one derived from the version.
    job.InstallerPath = temp / "status\\HalvernBrowser-2.3.4.exe";
    return job;
}

TEST(ValidateFactoryJob, JobMatchingTheSelectedReleasePasses) {
    test::TempDirectory temp;
    {
        // The settings give the server with a closing slash and the job gives it without, yet the
        // two must match. The second block does the same with spaces around a private http
        // address. Separate blocks end the life of the first ScopedFile before the second one uses
        // the same path.
        ScopedFile settings(FactorySettingsPath(), SettingsJson("https://factory.example/"));
        EXPECT_EQ(ValidationOutcome(FactoryJob(temp, "https://factory.example")), "(passed)");
    }
    {
        ScopedFile settings(FactorySettingsPath(), SettingsJson(" http://192.168.0.5:8080 "));
        EXPECT_EQ(ValidationOutcome(FactoryJob(temp, "http://192.168.0.5:8080")), "(passed)");
    }
}

TEST(ValidateFactoryJob, AnyDifferenceFromTheSelectionIsASelectionChange) {
    test::TempDirectory temp;
    ScopedFile settings(FactorySettingsPath(), SettingsJson("https://factory.example/"));
    // The same digest in capitals. The selection is compared letter by letter, so even this counts
    // as a change.
    std::string upperDigest = kDigest;
    for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The settings stay fixed while one field of the job moves away from them. A null address
    // yields the selection message here, though an ordinary job reports an unacceptable download
    // address for it, so the selection is compared first.
    const std::vector<std::pair<const char*, std::function<void(UpdateJob&)>>> changes = {
        {"release id", [](UpdateJob& j) { j.FactoryReleaseId = std::string(64, 'a'); }},
        {"build", [](UpdateJob& j) { j.TargetBuild = 78; }},
        {"version", [](UpdateJob& j) { j.Version = "2.3.5"; }},
        {"digest letter case", [&](UpdateJob& j) { j.Sha256 = upperDigest; }},
        {"size", [](UpdateJob& j) { j.ExpectedSize = 1235; }},
        {"address without its query",
         [](UpdateJob& j) { j.StableUrl = "https://factory.example/packages/HalvernBrowser-2.3.4.exe"; }},
        {"null address", [](UpdateJob& j) { j.StableUrl = std::nullopt; }},
    };
    for (const auto& [name, change] : changes) {
        UpdateJob job = FactoryJob(temp, "https://factory.example");
        change(job);
        EXPECT_EQ(ValidationOutcome(job), "factory_selection_changed") << name;
    }
}

TEST(ValidateFactoryJob, SettingsWithoutSelectionOrWithAnInvalidReleaseFail) {
    test::TempDirectory temp;
    const UpdateJob job = FactoryJob(temp, "https://factory.example");
    {
        // Valid JSON without a selected release is treated as a selection that has changed, not as
        // a broken file.
        ScopedFile settings(FactorySettingsPath(), "{}");
        EXPECT_EQ(ValidationOutcome(job), "factory_selection_changed");
    }
    {
        // Everything agrees with the job except the expiry, which has passed, so the release
        // itself is refused.
        ScopedFile settings(FactorySettingsPath(), SettingsJson("https://factory.example/", "2001-01-01T00:00:00Z"));
        EXPECT_EQ(ValidationOutcome(job), "factory_invalid_release");
    }
    {
        // A server may end in a slash but may not have a path such as "/v1/".
        ScopedFile settings(FactorySettingsPath(), SettingsJson("https://factory.example/v1/"));
        EXPECT_EQ(ValidationOutcome(job), "factory_invalid_server");
    }
    {
        ScopedFile settings(FactorySettingsPath(), "{not json");
        // A file that cannot be parsed raises JsonException, which ValidationOutcome does not
        // catch, hence the direct call.
        EXPECT_THROW(App::ValidateJob(job), JsonException);
    }
}

TEST(ValidateFactoryJob, OrdinaryRulesStillApplyAfterTheSelectionCheck) {
    test::TempDirectory temp;
    ScopedFile settings(FactorySettingsPath(), SettingsJson("https://factory.example/"));
    UpdateJob job = FactoryJob(temp, "https://factory.example");
    // The settings hold neither a schema version nor an install directory, so the job still
    // matches its selection and the message must come from the ordinary rules.
    job.SchemaVersion = 2;
    EXPECT_EQ(ValidationOutcome(job), "不支持的更新任务版本");
    // Mended first, because the schema check would otherwise speak before the one for the drive
    // root.
    job.SchemaVersion = 1;
    job.InstallDirectory = "C:\\";
    EXPECT_EQ(ValidationOutcome(job), "安装目录不能是磁盘根目录");
}

}  // namespace
}  // namespace halvern::updater
