// The engine's command line: options, overrides, reading the job, and the
// command flow around the operation lock (run in this process).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Update/AppUpdateOperation.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "support/EngineJobFixture.h"
#include "support/TestSupport.h"

namespace halvern::updater {
namespace {

namespace App = UpdaterApplication;
using App::Arguments;
using namespace std::chrono_literals;

const std::string kDigest = test::kEngineJobDigest;
const std::string kOtherDigest = "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3";

TEST(GetOption, LooksFromTheFourthArgumentAtNamesFollowedByAValue) {
    struct Case {
        Arguments arguments;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"apply", "--job", "j.json", "--wait-pid", "12"}, "--wait-pid", "12"},
        {{"apply", "--job", "j.json", "--WAIT-PID", "12"}, "--wait-pid", "12"},
        {{"apply", "--job", "j.json", "--wait-pid", "12", "--wait-pid", "13"}, "--wait-pid", "12"},
        {{"apply", "--job", "j.json", "--sha256", "--install-dir", "x"}, "--sha256", "--install-dir"},
        {{"apply", "--job", "j.json", "x", "--wait-pid", "7"}, "--wait-pid", "7"},
        {{"apply", "--job", "j.json", "--wait-pid"}, "--wait-pid", std::nullopt},
        {{"apply", "--job", "--wait-pid", "5"}, "--wait-pid", std::nullopt},
        {{"apply", "--wait-pid", "5"}, "--wait-pid", std::nullopt},
        {{"apply", "--job", "j.json", "--wait-pid-x", "5"}, "--wait-pid", std::nullopt},
        {{}, "--wait-pid", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(App::GetOption(c.arguments, c.name), c.expected)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(GetWaitPid, AnswersOnlyPositive32BitValues) {
    struct Case {
        std::optional<std::string> value;  // none: "--wait-pid" is the last argument
        int expected;
    };
    const Case cases[] = {
        {"42", 42},          {" 42 ", 42},        {"\t+42\r\n", 42}, {"0042", 42}, {"2147483647", 2147483647},
        {"0", 0},            {"-5", 0},           {"-0", 0},         {"word", 0},  {"4 2", 0},
        {"42x", 0},          {"2147483648", 0},   {"99999999999", 0}, {"", 0},     {" ", 0},
        {"+", 0},            {"0x10", 0},         {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        Arguments arguments{"apply", "--job", "j.json", "--wait-pid"};
        if (c.value) arguments.push_back(*c.value);
        EXPECT_EQ(App::GetWaitPid(arguments), c.expected) << c.value.value_or("(last argument)");
    }
    EXPECT_EQ(App::GetWaitPid({"apply", "--job", "j.json"}), 0);
}

TEST(ApplyCommandLineOverrides, ApiOriginBecomesSchemeAndAuthorityOfAnAbsoluteUri) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"HTTPS://Updates.EXAMPLE:443/api/v1?x=1#f", "https://updates.example"},
        {"https://user:secret@updates.example/api", "https://updates.example"},
        {"http://LocalHost:8080/", "http://localhost:8080"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"https://[::1]:8443/x", "https://[::1]:8443"},
        {"not a uri", "https://job.example"},
        {"/relative/path", "https://job.example"},
        {"", "https://job.example"},
    };
    for (const Case& c : cases) {
        UpdateJob job;
        job.ApiOrigin = "https://job.example";
        App::ApplyCommandLineOverrides(job, {"download", "--job", "j.json", "--api-origin", c.value});
        EXPECT_EQ(job.ApiOrigin, c.expected) << c.value;
    }
}

TEST(ApplyCommandLineOverrides, DigestAndPathsChangeButInstallerAndStatusNever) {
    test::TempDirectory temp;
    UpdateJob job;
    job.Sha256 = kDigest;
    job.InstallerPath = "C:\\from-file\\setup.exe";
    job.StatusPath = "C:\\from-file\\status.json";
    std::string upper = kOtherDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    App::ApplyCommandLineOverrides(job, {"apply", "--job", "j.json", "--sha256", "not-a-digest"});
    EXPECT_EQ(job.Sha256, kDigest);

    const std::string cwd = platform::GetCurrentDirectoryUtf8();
    App::ApplyCommandLineOverrides(job, {"apply", "--job", "j.json", "--SHA256", upper, "--install-dir", "app\\.\\x\\..",
                                         "--browser-exe", "C:/Program Files/App/../App/browser.exe",
                                         "--installer-path", "D:\\evil.exe", "--status-path", "D:\\s.json"});
    EXPECT_EQ(job.Sha256, upper);  // the value unchanged, letter case kept
    EXPECT_EQ(job.InstallDirectory, platform::GetFullPath(platform::CombinePath(cwd, "app")));
    EXPECT_EQ(job.BrowserExecutable, "C:\\Program Files\\App\\browser.exe");
    EXPECT_EQ(job.InstallerPath, "C:\\from-file\\setup.exe");
    EXPECT_EQ(job.StatusPath, "C:\\from-file\\status.json");

    EXPECT_THROW(App::ApplyCommandLineOverrides(job, {"apply", "--job", "j.json", "--install-dir", ""}),
                 ArgumentException);
    EXPECT_THROW(App::ApplyCommandLineOverrides(job, {"apply", "--job", "j.json", "--browser-exe", ""}),
                 ArgumentException);
}

TEST(ReadJobAsync, FailsForANullDocumentAMissingFileAndMalformedText) {
    test::TempDirectory temp;
    const std::string path = temp / "job.json";

    platform::WriteAllBytes(path, "null");
    try {
        App::ReadJobAsync(path);
        ADD_FAILURE() << "a null job was read";
    } catch (const DataException& e) {
        EXPECT_EQ(e.Message(), "更新任务文件无效");
    }

    platform::WriteAllBytes(path, "{\"version\": \"1.0.0\",}");
    EXPECT_THROW(App::ReadJobAsync(path), JsonException);

    EXPECT_THROW(App::ReadJobAsync(temp / "missing.json"), FileNotFoundException);

    platform::WriteAllBytes(path, "{\"Version\": \"1.0.0\", \"statusPath\": null}");
    const UpdateJob job = App::ReadJobAsync(path);
    EXPECT_EQ(job.Version, "1.0.0");
    EXPECT_EQ(job.StatusPath, std::nullopt);
}

using test::ReadIfExists;
using test::TempLogPath;

// The command flow run in this process on the fixture's job.
class EngineCommand : public test::EngineJobTest {
protected:
    Arguments Args(const std::string& verb, const Arguments& options = {}) const {
        Arguments arguments{verb, "--job", jobPath_};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    }

