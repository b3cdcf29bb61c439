#pragma once
// Cancellation for operations named ...Async: they block their caller and take
// a CancellationToken; a cancelled token makes them raise
// OperationCanceledException (a time-out budget raises TimeoutException).

#include <cstdint>
#include <functional>
#include <memory>

namespace halvern::platform {

// A wait or time-out without limit (the value of Win32's INFINITE).
constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

namespace detail {
struct CancellationState;
}

class CancellationRegistration;

// A view of a source. A default token never cancels.
class CancellationToken {
public:
    CancellationToken() = default;
    bool IsCancellationRequested() const noexcept;
    bool CanBeCanceled() const noexcept { return state_ != nullptr; }
    // Raises OperationCanceledException when cancelled.
    void ThrowIfCancellationRequested() const;
    // Runs the callback once when the source is cancelled (at once when it
    // already is). The callback runs on the cancelling thread and must not
    // block. Dropping the registration unregisters it, waiting for a callback
    // that is running.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;
    // Waits up to milliseconds (kInfiniteTimeout: no limit); true when cancelled meanwhile.
    bool WaitForCancellation(uint32_t milliseconds) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> state_;
};

class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();
    void Dispose() noexcept;

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::CancellationState> state_;
    uint64_t id_ = 0;
};

class CancellationSource {
public:
    CancellationSource();
    // A source that is also cancelled when any of the given tokens is.
    static CancellationSource CreateLinked(const CancellationToken& first,
                                           const CancellationToken& second = {});
    CancellationSource(CancellationSource&&) noexcept;
    CancellationSource& operator=(CancellationSource&&) noexcept;
    ~CancellationSource();

    CancellationToken Token() const;
    void Cancel();
    // Arms (or re-arms) a timer that cancels the source after the delay; a
    // later call replaces the earlier deadline; kInfiniteTimeout disarms.
    // Has no effect once cancelled. The timer's cancel runs the callbacks on
    // the process's one timer thread.
    void CancelAfter(uint32_t milliseconds);
    bool IsCancellationRequested() const noexcept;

private:
    std::shared_ptr<detail::CancellationState> state_;
    CancellationRegistration links_[2];
};

// Sleeps for the delay; raises OperationCanceledException early when the
// token is cancelled.
void Delay(uint32_t milliseconds, const CancellationToken& token);

}  // namespace halvern::platform
