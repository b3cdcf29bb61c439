#pragma once
// The "apply" roads and the helpers they share: installer proof, browser
// wait, stopping the programs of the install directory, and the reader of
// the installer's standard output.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Cancellation.h"
#include "Platform/Files.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {

// The stable launcher in the job's install directory.
std::string LauncherPath(const UpdateJob& job);

// --- Roads -----------------------------------------------------------------
// Proves the installer, then chooses prepare-only, deferred or plain
// installation; runs the plain one itself. Answers 0 or 1.
int ApplyInstallerAsync(const UpdateJob& job, const Arguments& arguments);
// Deferred activation (installer started with "--defer-activation").
// provenInstaller, when open, is the proof's handle (see OpenVerifiedInstaller),
// released once the installer's process exists.
int ApplyDeferredInstallerAsync(const UpdateJob& job, const Arguments& arguments,
                                platform::File provenInstaller = {});
// Prepare-only installation (installer started with "--prepare-only").
int PrepareInstallerAsync(const UpdateJob& job, platform::File provenInstaller = {});
// Hand-over to the factory worker / the prepared worker.
int ApplyFactoryPreparedAsync(const UpdateJob& job, const Arguments& arguments);
int ApplyBusinessPreparedAsync(const UpdateJob& job, const Arguments& arguments);

// --- Shared helpers --------------------------------------------------------
// EngineTexts::kSizeMismatch / kSha256Mismatch; the platform's
// FileNotFoundException for a missing file.
void VerifyFileAsync(const UpdateJob& job);
// The same proof through a handle that refuses writers and deletion; the
// caller keeps it until the installer's process exists, so the proven bytes
// are the ones that start.
platform::File OpenVerifiedInstaller(const UpdateJob& job);
// Starts the job's installer into installer with its output and error
// redirected, then lets go of the proof's handle, so the installer may
// replace itself. EngineTexts::kCannotStartInstaller when no process was made.
void StartProvenInstaller(std::optional<InstallerProcess>& installer, const UpdateJob& job, bool deferActivation,
                          bool prepareOnly, platform::File& provenInstaller);

// True when the process is gone or its id now belongs to another process
// (start ticks differ); false when the time-out passed first. A cancelled
// token raises OperationCanceledException; other failures pass through.
bool WaitForExitAsync(int processId, uint32_t timeoutMs, std::optional<int64_t> startTicks,
                      const platform::CancellationToken& token = {});

// Asks every program running from the install directory to close, waits,
// then kills what is left (with its children). Never fails for them.
// Never stops the engine itself, nor the trees of the processes in spared
// (the installer it started, matched by id and start time).
void StopInstallDirectoryProcessesAsync(const std::string& installDirectory,
                                        const std::vector<platform::ProcessIdentity>& spared = {});

// Reads the installer's standard output to its end: progress lines become
// status writes ("preparing" or "installing", at most one per 100 ms except
// at 100 %); the markers go to the callbacks. DataException on a marker the
// run does not expect. An activation callback's failure passes through.
using InstallerCallback = std::function<void()>;
void ReadInstallerProgressAsync(platform::PipeReader& reader, const UpdateJob& job,
                                const InstallerCallback& activation = {}, const InstallerCallback& restart = {},
                                const InstallerCallback& preparation = {});

// The output reader of the roads that keep an installer's output flowing
// after a failure: drains the rest of the stream, then raises the failure.
void ReadInstallerProgressThenDrainAsync(platform::PipeReader& reader, const UpdateJob& job,
                                         const InstallerCallback& preparation = {});

// The value of "--wait-start-ticks" when it reads as a signed 64-bit integer.
std::optional<int64_t> GetWaitStartTicks(const Arguments& arguments);

// --- Waits -----------------------------------------------------------------
// The waits of the apply roads. The product always uses the defaults; tests
// shorten them through ApplyTimingsOverride.
struct ApplyTimings {
    uint32_t BrowserExitTimeoutMs = 90000;
    uint32_t CloseGraceMs = 3000;
    uint32_t KillWaitMs = 10000;
};
const ApplyTimings& CurrentApplyTimings() noexcept;

// Test seam: replaces the waits for its lifetime.
class ApplyTimingsOverride {
public:
    explicit ApplyTimingsOverride(const ApplyTimings& timings);
    ~ApplyTimingsOverride();
    ApplyTimingsOverride(const ApplyTimingsOverride&) = delete;
    ApplyTimingsOverride& operator=(const ApplyTimingsOverride&) = delete;

private:
    ApplyTimings previous_;
};

}  // namespace halvern::updater::UpdaterApplication