    // Runs the command while this test holds the status directory's lock:
    // the command must still wait after a second; then changeWhileWaiting
    // runs, the lock is released and the command's answer returned.
    int RunWhileLocked(const Arguments& arguments, const std::function<void()>& changeWhileWaiting) {
        std::future<int> run;  // declared first: the lock below is released before the join
        auto lock = update::AppUpdateOperation::TryAcquire(statusDir_);
        EXPECT_TRUE(lock.has_value());
        run = std::async(std::launch::async, [arguments] { return App::RunAsync(arguments); });
        EXPECT_EQ(run.wait_for(1s), std::future_status::timeout) << "the command did not wait for the lock";
        changeWhileWaiting();
        lock.reset();
        EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
        return run.get();
    }
};

TEST_F(EngineCommand, UsageErrorsAnswer2WithoutReadingLoggingOrWriting) {
    const std::string logBefore = ReadIfExists(TempLogPath());
    const std::vector<Arguments> usages = {
        {},
        {"download"},
        {"download", "--job"},
        {"download", "--task", jobPath_},
        {"download", jobPath_, "--job"},
        {"download", "-job", jobPath_},
        {"download", "--job", temp_ / "missing.json"},  // reaches the read: not a usage error
    };
    for (size_t i = 0; i + 1 < usages.size(); ++i) {
        EXPECT_EQ(App::RunAsync(usages[i]), 2) << ::testing::PrintToString(usages[i]);
    }
    EXPECT_EQ(ReadIfExists(TempLogPath()), logBefore);
    EXPECT_FALSE(platform::DirectoryExists(statusDir_));
    EXPECT_EQ(App::RunAsync(usages.back()), 1);
    EXPECT_NE(ReadIfExists(TempLogPath()), logBefore);
}

TEST_F(EngineCommand, VerbAndMarkerIgnoreLetterCase) {
    EXPECT_EQ(App::RunAsync({"VERIFY", "--JOB", jobPath_}), 2);
    EXPECT_FALSE(platform::FileExists(StatusPath()));
    EXPECT_EQ(App::RunAsync({"DownLoad", "--Job", jobPath_}), 1);
    EXPECT_TRUE(platform::FileExists(StatusPath()));  // the download operation ran
}

TEST_F(EngineCommand, OnlyTheFourIdentifyingFieldsSupersedeTheJob) {
    using platform::DateTimeOffset;
    struct Case {
        const char* name;
        std::function<void(UpdateJob&)> change;
        Arguments options;
        int expected;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](UpdateJob&) {}, {}, 2},
        {"same instant at another offset",
         [](UpdateJob& j) { j.CreatedAtUtc = *DateTimeOffset::TryParseIso8601("2026-01-31T10:00:00+02:00"); }, {}, 2},
        {"other fields", [](UpdateJob& j) { j.ExpectedSize = 99; j.Version = "9.9.9"; j.StatusPath = "C:\\x\\s.json"; },
         {}, 2},
        {"unchanged file, digest overridden", [](UpdateJob&) {}, {"--sha256", kOtherDigest}, 2},
        {"later creation", [](UpdateJob& j) { j.CreatedAtUtc = j.CreatedAtUtc.AddTicks(1); }, {}, 0},
        {"other digest in the file", [](UpdateJob& j) { j.Sha256 = kOtherDigest; }, {}, 0},
        {"file takes the overriding digest", [](UpdateJob& j) { j.Sha256 = kOtherDigest; },
         {"--sha256", kOtherDigest}, 0},
        {"digest letter case", [](UpdateJob& j) {
             std::string upper = kDigest;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j.Sha256 = upper;
         }, {}, 0},
        {"other installer path", [](UpdateJob& j) { j.InstallerPath = TextOf(j.InstallerPath) + "x"; }, {}, 0},
        {"becomes a factory job", [](UpdateJob& j) { j.FactoryReleaseId = std::string(); }, {}, 0},
    };
    for (const Case& c : cases) {
        WriteJob(job_);
        UpdateJob changed = job_;
        c.change(changed);
        EXPECT_EQ(RunWhileLocked(Args("verify", c.options), [&] { WriteJob(changed); }), c.expected) << c.name;
    }
    EXPECT_FALSE(platform::FileExists(StatusPath()));
}

