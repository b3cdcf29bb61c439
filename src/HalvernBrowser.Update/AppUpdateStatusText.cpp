#include "HalvernBrowser.Update/AppUpdateStatusText.h"

#include <string_view>

#include "HalvernBrowser.Update/AppProgressText.h"

namespace halvern::update::AppUpdateStatusText {

std::string Describe(const std::optional<std::string>& state, const std::optional<std::string>& detail,
                     const std::optional<std::string>& overrideText) {
    if (!AppProgressText::IsBlank(overrideText)) return *overrideText;
    if (!AppProgressText::IsBlank(detail)) return *detail;
    struct Entry {
        std::string_view state, text;
    };
    static constexpr Entry kTexts[] = {
        {"ready", kReady},
        {"failed", kFailed},
        {"queued", kQueued},
        {"cancelled", kCancelled},
        {"succeeded", kSucceeded},
        {"verifying", kVerifying},
        {"connecting", kConnecting},
        {"installing", kInstalling},
        {"downloading", kDownloading},
        {"waiting-exit", kWaitingExit},
    };
    if (state) {
        for (const auto& entry : kTexts) {
            if (entry.state == *state) return std::string(entry.text);
        }
    }
    return kIdle;
}

bool IsInProgress(const std::optional<std::string>& state) {
    if (!state) return false;
    for (std::string_view word : {"queued", "connecting", "downloading", "verifying", "preparing", "checking"}) {
        if (word == *state) return true;
    }
    return false;
}

}  // namespace halvern::update::AppUpdateStatusText
