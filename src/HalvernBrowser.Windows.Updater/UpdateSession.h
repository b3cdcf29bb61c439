#pragma once
// The progress window's view model: polls the update status file, turns the
// latest status into the texts the window draws, opens the downloaded
// installer in stub mode and writes the cancel flag when the user closes the
// window while work can still be cancelled.
//
// Threads: the poll timer and the worker run on thread-pool threads, the
// window on its own. Every drawn member is replaced whole (atomically), so a
// reader on another thread sees the old or the new value, never a mix.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "Platform/DateTime.h"

namespace halvern::platform {
class ThreadPoolTimer;
}

namespace halvern::windows_updater {

class ChevronItem {
public:
    explicit ChevronItem(bool isFilled = false) : IsFilled(isFilled) {}
    bool IsFilled;
};

// Ten chevrons; a new list on every change, never changed in place.
using ChevronList = std::shared_ptr<const std::vector<ChevronItem>>;

// A callback one thread installs while others call it.
template <class Signature>
class SessionCallback;

template <class... Args>
class SessionCallback<void(Args...)> {
public:
    SessionCallback() = default;
    SessionCallback(const SessionCallback&) = delete;
    SessionCallback& operator=(const SessionCallback&) = delete;

    SessionCallback& operator=(std::function<void(Args...)> callback) {
        callback_.store(callback ? std::make_shared<const std::function<void(Args...)>>(std::move(callback)) : nullptr);
        return *this;
    }
    explicit operator bool() const noexcept { return callback_.load() != nullptr; }
    // Calls the callback when one is set; answers whether one was.
    bool Invoke(Args... args) const {
        const auto callback = callback_.load();
        if (!callback) return false;
        (*callback)(args...);
        return true;
    }

private:
    std::atomic<std::shared_ptr<const std::function<void(Args...)>>> callback_;
};

class UpdateSession final {
public:
    using Arguments = std::vector<std::string>;
    // The current UTC time; replaceable so that timing rules can be tested.
    using Clock = std::function<platform::DateTimeOffset()>;

    static constexpr uint32_t kPollIntervalMs = 400;

    // --- Start-up ------------------------------------------------------------
    // True for "download"/"apply"/"verify" "--job" <more...> (verb exact, "--job" any case).
    static bool IsEngineCommand(const Arguments& arguments);
    // The value after the first "--job" (any case); true when it is not blank.
    static bool TryGetJobPath(const Arguments& arguments, std::string& jobPath);
    // Picks the paths, refreshes once, starts polling, then starts the worker
    // (the engine in engine mode, the stub flow otherwise) on the thread pool.
    static std::shared_ptr<UpdateSession> Create(const Arguments& arguments);

    // The poll timer exists but is stopped.
    UpdateSession(std::string statusPath, std::string jobPath, std::string cancelPath, bool stubMode,
                  Clock clock = {});
    ~UpdateSession();  // stops polling
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // --- Drawn and observable members (any thread) ------------------------------
    std::string Title() const { return Load(title_); }
    std::string Version() const { return Load(version_); }
    double Progress() const noexcept { return progress_.load(); }
    std::string PercentText() const { return Load(percentText_); }
    ChevronList Chevrons() const { return chevrons_.load(); }
    std::string Message() const { return Load(message_); }
    std::string Error() const { return Load(error_); }
    bool HasError() const noexcept { return hasError_.load(); }
    std::string SpeedText() const { return Load(speedText_); }
    bool CanCancel() const noexcept { return canCancel_.load(); }

    // Raised with the member's name by every change of an observable member.
    SessionCallback<void(const UpdateSession&, const std::string&)> PropertyChanged;
    // Set by the window; called on poll threads, so they must only post messages.
    SessionCallback<void()> Changed;                // the drawn state changed
    SessionCallback<void()> CloseRequestedHandler;  // close without cancelling

    // The auto-close deadline has passed (read by the window once after it set its handlers).
    bool CloseRequested() const noexcept { return closeRequested_.load(); }

