// The engine's command entry: arguments, job file, lock, re-read and dispatch.
#include <exception>

#include "HalvernBrowser.Update/AppUpdateOperation.h"
#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InvariantInteger.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Cancellation.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::updater::UpdaterApplication {

namespace {

constexpr int kExitSucceeded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The job file was replaced while this command waited for the lock.
bool IsSuperseded(const UpdateJob& job, const UpdateJob& current, const OptionalText& fileDigest) {
    return !current.CreatedAtUtc.SameInstant(job.CreatedAtUtc) || current.FactoryReleaseId != job.FactoryReleaseId ||
           current.Sha256 != fileDigest || current.InstallerPath != job.InstallerPath;
}

int Dispatch(const std::string& verb, const UpdateJob& job, const Arguments& arguments) {
    if (verb == "download") return DownloadAsync(job);
    if (verb == "switch") return job.IsFactoryJob() ? DownloadAndSwitchAsync(job, arguments) : kExitUsage;
    if (verb == "apply") return ApplyAsync(job, arguments);
    return kExitUsage;
}

int RunLocked(const std::string& verb, const std::string& jobPath, const UpdateJob& job, const OptionalText& fileDigest,
              const Arguments& arguments) {
    const std::string statusDirectory = GetStatusDirectory(job);
    // No cancellation: the user cancels through the cancel flag.
    platform::File lock = update::AppUpdateOperation::AcquireAsync(statusDirectory, platform::CancellationToken{});

    int answer = kExitFailed;
    std::exception_ptr failure;
    try {
        const UpdateJob current = ReadJobAsync(jobPath);
        if (IsSuperseded(job, current, fileDigest)) {
            answer = kExitSucceeded;
        } else if (!job.IsFactoryJob() && update::FactoryUpdateCatalog::IsAutomaticUpdateHeld(statusDirectory)) {
            answer = kExitSucceeded;
        } else {
            ValidateJob(job);
            answer = Dispatch(verb, job, arguments);
        }
    } catch (...) {
        // Raised again only once the lock is released.
        failure = std::current_exception();
    }
    lock.Close();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

}  // namespace

int RunAsync(const Arguments& arguments) {
    if (arguments.size() < 3 || !platform::EqualsIgnoreAsciiCase(arguments[1], "--job")) return kExitUsage;
    try {
        const std::string verb = platform::AsciiLower(arguments[0]);
        const std::string jobPath = platform::GetFullPath(arguments[2]);
        UpdateJob job = ReadJobAsync(jobPath);
        const OptionalText fileDigest = job.Sha256;
        ApplyCommandLineOverrides(job, arguments);
        ValidateJob(job);
        return RunLocked(verb, jobPath, job, fileDigest, arguments);
    } catch (...) {
        Log(nullptr, std::current_exception());
        return kExitFailed;
    }
}

UpdateJob ReadJobAsync(const std::string& fullJobPath) {
    auto job = UpdateJsonContext::DeserializeJob(platform::ReadAllBytes(fullJobPath));
    if (!job) Raise(EngineTexts::kJobFileInvalid);
    return std::move(*job);
}

void ApplyCommandLineOverrides(UpdateJob& job, const Arguments& arguments) {
    if (auto origin = GetOption(arguments, "--api-origin")) {
        if (auto uri = platform::Uri::TryParseAbsolute(*origin)) job.ApiOrigin = uri->Origin();
    }
    if (auto digest = GetOption(arguments, "--sha256"); digest && UpdateSecurity::IsSha256(digest)) {
        job.Sha256 = *digest;
    }
    if (auto installDir = GetOption(arguments, "--install-dir")) job.InstallDirectory = platform::GetFullPath(*installDir);
    if (auto browser = GetOption(arguments, "--browser-exe")) job.BrowserExecutable = platform::GetFullPath(*browser);
}

std::optional<std::string> GetOption(const Arguments& arguments, const std::string& name) {
    for (size_t i = 3; i + 1 < arguments.size(); ++i) {
        if (platform::EqualsIgnoreCaseOrdinal(arguments[i], name)) return arguments[i + 1];
    }
    return std::nullopt;
}

int GetWaitPid(const Arguments& arguments) {
    const auto value = GetOption(arguments, "--wait-pid");
    if (!value) return 0;
    const auto pid = ParseInvariantInt32(*value);
    return pid && *pid > 0 ? *pid : 0;
}

}  // namespace halvern::updater::UpdaterApplication
