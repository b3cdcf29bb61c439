#include "Platform/Cancellation.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Platform/Errors.h"

namespace halvern::platform {

static_assert(kInfiniteTimeout == INFINITE, "callers' waits pass straight to Win32");

namespace {

// SRW lock usable with std::unique_lock; condition waits take relative
// milliseconds, so wall-clock changes do not disturb them.
struct SrwLock {
    SRWLOCK native = SRWLOCK_INIT;
    void lock() noexcept { AcquireSRWLockExclusive(&native); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&native); }
};

// Waits on cv for at most milliseconds (INFINITE allowed); the lock is held on entry and exit.
void WaitFor(CONDITION_VARIABLE& cv, SrwLock& lock, DWORD milliseconds) {
    SleepConditionVariableSRW(&cv, &lock.native, milliseconds, 0);
}

const char* const kCanceledMessage = "The operation was canceled.";

}  // namespace

namespace detail {

struct CancellationState {
    SrwLock lock;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::atomic<bool> cancelled{false};
    // Ordered by id; run newest first.
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    uint64_t runningId = 0;
    DWORD runningThread = 0;
    uint64_t timerEntry = 0;  // entry in the timer queue, 0 when not armed

    ~CancellationState();
};

}  // namespace detail

using detail::CancellationState;

namespace {

// Sets the flag and runs the callbacks on this thread. The first exception a
// callback raises is rethrown after all of them ran.
void CancelState(CancellationState& state);

// One thread for every armed source; entries ordered by deadline.
class TimerQueue {
public:
    static TimerQueue& Instance() {
        // Never destroyed: its thread may still wait while the process exits.
        static TimerQueue* const queue = new TimerQueue();
        return *queue;
    }

    uint64_t Add(ULONGLONG deadline, std::weak_ptr<CancellationState> state) {
        std::unique_lock guard(lock_);
        const uint64_t id = nextId_++;
        byDeadline_.emplace(deadline, id);
        entries_.emplace(id, Entry{deadline, std::move(state)});
        StartThreadLocked();
        WakeConditionVariable(&changed_);
        return id;
    }

    void Remove(uint64_t id) {
        if (id == 0) return;
        std::unique_lock guard(lock_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        byDeadline_.erase({it->second.deadline, id});
        entries_.erase(it);
    }

private:
    struct Entry {
        ULONGLONG deadline;
        std::weak_ptr<CancellationState> state;
    };

    void StartThreadLocked() {
        if (started_) return;
        HANDLE thread = CreateThread(nullptr, 0, &TimerQueue::ThreadMain, this, 0, nullptr);
        if (!thread) ThrowWin32Error(GetLastError(), "Could not start the cancellation timer thread");
        CloseHandle(thread);
        started_ = true;
    }

    static DWORD WINAPI ThreadMain(void* self) {
        static_cast<TimerQueue*>(self)->Run();
        return 0;
    }

    void Run() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (byDeadline_.empty()) {
                WaitFor(changed_, lock_, INFINITE);
                continue;
            }
            const auto [deadline, id] = *byDeadline_.begin();
            const ULONGLONG now = GetTickCount64();
            if (deadline > now) {
                WaitFor(changed_, lock_, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1)));
                continue;
            }
            byDeadline_.erase(byDeadline_.begin());
            auto it = entries_.find(id);
            std::shared_ptr<CancellationState> state = it->second.state.lock();
            entries_.erase(it);
            guard.unlock();
            if (state) {
                bool due;
                {
                    std::unique_lock stateGuard(state->lock);
                    // A re-arm since this entry was taken replaced it.
                    due = state->timerEntry == id;
                    if (due) state->timerEntry = 0;
                }
                if (due) {
                    try {
                        CancelState(*state);
                    } catch (...) {
                        // A callback's failure has nobody to reach on this thread.
                    }
                }
                state.reset();
            }
            guard.lock();
        }
    }

    SrwLock lock_;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::set<std::pair<ULONGLONG, uint64_t>> byDeadline_;
    std::map<uint64_t, Entry> entries_;
    uint64_t nextId_ = 1;
    bool started_ = false;
};

void CancelState(CancellationState& state) {
    std::exception_ptr firstError;
    std::unique_lock guard(state.lock);
    if (state.cancelled.load()) return;
    state.cancelled.store(true);
    TimerQueue::Instance().Remove(std::exchange(state.timerEntry, 0));
    state.runningThread = GetCurrentThreadId();
    WakeAllConditionVariable(&state.changed);
    while (!state.callbacks.empty()) {
        auto last = std::prev(state.callbacks.end());
        std::function<void()> callback = std::move(last->second);
        state.runningId = last->first;
        state.callbacks.erase(last);
        guard.unlock();
        try {
            callback();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        callback = nullptr;
        guard.lock();
        state.runningId = 0;
        WakeAllConditionVariable(&state.changed);
    }
    state.runningThread = 0;
    guard.unlock();
    if (firstError) std::rethrow_exception(firstError);
}

// Lock order: a state's lock may be held while the queue's is taken, never
// the other way round.
void DisarmTimer(CancellationState& state) {
    std::unique_lock guard(state.lock);
    TimerQueue::Instance().Remove(std::exchange(state.timerEntry, 0));
}

}  // namespace

