// The "apply" verb: route the job, prove the installer, run a plain
// installation and bring the browser back when it fails.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/OperationReporting.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {

namespace {

namespace protocol = update::AppInstallerProtocol;

// After a failed or cancelled run that stopped the browser: the launcher,
// else the browser's own program.
void BringBrowserBack(const UpdateJob& job) noexcept {
    try {
        std::string program = LauncherPath(job);
        if (!platform::FileExists(program)) program = TextOf(job.BrowserExecutable);
        if (!platform::FileExists(program)) return;
        platform::Process::StartThroughShell(program, TextOf(job.InstallDirectory));
    } catch (const std::exception& failure) {
        Log(&job, failure);
    } catch (...) {
        Log(&job, std::current_exception());
    }
}

// Runs the installer to its end and answers its exit code; a failure of the
// output reader is raised only once the installer has exited. The proof's
// handle is released as soon as the installer's process exists.
int RunInstaller(const UpdateJob& job, platform::File& provenInstaller) {
    std::optional<InstallerProcess> installer;
    StartProvenInstaller(installer, job, /*deferActivation=*/false, /*prepareOnly=*/false, provenInstaller);
    return installer->RunToExit(
        [&job](platform::PipeReader& output) { ReadInstallerProgressThenDrainAsync(output, job); });
}

}  // namespace

std::string LauncherPath(const UpdateJob& job) {
    return platform::CombinePath(TextOf(job.InstallDirectory), protocol::kLauncherFileName);
}

int ApplyAsync(const UpdateJob& job, const Arguments& arguments) {
    if (job.FactoryReleaseId) return ApplyFactoryPreparedAsync(job, arguments);
    if (job.PreparedWorkerPath) return ApplyBusinessPreparedAsync(job, arguments);
    return ApplyInstallerAsync(job, arguments);
}

int ApplyInstallerAsync(const UpdateJob& job, const Arguments& arguments) {
    bool browserStopped = false;
    int result = 1;
    try {
        result = RunReportedOperation(job, EngineTexts::kUpdateCancelled, [&]() -> int {
            const std::string& installer = TextOf(job.InstallerPath);
            if (!platform::FileExists(installer)) Raise(EngineTexts::kInstallerMissing);
            // Held until the installer starts: nobody may replace what was proven.
            platform::File proven = OpenVerifiedInstaller(job);
            ThrowIfCancelRequested(job);
            if (!protocol::IsUpdateProtocolInstaller(installer)) {
                Raise(EngineTexts::kNotAnAtomicInstaller);
            }
            const int waitPid = GetWaitPid(arguments);
            if (job.PrepareOnly) {
                if (!protocol::CanDeferActivation(installer, TextOf(job.InstallDirectory))) {
                    Raise(EngineTexts::kCannotPrepareForNextLaunch);
                }
                return PrepareInstallerAsync(job, std::move(proven));
            }
            const std::string marker = update::AppUpdatePlatform::GetInstallMarkerPath(TextOf(job.InstallDirectory));
            if (protocol::SupportsDeferredActivation(installer) && platform::FileExists(marker)) {
                return ApplyDeferredInstallerAsync(job, arguments, std::move(proven));
            }

            WriteStatus(job, update::StatusWords::WaitingExit, EngineTexts::kWaitingForBrowserExit, 0, 0, "");
            const std::optional<int64_t> startTicks = GetWaitStartTicks(arguments);
            if (waitPid > 0 && !WaitForExitAsync(waitPid, CurrentApplyTimings().BrowserExitTimeoutMs, startTicks)) {
                Raise(EngineTexts::kBrowserDidNotExit);
            }
            StopInstallDirectoryProcessesAsync(TextOf(job.InstallDirectory));
            browserStopped = true;

            WriteStatus(job, update::StatusWords::Installing, EngineTexts::kInstallerStarted, 0, 0, "");
            const int exitCode = RunInstaller(job, proven);
            if (exitCode == protocol::kExitCancelled) throw UpdateCancelledException();
            if (exitCode != protocol::kExitSucceeded) {
                Raise(EngineTexts::kInstallerExitCode, std::to_string(exitCode));
            }

            const std::string launcher = LauncherPath(job);
            if (!platform::FileExists(launcher)) Raise(EngineTexts::kNoStableLauncher);
            std::optional<platform::Process> started =
                platform::Process::StartThroughShell(launcher, TextOf(job.InstallDirectory));
            if (!started) Raise(EngineTexts::kCannotRestartBrowser);
            browserStopped = false;
            started->Release();

            WriteStatus(job, update::StatusWords::Succeeded, EngineTexts::kUpdatedRestartingBrowser, 0, 0, "");
            return 0;
        });
    } catch (...) {
        // The failure's status could not be written; the browser still comes back.
        if (browserStopped) BringBrowserBack(job);
        throw;
    }
    if (browserStopped) BringBrowserBack(job);
    return result;
}

}  // namespace halvern::updater::UpdaterApplication
