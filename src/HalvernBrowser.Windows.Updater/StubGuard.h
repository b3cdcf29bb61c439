#pragma once
// One stub per status folder. A stub takes the guard of its status folder
// before it writes or deletes anything, holds it while the process lives and
// publishes its window beside it; a second stub on the same folder finds the
// guard taken, brings that window to the front and ends without touching a
// file. Engine mode takes no guard: the operation lock serialises engines.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Platform/NamedGuard.h"

namespace halvern::windows_updater {

class StubGuard final {
public:
    // How long a second stub waits for the running stub's window to show:
    // the two may have been started together.
    static constexpr uint32_t kWindowWaitMs = 5000;

    // The guard's name for a session's status file: a product prefix and the
    // SHA-256 of the case-folded full path of the file's folder (of the path
    // as written when it names no folder), so letter case does not count.
    static std::string NameFor(const std::string& statusPath);
    // None when another stub holds the guard of this status file's folder.
    static std::optional<StubGuard> TryTake(const std::string& statusPath);
    // Brings the window of the stub that holds the guard to the front (restored
    // when minimised), waiting up to waitMs for it to show. False when no
    // window showed or the system kept the foreground elsewhere.
    static bool BringRunningStubToFront(const std::string& statusPath, uint32_t waitMs = kWindowWaitMs);

    // Tells a second stub which window to bring to the front.
    void PublishWindow(HWND window) noexcept;

private:
    explicit StubGuard(platform::NamedGuard guard) : guard_(std::move(guard)) {}

    platform::NamedGuard guard_;
};

}  // namespace halvern::windows_updater
