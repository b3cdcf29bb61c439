// Updates handed to a worker executable of the status directory: the prepared
// worker of "apply", the factory switch of "apply" and "switch".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Update/FactoryCatalogClient.h"
#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/OperationReporting.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/System.h"
#include "Platform/Text.h"
#include "Platform/VersionInfo.h"

namespace halvern::updater::UpdaterApplication {

namespace {

constexpr int kMinimumWorkerMajorVersion = 10;

// What distinguishes the two hand-overs.
struct WorkerRoad {
    const char* preparingMessage;
    const char* succeededMessage;
    const char* cancelledMessage;
    update::UserText<DataException> missingCode;
    update::UserText<IOException> startFailedCode;
    update::UserText<IOException> failedPrefix;
};

constexpr WorkerRoad kPreparedRoad{
    EngineTexts::kPreparingWhileBrowserRuns, EngineTexts::kUpdatedBrowserRestarted,
    EngineTexts::kUpdateCancelled,           EngineTexts::kPreparedWorkerMissing,
    EngineTexts::kPreparedWorkerStartFailed, EngineTexts::kPreparedUpdateFailed,
};

constexpr WorkerRoad kFactoryRoad{
    EngineTexts::kPreparingVersion,     EngineTexts::kVersionSwitched,          EngineTexts::kVersionSwitchCancelled,
    EngineTexts::kFactoryWorkerMissing, EngineTexts::kFactoryWorkerStartFailed, EngineTexts::kFactorySwitchFailed,
};

// The worker's full path when it lies inside the status directory, exists and
// carries a version resource of major version 10 or more; else none.
std::optional<std::string> FindAcceptableWorker(const UpdateJob& job, const OptionalText& workerPath) {
    if (platform::IsBlank(workerPath)) return std::nullopt;
    std::string full;
    try {
        full = platform::GetFullPath(*workerPath);
        if (!IsPathInside(full, GetStatusDirectory(job))) return std::nullopt;
    } catch (const ArgumentException&) {
        return std::nullopt;
    }
    if (!platform::FileExists(full)) return std::nullopt;
    if (platform::ReadFileVersionInfo(full).FileMajorPart < kMinimumWorkerMajorVersion) return std::nullopt;
    return full;
}

int64_t CurrentLength(const std::string& path) {
    return platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::Read,
                                platform::FileShare::ReadWrite)
        .Length();
}

// The eleven positional arguments of a worker run.
std::vector<std::string> WorkerArguments(const UpdateJob& job, const Arguments& arguments, const char* mode,
                                         int64_t packageSize) {
    return {
        mode,
        TextOf(job.InstallDirectory),
        TextOf(job.InstallerPath),
        TextOf(job.Sha256),
        std::to_string(job.TargetBuild),
        std::to_string(packageSize),
        TextOf(job.Version),
        TextOf(job.StatusPath),
        std::to_string(GetWaitPid(arguments)),
        GetOption(arguments, "--wait-start-ticks").value_or("0"),
        std::to_string(platform::CurrentProcessId()),
    };
}

// Starts the worker, waits for its exit without limit and reads its outcome.
int RunWorker(const UpdateJob& job, const WorkerRoad& road, const std::string& workerPath,
              const std::vector<std::string>& workerArguments) {
    platform::ProcessStartInfo start;
    start.FileName = workerPath;
    start.Arguments = workerArguments;
    start.CreateNoWindow = true;
    start.RedirectStandardError = true;
    InstallerProcess worker(start);
    if (!worker.IsStarted()) Raise(road.startFailedCode);
    // Standard error is drained from the start, so a full pipe cannot block
    // the worker; a descendant that keeps it open holds the run only for the
    // grace after the worker's exit.
    const int exitCode = worker.RunToExit();
    if (exitCode == 0) {
        WriteStatus(job, update::StatusWords::Succeeded, road.succeededMessage, 0, 0, "");
        return 0;
    }
    ThrowIfCancelRequested(job);
    Raise(road.failedPrefix, worker.ErrorText());
}

// A bootstrap installs into the folder the browser runs from, and never into
// an owned version folder.
void CheckBootstrap(const UpdateJob& job) {
    const auto browserFolder = platform::GetDirectoryName(platform::GetFullPath(TextOf(job.BrowserExecutable)));
    if (!browserFolder || update::AppUpdatePlatform::TryGetInstallDirectory(*browserFolder)) {
        Raise(EngineTexts::kFactoryInvalidBootstrap);
    }
    const std::string installDirectory =
        platform::TrimTrailingSeparators(platform::GetFullPath(TextOf(job.InstallDirectory)));
    if (!platform::EqualsIgnoreCaseOrdinal(installDirectory, *browserFolder)) {
        Raise(EngineTexts::kFactoryInvalidBootstrap);
    }
}

}  // namespace

