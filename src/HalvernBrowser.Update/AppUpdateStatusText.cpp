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
        {StatusWords::Ready, "安装包已就绪"},
        {StatusWords::Failed, "更新失败"},
        {StatusWords::Queued, "正在准备下载"},
        {StatusWords::Cancelled, "已取消下载"},
        {StatusWords::Succeeded, "更新完成"},
        {StatusWords::Verifying, "正在校验安装包"},
        {StatusWords::Connecting, "正在连接更新服务器"},
        {StatusWords::Installing, "正在安装"},
        {StatusWords::Downloading, "正在下载安装包"},
        {StatusWords::WaitingExit, "正在等待浏览器退出"},
    };
    if (state) {
        for (const auto& entry : kTexts) {
            if (entry.state == *state) return std::string(entry.text);
        }
    }
    return "等待更新任务";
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
