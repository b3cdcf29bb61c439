#include "HalvernBrowser.Updater/InstallerProcess.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "Platform/Errors.h"

namespace halvern::updater::UpdaterApplication {

namespace {

template <class Work>
std::exception_ptr Capture(Work&& work) noexcept {
    try {
        work();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

InstallerProcess::InstallerProcess(const platform::ProcessStartInfo& info)
    : process_(platform::Process::Start(info)) {}

InstallerProcess::~InstallerProcess() { StopAndJoin(); }

void InstallerProcess::StopAndJoin() noexcept {
    endStreams_.Cancel();
    for (std::thread& reader : readerThreads_) {
        if (reader.joinable()) reader.join();
    }
    stopWatcher_.Cancel();
    if (watcherThread_.joinable()) watcherThread_.join();
}

// A thread that cannot start fails the run instead of ending the process.
void InstallerProcess::StartThread(std::function<void()> work) {
    try {
        readerThreads_.emplace_back(std::move(work));
    } catch (const std::system_error& failure) {
        throw IOException(std::string("Cannot start a thread: ") + failure.what());
    }
}

void InstallerProcess::ReaderEnded() noexcept {
    std::lock_guard lock(readersLock_);
    --readersRunning_;
    readersChanged_.notify_all();
}

void InstallerProcess::StartActivities(const OutputReader& readOutput, const Watcher& watcher) {
    platform::PipeReader& output = process_.StandardOutput();
    platform::PipeReader& error = process_.StandardError();
    if (watcher) {
        try {
            watcherThread_ = std::thread(
                [this, watcher] { watcherFailure_ = Capture([&] { watcher(stopWatcher_.Token()); }); });
        } catch (const std::system_error& failure) {
            throw IOException(std::string("Cannot start a thread: ") + failure.what());
        }
    }
    const auto startReader = [this](std::exception_ptr& failure, std::function<void()> read) {
        {
            std::lock_guard lock(readersLock_);
            ++readersRunning_;
        }
        try {
            StartThread([this, &failure, read = std::move(read)] {
                failure = Capture(read);
                ReaderEnded();
            });
        } catch (...) {
            ReaderEnded();
            throw;
        }
    };
    if (output.IsOpen()) {
        startReader(outputFailure_, [&output, readOutput] {
            if (readOutput) {
                readOutput(output);
            } else {
                output.ReadToEndKeepingLast(0);
            }
        });
    }
    if (error.IsOpen()) {
        startReader(errorFailure_, [this, &error] { errorText_ = error.ReadToEndKeepingLast(kKeptErrorBytes); });
    }
}

int InstallerProcess::RunToExit(const OutputReader& readOutput, const Watcher& watcher) {
    platform::PipeReader& output = process_.StandardOutput();
    platform::PipeReader& error = process_.StandardError();
    output.EndWhen(endStreams_.Token());
    error.EndWhen(endStreams_.Token());

    try {
        StartActivities(readOutput, watcher);
    } catch (...) {
        // Nothing may outlive this call with the caller's callbacks.
        StopAndJoin();
        throw;
    }

    const std::exception_ptr exitFailure = Capture([this] { process_.WaitForExit(platform::kInfiniteTimeout); });
    {
        // What the child wrote before it exited is still read; a descendant
        // holding the pipes gets the grace, no more.
        std::unique_lock lock(readersLock_);
        readersChanged_.wait_for(lock, std::chrono::milliseconds(kExitedChildOutputGraceMs),
                                 [this] { return readersRunning_ == 0; });
    }
    StopAndJoin();
    output.Close();
    error.Close();

    if (watcherFailure_) std::rethrow_exception(watcherFailure_);
    if (exitFailure) std::rethrow_exception(exitFailure);
    if (outputFailure_) std::rethrow_exception(outputFailure_);
    if (errorFailure_) std::rethrow_exception(errorFailure_);
    return process_.ExitCode();
}

std::string InstallerProcess::ErrorText() const { return errorText_; }

void InstallerProcess::Send(std::string_view line) {
    std::lock_guard gate(inputGate_);
    process_.StandardInput().WriteLine(line);
}

bool InstallerProcess::SendDecision(std::string_view line) {
    std::lock_guard gate(inputGate_);
    if (decisionSent_) return false;
    process_.StandardInput().WriteLine(line);
    decisionSent_ = true;
    return true;
}

}  // namespace halvern::updater::UpdaterApplication
