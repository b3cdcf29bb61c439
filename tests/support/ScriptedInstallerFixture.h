#pragma once
// A fixture for the apply roads with the scripted test installer: an install
// directory, a status directory for the installer and its records, and a job
// naming them. The test puts the installer at the job's installer path.
// Header-only, so that only the test executables that link the updater
// module need it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Files.h"
#include "support/StatusTrail.h"
#include "support/TestSupport.h"

namespace halvern::test {

class ScriptedInstallerTest : public ::testing::Test {
protected:
    ScriptedInstallerTest() {
        platform::CreateDirectories(installDir_);
        platform::CreateDirectories(statusDir_);
        job_.InstallerPath = statusDir_ + "\\installer.exe";
        job_.StatusPath = statusDir_ + "\\status.json";
        job_.InstallDirectory = installDir_;
        job_.BrowserExecutable = installDir_ + "\\browser.exe";
        job_.Version = "2.4.0";
        job_.FileName = "HalvernBrowser-2.4.0.exe";
    }

    // The installer's script: it logs what reaches its standard input to
    // inputLog_, then runs the lines.
    void Script(const std::vector<std::string>& lines) {
        std::string text = "log-input " + inputLog_ + "\n";
        for (const auto& line : lines) text += line + "\n";
        platform::WriteAllBytes(updater::TextOf(job_.InstallerPath) + ".script", text);
    }
    std::string Input() const { return ReadIfExists(inputLog_); }
    std::string Log() const { return ReadIfExists(statusDir_ + "\\updater.log"); }
    void RequestCancel() { platform::WriteAllBytes(updater::UpdaterApplication::GetCancelFlagPath(job_), "1"); }
    // The status record the run left.
    updater::UpdateStatus Final() const { return TryReadStatus(updater::TextOf(job_.StatusPath)).value(); }

    TempDirectory dir_;
    std::string installDir_ = dir_ / "app";
    std::string statusDir_ = dir_ / "updates";
    std::string inputLog_ = dir_ / "input.log";
    updater::UpdateJob job_;
};

}  // namespace halvern::test