    // Failure text that overrides the status file from the next poll on; never cleared.
    std::optional<std::string> FatalError() const;
    void SetFatalError(const std::string& text);
    // The job the stub flow wrote; later "ready" statuses are compared with it.
    std::shared_ptr<const updater::UpdateJob> Job() const { return job_.load(); }
    void SetJob(updater::UpdateJob job);

    bool StubMode() const noexcept { return stubMode_; }
    const std::string& StatusPath() const noexcept { return statusPath_; }
    const std::string& JobPath() const noexcept { return jobPath_; }
    const std::string& CancelPath() const noexcept { return cancelPath_; }
    platform::DateTimeOffset StartedAt() const noexcept { return startedAt_; }

    // --- Polling ---------------------------------------------------------------
    // First poll after one period, then every period.
    void StartPolling(uint32_t periodMs = kPollIntervalMs);
    // Reads the status file once and updates the members; never raises.
    void Refresh();
    // One poll: Refresh, then Changed when the percent, bottom line or filled count changed.
    void OnPollTimer();
    void ApplyStatus(const std::string& state, double progress, int64_t bytesDownloaded,
                     const std::optional<std::string>& error, const std::optional<std::string>& message);
    void UpdateSpeed(int64_t bytesDownloaded);
    static ChevronList BuildChevrons(int filledCount);
    void TryLaunchInstaller(const updater::UpdateStatus& status);
    void LaunchInstaller(const std::string& installerPath);
    void CheckAutoClose();
    // Harmless when repeated; may be called from a poll.
    void StopPolling() noexcept;

    // --- Cancel and status files -----------------------------------------------
    // Writes "1" to the cancel flag when cancelling is possible; never raises.
    void RequestCancel() noexcept;
    // The status file says "failed" and this process wrote it; never raises.
    bool IsOwnFailedStatus() const noexcept;
    // Writes the status file directly (no temporary file); raises on failure.
    void WriteStatus(const std::string& state, const std::string& message, const std::string& error);

    // --- Worker bodies (run on the worker task; block until done) ----------------
    void RunEngineAsync(const Arguments& arguments);
    void RunStubAsync();
    // The user text for a failure of the stub flow (null: no failure known).
    static std::string GetErrorText(std::exception_ptr failure);

private:
    using Text = std::atomic<std::shared_ptr<const std::string>>;
    static std::string Load(const Text& field);
    void SetField(Text& field, const std::string& value, const char* name);
    void SetField(std::atomic<double>& field, double value, const char* name);
    void SetField(std::atomic<bool>& field, bool value, const char* name);
    void SetField(std::atomic<ChevronList>& field, ChevronList value, const char* name);
    void ApplyQueued();
    void OnReadFailure();
    platform::DateTimeOffset Now() const;

    Text title_;
    Text version_;
    std::atomic<double> progress_{0};
    Text percentText_;
    std::atomic<ChevronList> chevrons_;
    Text message_;
    Text error_;
    std::atomic<bool> hasError_{false};
    Text speedText_;
    std::atomic<bool> canCancel_{false};

    std::atomic<bool> closeRequested_{false};
    std::atomic<std::shared_ptr<const std::string>> fatalError_;
    std::atomic<std::shared_ptr<const updater::UpdateJob>> job_;

    const bool stubMode_;
    const std::string statusPath_;
    const std::string jobPath_;
    const std::string cancelPath_;
    const Clock clock_;
    const platform::DateTimeOffset startedAt_;

    std::unique_ptr<platform::ThreadPoolTimer> pollTimer_;
    // Speed sampling: only the poll touches these.
    std::atomic<int64_t> lastBytes_{0};
    std::atomic<int64_t> lastSampleUtcTicks_{0};
    std::atomic<double> speed_{0};
    std::atomic<int32_t> installerLaunched_{0};
    std::atomic<int32_t> consecutiveReadFailures_{0};
    std::atomic<int64_t> autoCloseDeadlineUtcTicks_{0};  // 0: none
};

}  // namespace halvern::windows_updater
