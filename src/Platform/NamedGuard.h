#pragma once
// A guard that one thread of the logon session holds at a time: a named
// mutex in the "Local\" namespace, which the system releases when its holder
// ends, and beside it a small named slot where the holder publishes one value
// for those that find the guard taken.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Ownership.h"

namespace halvern::platform {

class NamedGuard {
public:
    // Takes the guard of this name (no "\" allowed in it); none when another
    // thread or process holds it (the thread holding it takes it again).
    // Belongs to the calling thread, which must be the one to release it.
    // Raises the platform error when the guard cannot be made.
    static std::optional<NamedGuard> TryTake(const std::string& name);
    // What the holder of the guard published; none while nobody holds it or
    // the holder has published nothing (or 0). A holder that ended abruptly
    // may leave its last value readable for a moment: check what it names.
    static std::optional<uint64_t> ReadPublished(const std::string& name);

    ~NamedGuard();  // releases the guard
    NamedGuard(NamedGuard&& other) noexcept;
    NamedGuard& operator=(NamedGuard&& other) noexcept;
    NamedGuard(const NamedGuard&) = delete;
    NamedGuard& operator=(const NamedGuard&) = delete;

    // Replaces the published value.
    void Publish(uint64_t value) noexcept;

private:
    // A mapped view of the slot, unmapped when it ends.
    struct SlotViewTraits {
        using Type = uint64_t*;
        static Type Invalid() noexcept { return nullptr; }
        static void Close(Type view) noexcept;
    };

    NamedGuard() = default;
    void Release() noexcept;

    KernelHandle mutex_;
    KernelHandle slotMapping_;
    UniqueHandle<SlotViewTraits> slot_;
};

}  // namespace halvern::platform
