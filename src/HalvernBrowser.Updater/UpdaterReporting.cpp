// The reporting helpers every engine operation uses: status file, cancel
// flag, user texts and the failure log.
#include <cfenv>
#include <cmath>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/DateTime.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Ownership.h"
#include "Platform/Paths.h"
#include "Platform/System.h"

namespace halvern::updater::UpdaterApplication {

namespace {

constexpr int kMaxRenameAttempts = 20;
constexpr uint32_t kRenameRetryDelayMs = 25;
// About a second for another program to release the log it holds unshared.
constexpr int kMaxLogAppendAttempts = 40;
constexpr uint32_t kLogAppendRetryDelayMs = 25;

// One decimal place, ties to even; huge magnitudes have no fraction to round.
double RoundToOneDecimal(double value) {
    if (!(std::fabs(value) < 1e16)) return value;
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value * 10) / 10;
    std::fesetround(previous);
    return rounded;
}

double ComputeProgress(int64_t bytes, int64_t total, std::optional<double> progress) {
    if (progress) return *progress;
    if (total > 0) return RoundToOneDecimal(static_cast<double>(bytes) * 100 / static_cast<double>(total));
    return 0;
}

bool IsRetriableRenameFailure(const std::exception& failure) {
    return dynamic_cast<const IOException*>(&failure) != nullptr ||
           dynamic_cast<const UnauthorizedAccessException*>(&failure) != nullptr;
}

// Runs the action until it succeeds, a failure is not retriable or the
// attempts are used up; the last failure propagates.
template <class Action, class Retriable>
void RunWithRetries(int maxAttempts, uint32_t delayMs, Action action, Retriable retriable) {
    for (int attempt = 1;; ++attempt) {
        try {
            action();
            return;
        } catch (const std::exception& failure) {
            if (attempt >= maxAttempts || !retriable(failure)) throw;
        }
        platform::SleepMs(delayMs);
    }
}

void RenameWithRetries(const std::string& from, const std::string& to) {
    // A reader that holds the status file open can make the move fail for a moment.
    RunWithRetries(
        kMaxRenameAttempts, kRenameRetryDelayMs, [&] { platform::MoveFileReplace(from, to); },
        IsRetriableRenameFailure);
}

bool IsHeldLog(const std::exception& failure) {
    const auto* io = dynamic_cast<const IOException*>(&failure);
    return io != nullptr && IsHeldLockCode(io->ErrorCode());
}

}  // namespace

void WriteStatus(const UpdateJob& job, const std::string& state, const std::string& message, int64_t bytes,
                 int64_t total, const std::string& error, std::optional<double> progress) {
    UpdateStatus status;
    status.State = state;
    status.Version = job.Version;
    status.FileName = job.FileName;
    status.BytesDownloaded = bytes;
    status.TotalBytes = total;
    status.Progress = ComputeProgress(bytes, total, progress);
    status.WorkerProcessId = platform::CurrentProcessId();
    status.Message = message;
    status.Error = error;
    status.UpdatedAtUtc = platform::DateTimeOffset::UtcNow();

    platform::CreateDirectories(GetStatusDirectory(job));
    const std::string& statusPath = TextOf(job.StatusPath);
    const std::string tempPath = statusPath + "." + std::to_string(platform::CurrentProcessId()) + ".tmp";
    const platform::ScopeExit cleanup([&tempPath]() noexcept {
        try {
            if (platform::FileExists(tempPath)) platform::DeleteFileIfExists(tempPath);
        } catch (...) {
        }
    });

    platform::WriteAllBytes(tempPath, UpdateJsonContext::SerializeStatus(status));
    RenameWithRetries(tempPath, statusPath);
}

std::string GetStatusDirectory(const UpdateJob& job) { return GetStatusDirectory(TextOf(job.StatusPath)); }

std::string GetStatusDirectory(const std::string& statusPath) {
    const std::string full = platform::GetFullPath(statusPath);
    auto directory = platform::GetDirectoryName(full);
    if (!directory) throw ArgumentException("The status path has no directory: " + full);
    return *directory;
}

std::string GetCancelFlagPath(const std::string& statusPath) {
    return platform::CombinePath(GetStatusDirectory(statusPath), update::AppUpdatePlatform::kCancelFlagFileName);
}

std::string GetCancelFlagPath(const UpdateJob& job) { return GetCancelFlagPath(TextOf(job.StatusPath)); }

bool IsCancelRequested(const UpdateJob& job) noexcept {
    try {
        return platform::FileExists(GetCancelFlagPath(job));
    } catch (...) {
        return false;
    }
}

void ThrowIfCancelRequested(const UpdateJob& job) {
    if (IsCancelRequested(job)) throw UpdateCancelledException();
}

std::string UserMessage(const std::exception& failure) {
    if (IsExactly<HttpRequestException>(failure)) return EngineTexts::kNetworkFailure;
    if (IsExactly<TimeoutException>(failure)) return EngineTexts::kDownloadTimedOut;
    if (IsExactly<DataException>(failure) || IsExactly<FileNotFoundException>(failure)) {
        return static_cast<const Exception&>(failure).Message();
    }
    return EngineTexts::kGenericFailure;
}

std::string UserMessage(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return UserMessage(e);
    } catch (...) {
    }
    return EngineTexts::kGenericFailure;
}

namespace {

void AppendLogEntry(const UpdateJob* job, const std::string& fullText) {
    std::string directory;
    if (job != nullptr) {
        directory = GetStatusDirectory(*job);
    } else {
        const std::string temp = platform::TrimTrailingSeparators(platform::GetTempFolder());
        directory = platform::CombinePath(platform::CombinePath(temp, "HalvernBrowser"), "Updater");
    }
    platform::CreateDirectories(directory);
    const std::string entry = "[" + platform::DateTimeOffset::Now().ToRoundTripSevenDigits() + "] " + fullText + "\n";
    const std::string logPath = platform::CombinePath(directory, "updater.log");
    // Other engines append with the same sharing; only a program that holds the
    // log without sharing keeps the entry waiting.
    RunWithRetries(
        kMaxLogAppendAttempts, kLogAppendRetryDelayMs, [&] { platform::AppendAllBytes(logPath, entry); }, IsHeldLog);
}

}  // namespace

void Log(const UpdateJob* job, const std::exception& failure) noexcept {
    try {
        AppendLogEntry(job, FullText(failure));
    } catch (...) {
    }
}

void Log(const UpdateJob* job, std::exception_ptr failure) noexcept {
    try {
        AppendLogEntry(job, FullText(failure));
    } catch (...) {
    }
}

}  // namespace halvern::updater::UpdaterApplication
