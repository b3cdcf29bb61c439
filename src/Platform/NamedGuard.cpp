#include "Platform/NamedGuard.h"

#include <windows.h>

#include <utility>

#include "Platform/Errors.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

// Kernel object names allow no "\" after the namespace prefix. The mutex and
// the slot share one namespace, so they need names of their own.
std::wstring ObjectName(const std::string& name, const char* suffix) {
    if (name.empty() || name.find('\\') != std::string::npos) {
        throw ArgumentException("A guard needs a name without '\\': '" + name + "'.");
    }
    return ToWide("Local\\" + name + suffix);
}

constexpr const char* kMutexSuffix = "";
constexpr const char* kSlotSuffix = ".slot";

}  // namespace

std::optional<NamedGuard> NamedGuard::TryTake(const std::string& name) {
    const std::wstring mutexName = ObjectName(name, kMutexSuffix);
    const std::wstring slotName = ObjectName(name, kSlotSuffix);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (!mutex) ThrowWin32Error(GetLastError(), "Cannot open the guard " + name);
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_TIMEOUT) {
        CloseHandle(mutex);
        return std::nullopt;
    }
    // An abandoned guard (its holder ended without releasing it) is now ours.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        const DWORD code = GetLastError();
        CloseHandle(mutex);
        ThrowWin32Error(code, "Cannot take the guard " + name);
    }
    NamedGuard guard(mutex, nullptr, nullptr);
    guard.slotMapping_ =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(uint64_t), slotName.c_str());
    if (!guard.slotMapping_) ThrowWin32Error(GetLastError(), "Cannot make the slot of the guard " + name);
    guard.slot_ = static_cast<uint64_t*>(MapViewOfFile(guard.slotMapping_, FILE_MAP_WRITE, 0, 0, sizeof(uint64_t)));
    if (!guard.slot_) ThrowWin32Error(GetLastError(), "Cannot map the slot of the guard " + name);
    // A reader may have kept the slot of an abrupt holder alive, value and all.
    guard.Publish(0);
    return guard;
}

std::optional<uint64_t> NamedGuard::ReadPublished(const std::string& name) {
    const std::wstring slotName = ObjectName(name, kSlotSuffix);
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, slotName.c_str());
    if (!mapping) return std::nullopt;
    std::optional<uint64_t> value;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(uint64_t))) {
        // The view is page-aligned, so the holder's exchange is read whole.
        const uint64_t published = *static_cast<const volatile uint64_t*>(view);
        if (published != 0) value = published;
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return value;
}

NamedGuard::~NamedGuard() { Release(); }

NamedGuard::NamedGuard(NamedGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)),
      slotMapping_(std::exchange(other.slotMapping_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

NamedGuard& NamedGuard::operator=(NamedGuard&& other) noexcept {
    if (this != &other) {
        Release();
        mutex_ = std::exchange(other.mutex_, nullptr);
        slotMapping_ = std::exchange(other.slotMapping_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
}

void NamedGuard::Publish(uint64_t value) noexcept {
    if (slot_) InterlockedExchange64(reinterpret_cast<volatile LONG64*>(slot_), static_cast<LONG64>(value));
}

void NamedGuard::Release() noexcept {
    if (slot_) {
        Publish(0);
        UnmapViewOfFile(slot_);
    }
    if (slotMapping_) CloseHandle(slotMapping_);
    if (mutex_) {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    mutex_ = nullptr;
    slotMapping_ = nullptr;
    slot_ = nullptr;
}

}  // namespace halvern::platform
