#include "Platform/ThreadPool.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "Platform/Errors.h"

namespace halvern::platform {

namespace {

void CALLBACK RunQueuedWork(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    // A worker may run for the whole process life; let the pool grow around it.
    CallbackMayRunLong(instance);
    try {
        (*work)();
    } catch (...) {
    }
}

}  // namespace

void QueueThreadPoolWork(std::function<void()> work) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    if (!TrySubmitThreadpoolCallback(RunQueuedWork, owned.get(), nullptr)) {
        ThrowWin32Error(GetLastError(), "TrySubmitThreadpoolCallback");
    }
    owned.release();
}

struct SequentialWork::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::exception_ptr failure;

    void Finish(std::exception_ptr result) noexcept {
        {
            std::lock_guard lock(mutex);
            running = false;
            failure = result;
        }
        ended.notify_all();
    }
};

SequentialWork::SequentialWork() : state_(std::make_shared<State>()) {}

SequentialWork::~SequentialWork() { WaitQuietly(); }

void SequentialWork::Run(std::function<void()> work) {
    Wait();
    {
        std::lock_guard lock(state_->mutex);
        state_->running = true;
    }
    auto state = state_;
    auto piece = [state, work = std::move(work)]() noexcept {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        state->Finish(failure);
    };
    try {
        QueueThreadPoolWork(piece);
    } catch (...) {
        piece();
    }
}

std::exception_ptr SequentialWork::WaitQuietly() noexcept {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return !state_->running; });
    return std::exchange(state_->failure, nullptr);
}

void SequentialWork::Wait() {
    if (std::exception_ptr failure = WaitQuietly()) std::rethrow_exception(failure);
}

std::exception_ptr SequentialWork::TakeEndedFailure() noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return nullptr;
    return std::exchange(state_->failure, nullptr);
}

void ExitProcessNow(int exitCode) noexcept { ExitProcess(static_cast<UINT>(exitCode)); }

struct ThreadPoolTimer::State {
    PTP_TIMER timer = nullptr;
    std::shared_ptr<const std::function<void()>> callback;
    std::atomic<bool> disposed{false};
    // Serialises setting the timer against closing it; never held while waiting.
    std::mutex mutex;
};

namespace {

// The timer whose callback this thread runs, so that Dispose from inside it
// does not wait for itself.
thread_local ThreadPoolTimer::State* tCurrentTimer = nullptr;
thread_local PTP_CALLBACK_INSTANCE tCurrentInstance = nullptr;

void CALLBACK RunTimerCallback(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER) {
    auto* state = static_cast<ThreadPoolTimer::State*>(context);
    if (state->disposed.load()) return;
    // A copy: the state may be freed by a Dispose inside the callback.
    const auto callback = state->callback;
    ThreadPoolTimer::State* const previousTimer = tCurrentTimer;
    const PTP_CALLBACK_INSTANCE previousInstance = tCurrentInstance;
    tCurrentTimer = state;
    tCurrentInstance = instance;
    try {
        (*callback)();
    } catch (...) {
    }
    tCurrentTimer = previousTimer;
    tCurrentInstance = previousInstance;
}

}  // namespace

ThreadPoolTimer::ThreadPoolTimer(std::function<void()> callback) : state_(std::make_unique<State>()) {
    state_->callback = std::make_shared<const std::function<void()>>(std::move(callback));
    state_->timer = CreateThreadpoolTimer(RunTimerCallback, state_.get(), nullptr);
    if (state_->timer == nullptr) ThrowWin32Error(GetLastError(), "CreateThreadpoolTimer");
}

ThreadPoolTimer::~ThreadPoolTimer() {
    try {
        if (!IsDisposed()) Dispose();
    } catch (const ObjectDisposedException&) {
    }
}

bool ThreadPoolTimer::IsDisposed() const noexcept { return state_->disposed.load(); }

void ThreadPoolTimer::Change(uint32_t dueMs, uint32_t periodMs) {
    std::lock_guard lock(state_->mutex);
    if (IsDisposed()) throw ObjectDisposedException("The timer has been disposed.");
    // A negative due time is relative, in 100 ns units.
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(dueMs) * 10000);
    FILETIME dueTime;
    dueTime.dwLowDateTime = due.LowPart;
    dueTime.dwHighDateTime = due.HighPart;
    SetThreadpoolTimer(state_->timer, &dueTime, periodMs, 0);
}

void ThreadPoolTimer::Stop() {
    std::lock_guard lock(state_->mutex);
    if (IsDisposed()) throw ObjectDisposedException("The timer has been disposed.");
    SetThreadpoolTimer(state_->timer, nullptr, 0, 0);
}

void ThreadPoolTimer::Dispose() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->disposed.exchange(true)) throw ObjectDisposedException("The timer has been disposed.");
        SetThreadpoolTimer(state_->timer, nullptr, 0, 0);
    }
    if (tCurrentTimer == state_.get()) {
        // Inside our own callback: stop counting it, or the wait never ends.
        DisassociateCurrentThreadFromCallback(tCurrentInstance);
        tCurrentTimer = nullptr;
        tCurrentInstance = nullptr;
    }
    WaitForThreadpoolTimerCallbacks(state_->timer, TRUE);
    CloseThreadpoolTimer(state_->timer);
    state_->timer = nullptr;
}

}  // namespace halvern::platform