TEST_F(EngineCommand, SupersededDownloadWritesNoStatus) {
    UpdateJob changed = job_;
    changed.CreatedAtUtc = changed.CreatedAtUtc.AddTicks(platform::kTicksPerSecond);
    EXPECT_EQ(RunWhileLocked(Args("download"), [&] { WriteJob(changed); }), 0);
    EXPECT_FALSE(platform::FileExists(StatusPath()));
}

TEST_F(EngineCommand, SwitchOfAnOrdinaryJobAnswers2AfterTakingTheLock) {
    EXPECT_EQ(RunWhileLocked(Args("switch"), [] {}), 2);
    EXPECT_FALSE(platform::FileExists(StatusPath()));
}

TEST_F(EngineCommand, FailureWhileLockedIsLoggedAfterTheLockIsReleased) {
    const std::string logBefore = ReadIfExists(TempLogPath());
    EXPECT_EQ(RunWhileLocked(Args("download"), [&] { platform::WriteAllBytes(jobPath_, "null"); }), 1);
    EXPECT_NE(ReadIfExists(TempLogPath()).find("更新任务文件无效", logBefore.size()), std::string::npos);
    EXPECT_TRUE(update::AppUpdateOperation::TryAcquire(statusDir_).has_value()) << "the lock was left held";
    EXPECT_FALSE(platform::FileExists(StatusPath()));
}

TEST_F(EngineCommand, InvalidJobFailsBeforeTheLockIsTaken) {
    UpdateJob invalid = job_;
    invalid.SchemaVersion = 2;
    WriteJob(invalid);
    const std::string logBefore = ReadIfExists(TempLogPath());
    EXPECT_EQ(App::RunAsync(Args("verify")), 1);
    EXPECT_NE(ReadIfExists(TempLogPath()).find("不支持的更新任务版本", logBefore.size()), std::string::npos);
    EXPECT_FALSE(platform::FileExists(statusDir_ + "\\update-operation.lock")) << "the lock was taken for a bad job";
}

using test::ScopedFile;

TEST_F(EngineCommand, HoldInTheStatusDirectoryStopsOnlyOrdinaryJobs) {
    ScopedFile hold(statusDir_ + "\\factory-update.json", R"({"holdAutomaticUpdates": true})");
    EXPECT_EQ(App::RunAsync(Args("download")), 0);
    EXPECT_FALSE(platform::FileExists(StatusPath()));

    // A factory job whose selection the per-user settings confirm goes on.
    const std::string releaseId(64, 'c');
    ScopedFile selection(
        platform::CombinePath(update::AppUpdatePlatform::GetUpdatesRoot(), "factory-update.json"),
        R"({"server":"http://127.0.0.1:9/","selected":{"releaseId":")" + releaseId +
            R"(","version":"1.2.3","build":5,"rid":"win-x64","kind":"exe","fileName":"HalvernBrowser-1.2.3.exe",)"
            R"("size":1234,"sha256":")" + kDigest +
            R"(","downloadPath":"/api/stable","expiresAt":"2999-01-01T00:00:00+00:00"}})");
    UpdateJob factory = job_;
    factory.FactoryReleaseId = releaseId;
    factory.TargetBuild = 5;
    factory.FileName = "HalvernBrowser-1.2.3.exe";
    factory.InstallerPath = statusDir_ + "\\HalvernBrowser-1.2.3.exe";
    WriteJob(factory);
    EXPECT_EQ(App::RunAsync(Args("download")), 1);
    EXPECT_TRUE(platform::FileExists(StatusPath()));
}

TEST_F(EngineCommand, UnreadableHoldSettingsCountAsHeld) {
    ScopedFile hold(statusDir_ + "\\factory-update.json", "\xEF\xBB\xBF{}");
    EXPECT_EQ(App::RunAsync(Args("download")), 0);
    EXPECT_FALSE(platform::FileExists(StatusPath()));
}

}  // namespace
}  // namespace halvern::updater
