// Deferred activation: the installer prepares the new version while the
// browser keeps running, announces "HALVERN_UPDATE_READY", and is told
// "activate" only once the browser is gone and the programs of the install
// directory were stopped. A cancel flag seen before activation goes to the
// installer as "cancel".
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/OperationReporting.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Cancellation.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {
namespace {

namespace protocol = update::AppInstallerProtocol;

class DeferredRun {
public:
    DeferredRun(const UpdateJob& job, const Arguments& arguments) : job_(job), arguments_(arguments) {}

    int Run(platform::File& provenInstaller);
    // Brings the browser back when the run stopped it and did not finish.
    void RestoreBrowserIfStopped() noexcept;

private:
    void SendAsync(std::string_view line);
    void SendCancelIgnoringIOErrors();
    void ActivateAsync();
    void MonitorCancellationAsync(const platform::CancellationToken& stop);
    void DrainProgressAsync(platform::PipeReader& output);

    const UpdateJob& job_;
    const Arguments& arguments_;
    std::optional<InstallerProcess> installer_;
    // Cancelled once a forwarded cancel was answered by the installer's exit:
    // the browser is then no longer awaited.
    platform::CancellationSource installerCancelled_;
    std::atomic<bool> cancelForwarded_{false};
    std::atomic<bool> activationStarted_{false};
    std::atomic<bool> activated_{false};
    std::atomic<bool> restarted_{false};
};

void DeferredRun::SendAsync(std::string_view line) { installer_->Send(line); }

void DeferredRun::SendCancelIgnoringIOErrors() {
    try {
        SendAsync(protocol::kCancelCommand);
    } catch (const IOException&) {
        // The installer may already have gone away.
    }
}

void DeferredRun::ActivateAsync() {
    try {
        ThrowIfCancelRequested(job_);
        WriteStatus(job_, update::StatusWords::WaitingExit, EngineTexts::kPreparedWaitingForBrowserExit, 0, 0, "");
        const std::optional<int64_t> startTicks = GetWaitStartTicks(arguments_);
        const int waitPid = GetWaitPid(arguments_);
        if (waitPid > 0) {
            bool gone = false;
            try {
                gone = WaitForExitAsync(waitPid, CurrentApplyTimings().BrowserExitTimeoutMs, startTicks,
                                        installerCancelled_.Token());
            } catch (const OperationCanceledException&) {
                throw UpdateCancelledException();
            }
            if (!gone) Raise(EngineTexts::kBrowserDidNotExit);
        }
        // The user cancelled while the browser was awaited: leave it alone.
        if (cancelForwarded_) throw UpdateCancelledException();
        activationStarted_ = true;
        StopInstallDirectoryProcessesAsync(TextOf(job_.InstallDirectory), {installer_->Identity()});
        ThrowIfCancelRequested(job_);
        // A cancel the monitor forwarded meanwhile wins; "activate" never follows it.
        if (!installer_->SendDecision(protocol::kActivateCommand)) throw UpdateCancelledException();
        activated_ = true;
    } catch (...) {
        SendCancelIgnoringIOErrors();
        throw;
    }
}

void DeferredRun::MonitorCancellationAsync(const platform::CancellationToken& stop) {
    while (!stop.IsCancellationRequested()) {
        if (!activated_ && IsCancelRequested(job_)) {
            // Set before the write, so an activation that sees the installer
            // answer also sees that the user cancelled.
            cancelForwarded_ = true;
            try {
                if (!installer_->SendDecision(protocol::kCancelCommand)) return;  // "activate" came first
            } catch (const IOException&) {
                // The installer may already have gone away.
            }
            try {
                installer_->Process().WaitForExit(stop);
            } catch (const OperationCanceledException&) {
                return;
            }
            installerCancelled_.Cancel();
            return;
        }
        stop.WaitForCancellation(100);
    }
}

void DeferredRun::DrainProgressAsync(platform::PipeReader& output) {
    try {
        ReadInstallerProgressAsync(
            output, job_, [this] { ActivateAsync(); }, [this] { restarted_ = true; }, {});
    } catch (...) {
        SendCancelIgnoringIOErrors();
        // Unread output must not block an installer that keeps writing.
        output.Close();
        throw;
    }
}

int DeferredRun::Run(platform::File& provenInstaller) {
    WriteStatus(job_, update::StatusWords::Preparing, EngineTexts::kPreparingWhileBrowserRuns, 0, 0, "");
    StartProvenInstaller(installer_, job_, /*deferActivation=*/true, /*prepareOnly=*/false, provenInstaller);

    const int exitCode = installer_->RunToExit(
        [this](platform::PipeReader& output) { DrainProgressAsync(output); },
        [this](const platform::CancellationToken& stop) { MonitorCancellationAsync(stop); });
    if (exitCode == protocol::kExitCancelled || (!activated_ && IsCancelRequested(job_))) {
        throw UpdateCancelledException();
    }
    if (exitCode != protocol::kExitSucceeded) Raise(EngineTexts::kInstallerExitCode, std::to_string(exitCode));
    if (!activated_) Raise(EngineTexts::kActivationNotHandedOver);

    if (restarted_) {
        activationStarted_ = false;
        WriteStatus(job_, update::StatusWords::Succeeded, EngineTexts::kUpdatedBrowserRestarted, 0, 0, "");
        return 0;
    }
    const std::string launcher = LauncherPath(job_);
    if (!platform::FileExists(launcher)) Raise(EngineTexts::kNoStableLauncherAfterActivation);
    std::optional<platform::Process> started =
        platform::Process::StartThroughShell(launcher, TextOf(job_.InstallDirectory));
    if (!started || !started->IsValid()) Raise(EngineTexts::kCannotRestartBrowser);
    activationStarted_ = false;
    started->Release();
    WriteStatus(job_, update::StatusWords::Succeeded, EngineTexts::kUpdatedRestartingBrowser, 0, 0, "");
    return 0;
}

void DeferredRun::RestoreBrowserIfStopped() noexcept {
    if (!activationStarted_) return;
    try {
        std::optional<platform::Process> started =
            platform::Process::StartThroughShell(LauncherPath(job_), TextOf(job_.InstallDirectory));
        if (started) started->Release();
    } catch (...) {
        Log(&job_, std::current_exception());
    }
}

}  // namespace

int ApplyDeferredInstallerAsync(const UpdateJob& job, const Arguments& arguments, platform::File provenInstaller) {
    DeferredRun run(job, arguments);
    int result = 1;
    try {
        result = RunReportedOperation(job, EngineTexts::kUpdateCancelled, [&] { return run.Run(provenInstaller); });
    } catch (...) {
        // The status could not be written: still give the user the browser back.
        run.RestoreBrowserIfStopped();
        throw;
    }
    run.RestoreBrowserIfStopped();
    return result;
}

}  // namespace halvern::updater::UpdaterApplication
