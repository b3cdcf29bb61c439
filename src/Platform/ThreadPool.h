#pragma once
// Work on the process's Win32 thread pool: one-off tasks and periodic timers.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace halvern::platform {

// Runs the work once on a thread-pool thread; the caller does not wait for it.
// A failure that escapes the work is swallowed there. IOException when the
// pool refuses the work.
void QueueThreadPoolWork(std::function<void()> work);

// Work that runs beside its owner on a pool thread, one piece at a time: Run
// waits for the piece before (raising its failure) and queues the next, so
// the pieces run in order and never overlap. A failure is kept until the
// owner waits for it. The destructor waits too, without raising.
class SequentialWork {
public:
    SequentialWork();
    ~SequentialWork();
    SequentialWork(const SequentialWork&) = delete;
    SequentialWork& operator=(const SequentialWork&) = delete;

    // Waits for the last piece, then queues this one (runs it here when the
    // pool refuses it).
    void Run(std::function<void()> work);
    // Waits for the last piece and raises its failure once.
    void Wait();
    // The failure of a piece that has already ended, taken without waiting.
    std::exception_ptr TakeEndedFailure() noexcept;
    // Waits for the last piece; its failure, if any, is returned, not raised.
    std::exception_ptr WaitQuietly() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Ends the process at once with the exit code, cutting off pool work that
// still runs (no static destructors run under it).
[[noreturn]] void ExitProcessNow(int exitCode) noexcept;

// A thread-pool timer, created stopped. Callbacks may overlap when one runs
// longer than the period.
class ThreadPoolTimer {
public:
    explicit ThreadPoolTimer(std::function<void()> callback);
    ~ThreadPoolTimer();  // Dispose
    ThreadPoolTimer(const ThreadPoolTimer&) = delete;
    ThreadPoolTimer& operator=(const ThreadPoolTimer&) = delete;

    // First call after dueMs, then every periodMs (0: once). Stop: never fire
    // again. Both raise ObjectDisposedException once disposed.
    void Change(uint32_t dueMs, uint32_t periodMs);
    void Stop();
    // Stops the timer and waits for running callbacks, except the one that
    // calls Dispose itself. Raises ObjectDisposedException when already disposed.
    void Dispose();
    bool IsDisposed() const noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace halvern::platform