detail::CancellationState::~CancellationState() {
    if (timerEntry != 0) TimerQueue::Instance().Remove(timerEntry);
}

// --- CancellationToken ---

bool CancellationToken::IsCancellationRequested() const noexcept {
    return state_ && state_->cancelled.load();
}

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw OperationCanceledException(kCanceledMessage);
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    if (!state_ || !callback) return {};
    {
        std::unique_lock guard(state_->lock);
        if (!state_->cancelled.load()) {
            const uint64_t id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancellationRegistration(state_, id);
        }
    }
    callback();
    return {};
}

bool CancellationToken::WaitForCancellation(uint32_t milliseconds) const {
    if (!state_) {
        Sleep(milliseconds);
        return false;
    }
    std::unique_lock guard(state_->lock);
    const ULONGLONG start = GetTickCount64();
    while (!state_->cancelled.load()) {
        DWORD wait = INFINITE;
        if (milliseconds != kInfiniteTimeout) {
            const ULONGLONG elapsed = GetTickCount64() - start;
            if (elapsed >= milliseconds) return false;
            wait = static_cast<DWORD>(milliseconds - elapsed);
        }
        WaitFor(state_->changed, state_->lock, wait);
    }
    return true;
}

// --- CancellationRegistration ---

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        Dispose();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { Dispose(); }

void CancellationRegistration::Dispose() noexcept {
    const uint64_t id = std::exchange(id_, 0);
    std::shared_ptr<CancellationState> state = state_.lock();
    state_.reset();
    if (!state || id == 0) return;
    std::unique_lock guard(state->lock);
    if (state->callbacks.erase(id) != 0) return;
    // Running now: wait for it, unless this is the callback's own thread.
    if (state->runningThread == GetCurrentThreadId()) return;
    while (state->runningId == id) WaitFor(state->changed, state->lock, INFINITE);
}

// --- CancellationSource ---

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationState>()) {}

CancellationSource CancellationSource::CreateLinked(const CancellationToken& first, const CancellationToken& second) {
    CancellationSource source;
    std::weak_ptr<CancellationState> weak = source.state_;
    const CancellationToken* parents[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        if (!parents[i]->CanBeCanceled()) continue;
        source.links_[i] = parents[i]->Register([weak] {
            if (auto state = weak.lock()) CancelState(*state);
        });
    }
    return source;
}

CancellationSource::CancellationSource(CancellationSource&& other) noexcept
    : state_(std::move(other.state_)), links_{std::move(other.links_[0]), std::move(other.links_[1])} {}

CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept {
    if (this != &other) {
        links_[0].Dispose();
        links_[1].Dispose();
        if (state_) DisarmTimer(*state_);
        state_ = std::move(other.state_);
        links_[0] = std::move(other.links_[0]);
        links_[1] = std::move(other.links_[1]);
    }
    return *this;
}

CancellationSource::~CancellationSource() {
    // Unlink from the parents first, so they keep no callback of a source that is gone.
    links_[0].Dispose();
    links_[1].Dispose();
    if (state_) DisarmTimer(*state_);
}

CancellationToken CancellationSource::Token() const { return CancellationToken(state_); }

void CancellationSource::Cancel() {
    if (state_) CancelState(*state_);
}

void CancellationSource::CancelAfter(uint32_t milliseconds) {
    if (!state_) return;
    TimerQueue& queue = TimerQueue::Instance();
    // The entry is swapped under the state's lock, so the timer thread (which
    // checks it under the same lock) never fires a replaced deadline.
    std::unique_lock guard(state_->lock);
    if (state_->cancelled.load()) return;
    queue.Remove(std::exchange(state_->timerEntry, 0));
    if (milliseconds != kInfiniteTimeout) state_->timerEntry = queue.Add(GetTickCount64() + milliseconds, state_);
}

bool CancellationSource::IsCancellationRequested() const noexcept {
    return state_ && state_->cancelled.load();
}

void Delay(uint32_t milliseconds, const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    if (token.WaitForCancellation(milliseconds)) throw OperationCanceledException(kCanceledMessage);
}

}  // namespace halvern::platform
