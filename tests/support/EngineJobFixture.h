#pragma once
// A fixture for the engine's commands: a valid "download" job in a temporary
// folder, written to its job file. Its service refuses at once (nothing
// listens on port 9 of this machine). Header-only, so that only the test
// executables that link the updater module need it.

#include <gtest/gtest.h>

#include <string>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "Platform/DateTime.h"
#include "Platform/Files.h"
#include "Platform/System.h"
#include "support/TestSupport.h"

namespace halvern::test {

inline constexpr const char* kEngineJobDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Where the engine logs before it knows a status directory.
inline std::string TempLogPath() { return platform::GetTempFolder() + "HalvernBrowser\\Updater\\updater.log"; }

class EngineJobTest : public ::testing::Test {
protected:
    // The status directory is named in the job, not made.
    EngineJobTest() {
        job_.Version = "1.2.3";
        job_.StableUrl = "http://127.0.0.1:9/api/stable";
        job_.ApiOrigin = "http://127.0.0.1:9";
        job_.ExpectedSize = 1234;
        job_.Sha256 = kEngineJobDigest;
        job_.StatusPath = statusDir_ + "\\status.json";
        job_.InstallerPath = statusDir_ + "\\HalvernBrowser-Setup-1.2.3.exe";
        job_.InstallDirectory = temp_ / "app";
        job_.BrowserExecutable = temp_ / "app\\browser.exe";
        job_.CreatedAtUtc = *platform::DateTimeOffset::TryParseIso8601("2026-01-31T08:00:00+00:00");
        WriteJob(job_);
    }

    void WriteJob(const updater::UpdateJob& job) {
        platform::WriteAllBytes(jobPath_, updater::UpdateJsonContext::SerializeJob(job));
    }
    std::string StatusPath() const { return updater::TextOf(job_.StatusPath); }

    TempDirectory temp_;
    std::string statusDir_ = temp_ / "status";
    std::string jobPath_ = temp_ / "job.json";
    updater::UpdateJob job_;
};

}  // namespace halvern::test