int ApplyBusinessPreparedAsync(const UpdateJob& job, const Arguments& arguments) {
    return RunReportedOperation(job, kPreparedRoad.cancelledMessage, [&]() -> int {
        const auto worker = FindAcceptableWorker(job, job.PreparedWorkerPath);
        if (!worker) Raise(kPreparedRoad.missingCode);
        VerifyFileAsync(job);
        const std::string installer = TextOf(job.InstallerPath);
        if (!update::AppInstallerProtocol::IsUpdateProtocolInstaller(installer)) {
            Raise(EngineTexts::kInstallerProtocolMissing);
        }
        WriteStatus(job, update::StatusWords::Preparing, kPreparedRoad.preparingMessage, 0, 0, "");
        const int64_t size = job.ExpectedSize > 0 ? job.ExpectedSize : CurrentLength(installer);
        return RunWorker(job, kPreparedRoad, *worker, WorkerArguments(job, arguments, "--prepare-full", size));
    });
}

int ApplyFactoryPreparedAsync(const UpdateJob& job, const Arguments& arguments) {
    return RunReportedOperation(job, kFactoryRoad.cancelledMessage, [&]() -> int {
        const auto settings = update::FactoryUpdateCatalog::LoadSettings(update::AppUpdatePlatform::GetUpdatesRoot());
        if (!settings.Selected) Raise(EngineTexts::kFactorySelectionChanged);
        // The pinned release must still be listed, unchanged, by the server.
        const auto releases = update::FactoryUpdateCatalog::FetchAsync(settings.Server, platform::CancellationToken{});
        const update::FactoryUpdateRelease* listed = nullptr;
        for (const auto& release : releases) {
            if (release.ReleaseId == job.FactoryReleaseId) {
                listed = &release;
                break;
            }
        }
        if (listed == nullptr || !(*listed == *settings.Selected)) Raise(EngineTexts::kFactorySelectionChanged);
        ThrowIfCancelRequested(job);
        WriteStatus(job, update::StatusWords::Preparing, kFactoryRoad.preparingMessage, 0, 0, "");
        if (job.BootstrapInstallation) CheckBootstrap(job);
        const auto worker = FindAcceptableWorker(job, job.FactoryWorkerPath);
        if (!worker) Raise(kFactoryRoad.missingCode);
        const char* mode = job.BootstrapInstallation ? "--bootstrap-full" : "--switch-full";
        return RunWorker(job, kFactoryRoad, *worker, WorkerArguments(job, arguments, mode, job.ExpectedSize));
    });
}

int DownloadAndSwitchAsync(const UpdateJob& job, const Arguments& arguments) {
    const int downloaded = DownloadAsync(job);
    if (downloaded != 0) return downloaded;
    // A download that ended cancelled, or a status another writer replaced,
    // leaves nothing to switch.
    const auto status = UpdateJsonContext::DeserializeStatus(platform::ReadAllBytes(TextOf(job.StatusPath)));
    if (!status || status->State != update::StatusWords::Ready) return 0;
    return ApplyFactoryPreparedAsync(job, arguments);
}

}  // namespace halvern::updater::UpdaterApplication
