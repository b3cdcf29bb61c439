#include "HalvernBrowser.Update/AppUpdateStatusText.h"

#include <string_view>

#include "HalvernBrowser.Update/AppUpdateStatusWords.h"
#include "Platform/Text.h"

namespace halvern::update::AppUpdateStatusText {

std::string Describe(const std::optional<std::string>& state, const std::optional<std::string>& detail,
                     const std::optional<std::string>& overrideText) {
    if (!platform::IsBlank(overrideText)) return *overrideText;
    if (!platform::IsBlank(detail)) return *detail;
    struct Entry {
        std::string_view state, text;
    };
    static constexpr Entry kTexts[] = {
        {StatusWords::Ready, kReady},
        {StatusWords::Failed, kFailed},
        {StatusWords::Queued, kQueued},
        {StatusWords::Cancelled, kCancelled},
        {StatusWords::Succeeded, kSucceeded},
        {StatusWords::Verifying, kVerifying},
        {StatusWords::Connecting, kConnecting},
        {StatusWords::Installing, kInstalling},
        {StatusWords::Downloading, kDownloading},
        {StatusWords::WaitingExit, kWaitingExit},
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
    for (std::string_view word : {StatusWords::Queued, StatusWords::Connecting, StatusWords::Downloading,
                                  StatusWords::Verifying, StatusWords::Preparing, StatusWords::Checking}) {
        if (word == *state) return true;
    }
    return false;
}

}  // namespace halvern::update::AppUpdateStatusText
