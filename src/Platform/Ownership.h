#pragma once
// Owning what must be given back. UniqueHandle closes the one handle it holds
// when its owner ends; ScopeExit runs one undo step however its scope ends.

#include <utility>

namespace halvern::platform {

// Owns one handle of a kind, move-only. Traits names the kind:
//   using Type = ...;                  the handle
//   static Type Invalid() noexcept;    the value that holds nothing
//   static void Close(Type) noexcept;  gives a held handle back
template <class Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Type handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Type Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Traits::Invalid(); }
    // Closes the handle held and holds this one.
    void Reset(Type handle = Traits::Invalid()) noexcept {
        const Type previous = std::exchange(handle_, handle);
        if (previous != Traits::Invalid()) Traits::Close(previous);
    }
    // Gives the handle up without closing it.
    [[nodiscard]] Type Release() noexcept { return std::exchange(handle_, Traits::Invalid()); }
    // Where a call that makes a handle writes it; the one held is closed first.
    Type* Put() noexcept {
        Reset();
        return &handle_;
    }

private:
    Type handle_ = Traits::Invalid();
};

// A kernel object (process, thread, pipe end, event, file); none is null.
// Calls that answer INVALID_HANDLE_VALUE are checked before their handle is
// owned.
struct KernelHandleTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type handle) noexcept;
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// Runs the action when the scope ends, by return or by exception. The action
// must not throw.
template <class Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

}  // namespace halvern::platform
