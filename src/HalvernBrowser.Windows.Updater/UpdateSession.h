#pragma once
// The progress window's view model: polls the update status file, turns the
// latest status into the texts the window draws, opens the downloaded
// installer in stub mode and writes the cancel flag when the user closes the
// window while work can still be cancelled.
//
// Threads: the poll timer and the worker run on thread-pool threads, the
// window on its own. The drawn state is one immutable snapshot that a poll
// replaces whole, so a reader sees one poll's values, never a mix of two.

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

// The observable members as of one poll; never changed once published.
struct SessionView {
    std::string Title;
    std::string Version;
    double Progress = 0;
    std::string PercentText;
    ChevronList Chevrons;
    std::string Message;
    std::string Error;
    bool HasError = false;
    std::string SpeedText;
    bool CanCancel = false;
};

// The mode and files of the session of one command line.
struct SessionPaths {
    bool StubMode = true;
    std::string StatusPath;
    std::string JobPath;
    std::string CancelPath;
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
    // Stub or engine mode, and the updates root's files or those of the
    // readable job named by "--job". Reads the job file; writes nothing.
    static SessionPaths SelectPaths(const Arguments& arguments);
    // Create with the paths that SelectPaths gives.
    static std::shared_ptr<UpdateSession> Create(const Arguments& arguments);
    // Builds the session on the paths, refreshes once, starts polling, then
    // starts the worker (the engine in engine mode, the stub flow otherwise)
    // on the thread pool.
    static std::shared_ptr<UpdateSession> Create(const Arguments& arguments, const SessionPaths& paths);

    // The poll timer exists but is stopped.
    UpdateSession(std::string statusPath, std::string jobPath, std::string cancelPath, bool stubMode,
                  Clock clock = {});
    ~UpdateSession();  // stops polling
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // --- Drawn and observable members (any thread) ------------------------------
    // The latest snapshot; a frame draws from one.
    std::shared_ptr<const SessionView> View() const { return view_.load(); }
    std::string Title() const { return View()->Title; }
    std::string Version() const { return View()->Version; }
    double Progress() const { return View()->Progress; }
    std::string PercentText() const { return View()->PercentText; }
    ChevronList Chevrons() const { return View()->Chevrons; }
    std::string Message() const { return View()->Message; }
    std::string Error() const { return View()->Error; }
    bool HasError() const { return View()->HasError; }
    std::string SpeedText() const { return View()->SpeedText; }
    bool CanCancel() const { return View()->CanCancel; }

    // Raised with the member's name for every member a poll changed, after the
    // new snapshot is published.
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
    // Reads the status file once and publishes the new snapshot; never raises.
    void Refresh();
    // One poll: Refresh, then Changed when the percent, bottom line or filled count changed.
    void OnPollTimer();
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
    // The snapshot a poll builds, with the names of the members it changed.
    struct ViewEdit;

    // Publishes the edit when it changed anything, then raises PropertyChanged.
    void Publish(ViewEdit& edit);
    void ReadStatusInto(ViewEdit& edit);
    void ApplyStatus(ViewEdit& edit, const std::string& state, double progress, int64_t bytesDownloaded,
                     const std::optional<std::string>& error, const std::optional<std::string>& message);
    void ApplyQueued(ViewEdit& edit);
    void OnReadFailure(ViewEdit& edit);
    // Updates the speed from the bytes downloaded so far.
    void UpdateSpeed(int64_t bytesDownloaded);
    static ChevronList BuildChevrons(int filledCount);
    // Opens the stub job's installer when the status belongs to it.
    void TryLaunchInstaller(const updater::UpdateStatus& status);
    // Opens the installer once and arms the auto-close.
    void LaunchInstaller(const std::string& installerPath);
    // Asks the window to close once the deadline has passed.
    void CheckAutoClose();
    platform::DateTimeOffset Now() const;

    std::atomic<std::shared_ptr<const SessionView>> view_;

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
