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
        {"ready", "安装包已就绪"},
        {"failed", "更新失败"},
        {"queued", "正在准备下载"},
        {"cancelled", "已取消下载"},
        {"succeeded", "更新完成"},
        {"verifying", "正在校验安装包"},
        {"connecting", "正在连接更新服务器"},
        {"installing", "正在安装"},
        {"downloading", "正在下载安装包"},
        {"waiting-exit", "正在等待浏览器退出"},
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
    for (std::string_view word : {"queued", "connecting", "downloading", "verifying", "preparing", "checking"}) {
        if (word == *state) return true;
    }
    return false;
}

}  // namespace halvern::update::AppUpdateStatusText
