// Prepare-only installation: the installer stages the new version while the
// browser keeps running; it takes effect at the browser's next launch.
// Nothing is waited for, stopped or restarted here.
#include <atomic>
#include <optional>
#include <string>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Cancellation.h"
#include "Platform/Errors.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {
namespace {

namespace protocol = update::AppInstallerProtocol;

// How long a failed write of "cancel" waits for the installer's exit before it
// counts as a failure: a process's pipes close just before it is signalled.
constexpr uint32_t kExitingInstallerGraceMs = 1000;

class PrepareRun {
public:
    explicit PrepareRun(const UpdateJob& job) : job_(job) {}
    int Run(platform::File& provenInstaller);

private:
    void MonitorPrepareCancellationAsync(const platform::CancellationToken& stop);

    const UpdateJob& job_;
    std::optional<InstallerProcess> installer_;
    std::atomic<bool> prepared_{false};
};

void PrepareRun::MonitorPrepareCancellationAsync(const platform::CancellationToken& stop) {
    while (!stop.IsCancellationRequested()) {
        if (IsCancelRequested(job_)) {
            try {
                installer_->SendDecision(protocol::kCancelCommand);
            } catch (const IOException&) {
                if (!installer_->Process().WaitForExit(kExitingInstallerGraceMs)) throw;
            }
            return;
        }
        stop.WaitForCancellation(100);
    }
}

int PrepareRun::Run(platform::File& provenInstaller) {
    WriteStatus(job_, update::StatusWords::Preparing, EngineTexts::kPreparingInBackground, 0, 0, "");
    StartProvenInstaller(installer_, job_, /*deferActivation=*/false, /*prepareOnly=*/true, provenInstaller);

    const int exitCode = installer_->RunToExit(
        [this](platform::PipeReader& output) {
            ReadInstallerProgressThenDrainAsync(output, job_, [this] { prepared_ = true; });
        },
        [this](const platform::CancellationToken& stop) { MonitorPrepareCancellationAsync(stop); });
    if (exitCode == protocol::kExitCancelled || (!prepared_ && IsCancelRequested(job_))) {
        WriteStatus(job_, update::StatusWords::Cancelled, EngineTexts::kUpdateCancelled, 0, 0, "");
        return 0;
    }
    if (exitCode != protocol::kExitSucceeded || !prepared_) Raise(EngineTexts::kPreparationNotFinished);
    WriteStatus(job_, update::StatusWords::Staged, EngineTexts::kStagedForNextLaunch, 0, 0, "", 100.0);
    return 0;
}

}  // namespace

int PrepareInstallerAsync(const UpdateJob& job, platform::File provenInstaller) {
    PrepareRun run(job);
    return run.Run(provenInstaller);
}

}  // namespace halvern::updater::UpdaterApplication
