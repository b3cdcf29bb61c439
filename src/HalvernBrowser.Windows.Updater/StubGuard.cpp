#include "HalvernBrowser.Windows.Updater/StubGuard.h"

#include <utility>

#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/NativeWindow.h"
#include "Platform/Errors.h"
#include "Platform/Paths.h"
#include "Platform/Sha256.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::windows_updater {

namespace {

constexpr const char* kNamePrefix = "HalvernBrowser.Windows.Updater.Stub.";
constexpr uint32_t kWindowPollMs = 50;

std::string StatusFolderOf(const std::string& statusPath) {
    try {
        return updater::UpdaterApplication::GetStatusDirectory(statusPath);
    } catch (const ArgumentException&) {
        return statusPath;
    }
}

}  // namespace

std::string StubGuard::NameFor(const std::string& statusPath) {
    // A kernel object name holds no "\" after its namespace: name the folder by its digest.
    const std::string folder = platform::FoldPathCase(StatusFolderOf(statusPath));
    return kNamePrefix + platform::ToLowerHex(platform::Sha256Of(folder));
}

std::optional<StubGuard> StubGuard::TryTake(const std::string& statusPath) {
    std::optional<platform::NamedGuard> guard = platform::NamedGuard::TryTake(NameFor(statusPath));
    if (!guard) return std::nullopt;
    return StubGuard(std::move(*guard));
}

bool StubGuard::BringRunningStubToFront(const std::string& statusPath, uint32_t waitMs) {
    const std::string name = NameFor(statusPath);
    const uint64_t deadline = platform::TickCountMs() + waitMs;
    for (;;) {
        if (const auto published = platform::NamedGuard::ReadPublished(name)) {
            const auto window = reinterpret_cast<HWND>(static_cast<uintptr_t>(*published));
            if (NativeWindow::IsShownWindow(window)) return NativeWindow::BringToFront(window);
        }
        if (platform::TickCountMs() >= deadline) return false;
        platform::SleepMs(kWindowPollMs);
    }
}

void StubGuard::PublishWindow(HWND window) noexcept {
    guard_.Publish(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)));
}

}  // namespace halvern::windows_updater
