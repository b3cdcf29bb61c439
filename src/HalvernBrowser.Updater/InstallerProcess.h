#pragma once
// One started child of the apply roads and the worker hand-over (installer or
// worker): its redirected streams, the readers of its output and error, the
// gate on its input, a watcher that runs beside it, and the wait for its
// exit. Once the child has exited, its pipes are read for a short grace only:
// a descendant that inherited them (an installer that restarts the browser
// does) must not hold the run, and is never ended for it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Cancellation.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {

// How long the pipes of an exited child are still read.
inline constexpr uint32_t kExitedChildOutputGraceMs = 3000;
// How much of a child's standard error is kept.
inline constexpr size_t kKeptErrorBytes = 64 * 1024;

class InstallerProcess {
public:
    // Reads the child's standard output to its end (as the pipe's readers see it).
    using OutputReader = std::function<void(platform::PipeReader&)>;
    // Runs beside the child from the start until the token is cancelled,
    // which happens once the child and its readers are done.
    using Watcher = std::function<void(const platform::CancellationToken& stop)>;

    // Starts the program; the platform's start failure passes through.
    explicit InstallerProcess(const platform::ProcessStartInfo& info);
    // Stops whatever still runs beside the child and waits for it.
    ~InstallerProcess();
    InstallerProcess(const InstallerProcess&) = delete;
    InstallerProcess& operator=(const InstallerProcess&) = delete;

    bool IsStarted() const noexcept { return process_.IsValid(); }
    const platform::Process& Process() const noexcept { return process_; }
    platform::ProcessIdentity Identity() const { return {process_.Id(), process_.StartTimeUtcTicks()}; }

    // Starts the watcher, the output reader (standard output redirected) and
    // the error reader (standard error redirected: its last kKeptErrorBytes
    // are kept); waits for the exit without limit, then up to the grace for
    // both readers, then ends the streams, waits for the readers and stops
    // the watcher. Raises the first failure of the watcher, the exit wait,
    // the output reader and the error reader, in that order; else answers
    // the exit code. Call once.
    int RunToExit(const OutputReader& readOutput = {}, const Watcher& watcher = {});

    // Standard error as the child wrote it (its last kKeptErrorBytes).
    std::string ErrorText() const;

    // The input gate: one line at a time. The failure of the write passes.
    void Send(std::string_view line);
    // The child's one decision line ("activate", or the cancel that the
    // cancel monitor forwards): written only when no decision was sent
    // before, so a "cancel" never follows "activate" nor the reverse.
    // Answers whether this line was written.
    bool SendDecision(std::string_view line);

private:
    void StartActivities(const OutputReader& readOutput, const Watcher& watcher);
    void StartThread(std::function<void()> work);
    void ReaderEnded() noexcept;
    void StopAndJoin() noexcept;

    platform::Process process_;
    std::mutex inputGate_;
    bool decisionSent_ = false;

    platform::CancellationSource endStreams_;
    platform::CancellationSource stopWatcher_;
    std::mutex readersLock_;
    std::condition_variable readersChanged_;
    int readersRunning_ = 0;
    std::exception_ptr watcherFailure_;
    std::exception_ptr outputFailure_;
    std::exception_ptr errorFailure_;
    std::string errorText_;
    std::thread watcherThread_;
    std::vector<std::thread> readerThreads_;
};

}  // namespace halvern::updater::UpdaterApplication
