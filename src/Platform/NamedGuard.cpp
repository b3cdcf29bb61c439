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
    KernelHandle mutex(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
    if (!mutex) ThrowWin32Error(GetLastError(), "Cannot open the guard " + name);
    const DWORD wait = WaitForSingleObject(mutex.Get(), 0);
    if (wait == WAIT_TIMEOUT) return std::nullopt;
    // An abandoned guard (its holder ended without releasing it) is now ours.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        ThrowWin32Error(GetLastError(), "Cannot take the guard " + name);
    NamedGuard guard;
    guard.mutex_ = std::move(mutex);
    guard.slotMapping_.Reset(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(uint64_t), slotName.c_str()));
    if (!guard.slotMapping_) ThrowWin32Error(GetLastError(), "Cannot make the slot of the guard " + name);
    guard.slot_.Reset(
        static_cast<uint64_t*>(MapViewOfFile(guard.slotMapping_.Get(), FILE_MAP_WRITE, 0, 0, sizeof(uint64_t))));
    if (!guard.slot_) ThrowWin32Error(GetLastError(), "Cannot map the slot of the guard " + name);
    // A reader may have kept the slot of an abrupt holder alive, value and all.
    guard.Publish(0);
    return guard;
}

std::optional<uint64_t> NamedGuard::ReadPublished(const std::string& name) {
    const std::wstring slotName = ObjectName(name, kSlotSuffix);
    const KernelHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, slotName.c_str()));
    if (!mapping) return std::nullopt;
    const UniqueHandle<SlotViewTraits> view(
        static_cast<uint64_t*>(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, sizeof(uint64_t))));
    if (!view) return std::nullopt;
    // The view is page-aligned, so the holder's exchange is read whole.
    const uint64_t published = *static_cast<const volatile uint64_t*>(view.Get());
    if (published == 0) return std::nullopt;
    return published;
}

void NamedGuard::SlotViewTraits::Close(Type view) noexcept { UnmapViewOfFile(view); }

NamedGuard::~NamedGuard() { Release(); }

NamedGuard::NamedGuard(NamedGuard&& other) noexcept
    : mutex_(std::move(other.mutex_)), slotMapping_(std::move(other.slotMapping_)), slot_(std::move(other.slot_)) {}

NamedGuard& NamedGuard::operator=(NamedGuard&& other) noexcept {
    if (this != &other) {
        Release();
        mutex_ = std::move(other.mutex_);
        slotMapping_ = std::move(other.slotMapping_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void NamedGuard::Publish(uint64_t value) noexcept {
    if (slot_) InterlockedExchange64(reinterpret_cast<volatile LONG64*>(slot_.Get()), static_cast<LONG64>(value));
}

void NamedGuard::Release() noexcept {
    // The next holder must not find this one's value.
    Publish(0);
    if (mutex_) ReleaseMutex(mutex_.Get());
    slot_.Reset();
    slotMapping_.Reset();
    mutex_.Reset();
}

}  // namespace halvern::platform
