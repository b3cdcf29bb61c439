#include "HalvernBrowser.Windows.Updater/UpdateSession.h"

#include <cmath>
#include <utility>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Update/AppProgressText.h"
#include "HalvernBrowser.Update/AppUpdateStatusText.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/StubFlow.h"
#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"
#include "Platform/System.h"
#include "Platform/Text.h"
#include "Platform/ThreadPool.h"

namespace halvern::windows_updater {

namespace {

constexpr const char* kNoVersion = "—";
constexpr int kChevronCount = 10;
constexpr int kReadFailureLimit = 10;
constexpr int64_t kAutoCloseDelayTicks = 2 * platform::kTicksPerSecond;
constexpr int64_t kSpeedSampleTicks = 4 * platform::kTicksPerSecond / 10;

using platform::IsBlank;

std::shared_ptr<const std::string> MakeText(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

bool IsEngineVerb(const std::string& verb) { return verb == "download" || verb == "apply" || verb == "verify"; }

bool IsJobOption(const std::string& argument) { return platform::EqualsIgnoreAsciiCase(argument, "--job"); }

std::optional<updater::UpdateStatus> ReadStatusFile(const std::string& path) {
    return updater::UpdateJsonContext::DeserializeStatus(platform::ReadAllBytes(path));
}

}  // namespace

// --- Start-up ----------------------------------------------------------------

bool UpdateSession::IsEngineCommand(const Arguments& arguments) {
    return arguments.size() > 2 && IsJobOption(arguments[1]) && IsEngineVerb(arguments[0]);
}

bool UpdateSession::TryGetJobPath(const Arguments& arguments, std::string& jobPath) {
    jobPath.clear();
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (IsJobOption(arguments[i])) {
            jobPath = arguments[i + 1];
            return !platform::Trim(jobPath).empty();
        }
    }
    return false;
}

SessionPaths UpdateSession::SelectPaths(const Arguments& arguments) {
    SessionPaths paths;
    paths.StubMode = !IsEngineCommand(arguments);
    paths.StatusPath = update::AppUpdatePlatform::GetCurrentStatusPath();
    paths.JobPath = update::AppUpdatePlatform::GetCurrentJobPath();
    paths.CancelPath = updater::UpdaterApplication::GetCancelFlagPath(paths.StatusPath);

    std::string jobArgument;
    if (TryGetJobPath(arguments, jobArgument) && platform::FileExists(jobArgument)) {
        try {
            const auto job = updater::UpdateJsonContext::DeserializeJob(platform::ReadAllBytes(jobArgument));
            if (job && !IsBlank(job->StatusPath)) {
                paths.JobPath = jobArgument;
                paths.StatusPath = *job->StatusPath;
                paths.CancelPath = updater::UpdaterApplication::GetCancelFlagPath(paths.StatusPath);
            }
        } catch (...) {
            // An unreadable job keeps the paths not taken yet; the engine reports on the job itself.
        }
    }
    return paths;
}

std::shared_ptr<UpdateSession> UpdateSession::Create(const Arguments& arguments) {
    return Create(arguments, SelectPaths(arguments));
}

std::shared_ptr<UpdateSession> UpdateSession::Create(const Arguments& arguments, const SessionPaths& paths) {
    auto session =
        std::make_shared<UpdateSession>(paths.StatusPath, paths.JobPath, paths.CancelPath, paths.StubMode);
    session->Refresh();
    session->StartPolling();
    platform::QueueThreadPoolWork([session, arguments] {
        if (session->StubMode()) {
            session->RunStubAsync();
        } else {
            session->RunEngineAsync(arguments);
        }
    });
    return session;
}

// --- Construction ------------------------------------------------------------

UpdateSession::UpdateSession(std::string statusPath, std::string jobPath, std::string cancelPath, bool stubMode,
                             Clock clock)
    : stubMode_(stubMode),
      statusPath_(std::move(statusPath)),
      jobPath_(std::move(jobPath)),
      cancelPath_(std::move(cancelPath)),
      clock_(std::move(clock)),
      startedAt_(Now()) {
    SessionView initial;
    initial.Title = WindowTexts::kTitle;
    initial.Version = kNoVersion;
    initial.PercentText = "0%";
    initial.Chevrons = BuildChevrons(0);
    initial.Message = WindowTexts::kPreparingDownload;
    initial.SpeedText = WindowTexts::kPreparingDownload;
    view_.store(std::make_shared<const SessionView>(std::move(initial)));
    lastSampleUtcTicks_.store(startedAt_.UtcTicks());
    pollTimer_ = std::make_unique<platform::ThreadPoolTimer>([this] { OnPollTimer(); });
}

UpdateSession::~UpdateSession() { StopPolling(); }

platform::DateTimeOffset UpdateSession::Now() const {
    return clock_ ? clock_() : platform::DateTimeOffset::UtcNow();
}

std::optional<std::string> UpdateSession::FatalError() const {
    const auto text = fatalError_.load();
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

void UpdateSession::SetFatalError(const std::string& text) { fatalError_.store(MakeText(text)); }

void UpdateSession::SetJob(updater::UpdateJob job) {
    job_.store(std::make_shared<const updater::UpdateJob>(std::move(job)));
}

// --- Observable members ------------------------------------------------------

struct UpdateSession::ViewEdit {
    explicit ViewEdit(const SessionView& current) : view(current) {}

    // Stores the value and notes the member's name when it differs (texts by
    // value, chevron lists by identity, so a new list always counts).
    template <class Member, class Value>
    void Set(Member SessionView::*member, Value&& value, const char* name) {
        if (view.*member == value) return;
        view.*member = std::forward<Value>(value);
        changed.push_back(name);
    }

    SessionView view;
    std::vector<const char*> changed;
};

void UpdateSession::Publish(ViewEdit& edit) {
    if (edit.changed.empty()) return;
    view_.store(std::make_shared<const SessionView>(std::move(edit.view)));
    for (const char* name : edit.changed) PropertyChanged.Invoke(*this, name);
}

ChevronList UpdateSession::BuildChevrons(int filledCount) {
    std::vector<ChevronItem> items;
    items.reserve(kChevronCount);
    for (int i = 0; i < kChevronCount; ++i) items.emplace_back(i < filledCount);
    return std::make_shared<const std::vector<ChevronItem>>(std::move(items));
}

// --- Polling -----------------------------------------------------------------

void UpdateSession::StartPolling(uint32_t periodMs) { pollTimer_->Change(periodMs, periodMs); }

void UpdateSession::StopPolling() noexcept {
    try {
        pollTimer_->Stop();
    } catch (const ObjectDisposedException&) {
    }
    try {
        pollTimer_->Dispose();
    } catch (const ObjectDisposedException&) {
    }
}

void UpdateSession::OnPollTimer() {
    const auto before = View();
    Refresh();
    const auto after = View();
    if (after->PercentText != before->PercentText || after->SpeedText != before->SpeedText ||
        update::AppProgressText::ScaleProgress(after->Progress, kChevronCount) !=
            update::AppProgressText::ScaleProgress(before->Progress, kChevronCount)) {
        Changed.Invoke();
    }
}

void UpdateSession::ApplyQueued(ViewEdit& edit) {
    ApplyStatus(edit, update::StatusWords::Queued, 0, 0, std::string(), std::string(WindowTexts::kPreparingDownload));
    edit.Set(&SessionView::CanCancel, true, "CanCancel");
}

void UpdateSession::OnReadFailure(ViewEdit& edit) {
    if (consecutiveReadFailures_.fetch_add(1) + 1 >= kReadFailureLimit) {
        ApplyStatus(edit, update::StatusWords::Failed, edit.view.Progress, 0,
                    std::string(WindowTexts::kCannotGetPackage), std::string());
        edit.Set(&SessionView::CanCancel, true, "CanCancel");
    }
}

void UpdateSession::Refresh() {
    ViewEdit edit(*View());
    ReadStatusInto(edit);
    Publish(edit);
}

void UpdateSession::ReadStatusInto(ViewEdit& edit) {
    if (const auto fatal = fatalError_.load()) {
        ApplyStatus(edit, update::StatusWords::Failed, edit.view.Progress, 0, *fatal, std::string());
        edit.Set(&SessionView::CanCancel, false, "CanCancel");
        return;
    }
    try {
        if (!platform::FileExists(statusPath_)) {
            ApplyQueued(edit);
            return;
        }
        const auto status = ReadStatusFile(statusPath_);
        if (!status) return;
        consecutiveReadFailures_.store(0);
        if (stubMode_ && (status->WorkerProcessId != platform::CurrentProcessId() || status->UpdatedAtUtc < startedAt_)) {
            // Left by another process or an earlier run.
            ApplyQueued(edit);
            return;
        }
        ApplyStatus(edit, status->State, status->Progress, status->BytesDownloaded, status->Error, status->Message);
        const std::string& state = status->State;
        edit.Set(&SessionView::CanCancel,
                 update::AppUpdateStatusText::IsInProgress(state) ||
                     ((state == update::StatusWords::Idle || state.empty()) && !edit.view.HasError),
                 "CanCancel");
        if (stubMode_ && state == update::StatusWords::Ready) TryLaunchInstaller(*status);
        CheckAutoClose();
    } catch (...) {
        OnReadFailure(edit);
    }
}

void UpdateSession::ApplyStatus(ViewEdit& edit, const std::string& state, double progress, int64_t bytesDownloaded,
                                const std::optional<std::string>& error, const std::optional<std::string>& message) {
    edit.Set(&SessionView::Title, WindowTexts::kTitle, "Title");
    edit.Set(&SessionView::Version, kNoVersion, "Version");
    edit.Set(&SessionView::Progress, progress, "Progress");
    edit.Set(&SessionView::PercentText, update::AppProgressText::FormatPercent(progress), "PercentText");
    edit.Set(&SessionView::Chevrons, BuildChevrons(update::AppProgressText::ScaleProgress(progress, kChevronCount)),
             "Chevrons");
    edit.Set(&SessionView::Message, update::AppUpdateStatusText::Describe(state, message, std::nullopt), "Message");
    const std::string errorText = error.value_or(std::string());
    edit.Set(&SessionView::Error, errorText, "Error");
    edit.Set(&SessionView::HasError, !IsBlank(error), "HasError");
    if (state == update::StatusWords::Downloading) {
        UpdateSpeed(bytesDownloaded);
    } else {
        speed_.store(0);
    }
    edit.Set(&SessionView::SpeedText,
             update::AppProgressText::StubStatusText(
                 state, speed_.load(), edit.view.HasError ? std::optional<std::string>(errorText) : std::nullopt,
                 message),
             "SpeedText");
}

void UpdateSession::UpdateSpeed(int64_t bytesDownloaded) {
    const int64_t now = Now().UtcTicks();
    const int64_t elapsed = now - lastSampleUtcTicks_.load();
    const int64_t last = lastBytes_.load();
    if (bytesDownloaded >= last && elapsed < kSpeedSampleTicks) return;
    if (bytesDownloaded >= last) {
        speed_.store(static_cast<double>(bytesDownloaded - last) /
                     (static_cast<double>(elapsed) / static_cast<double>(platform::kTicksPerSecond)));
    }
    // A count that went down keeps the speed and becomes the new base.
    lastBytes_.store(bytesDownloaded);
    lastSampleUtcTicks_.store(now);
}

// --- Installer and auto-close ------------------------------------------------

void UpdateSession::TryLaunchInstaller(const updater::UpdateStatus& status) {
    const auto job = job_.load();
    if (!job) return;
    if (status.Version != job->Version || status.FileName != job->FileName) return;
    const std::string& installer = updater::TextOf(job->InstallerPath);
    if (!platform::FileExists(installer)) return;
    LaunchInstaller(installer);
}

void UpdateSession::LaunchInstaller(const std::string& installerPath) {
    if (!platform::FileExists(installerPath)) return;
    if (installerLaunched_.exchange(1) == 1) return;
    bool started = false;
    try {
        const auto folder = platform::GetDirectoryName(installerPath);
        started = platform::Process::StartThroughShell(installerPath, folder.value_or(std::string())).has_value();
    } catch (...) {
        // Tried again at the next poll (the user may have refused elevation).
        installerLaunched_.store(0);
        throw;
    }
    if (!started) {
        installerLaunched_.store(0);
        WriteStatus(update::StatusWords::Failed, std::string(), WindowTexts::kCannotOpenInstaller);
        return;
    }
    autoCloseDeadlineUtcTicks_.store(Now().UtcTicks() + kAutoCloseDelayTicks);
}

void UpdateSession::CheckAutoClose() {
    const int64_t deadline = autoCloseDeadlineUtcTicks_.load();
    if (deadline == 0 || Now().UtcTicks() < deadline) return;
    closeRequested_.store(true);
    if (CloseRequestedHandler.Invoke()) StopPolling();
}

// --- Cancel and status files -------------------------------------------------

void UpdateSession::RequestCancel() noexcept {
    if (!CanCancel()) return;
    try {
        if (const auto folder = platform::GetDirectoryName(cancelPath_)) platform::CreateDirectories(*folder);
        platform::WriteAllBytes(cancelPath_, "1");
    } catch (...) {
    }
}

bool UpdateSession::IsOwnFailedStatus() const noexcept {
    try {
        const auto status = ReadStatusFile(statusPath_);
        return status && status->State == update::StatusWords::Failed &&
               status->WorkerProcessId == platform::CurrentProcessId();
    } catch (...) {
        return false;
    }
}

void UpdateSession::WriteStatus(const std::string& state, const std::string& message, const std::string& error) {
    updater::UpdateStatus status;
    status.State = state;
    status.Message = message;
    status.Error = error;
    status.WorkerProcessId = platform::CurrentProcessId();
    status.UpdatedAtUtc = Now();
    platform::CreateDirectories(updater::UpdaterApplication::GetStatusDirectory(statusPath_));
    platform::WriteAllBytes(statusPath_, updater::UpdateJsonContext::SerializeStatus(status));
}

// --- Engine mode -------------------------------------------------------------

void UpdateSession::RunEngineAsync(const Arguments& arguments) {
    const int exitCode = updater::UpdaterApplication::RunAsync(arguments);
    if (exitCode != 0 && !IsOwnFailedStatus()) SetFatalError(WindowTexts::kDownloadFailed);
}

// --- Stub mode ---------------------------------------------------------------

void UpdateSession::RunStubAsync() { RunStubFlow(*this); }

std::string UpdateSession::GetErrorText(std::exception_ptr failure) {
    if (!failure) return WindowTexts::kCannotGetPackage;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // Exact kinds only: a derived kind gets the generic text.
        if (IsExactly<HttpRequestException>(error)) return WindowTexts::kNetworkFailure;
        if (IsExactly<TimeoutException>(error)) return WindowTexts::kConnectTimedOut;
        if (IsExactly<DataException>(error)) return error.what();
        return WindowTexts::kCannotGetPackage;
    } catch (...) {
        return WindowTexts::kCannotGetPackage;
    }
}

}  // namespace halvern::windows_updater
