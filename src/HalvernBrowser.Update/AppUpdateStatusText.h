#pragma once
// The description of an update state and whether it counts as work in
// progress. State words are compared exactly.

#include <optional>
#include <string>

namespace halvern::update::AppUpdateStatusText {

// The description of each state without detail; the engine writes several of
// them as its status messages too.
inline constexpr const char* kReady = "安装包已就绪";
inline constexpr const char* kFailed = "更新失败";
inline constexpr const char* kQueued = "正在准备下载";
inline constexpr const char* kCancelled = "已取消下载";
inline constexpr const char* kSucceeded = "更新完成";
inline constexpr const char* kVerifying = "正在校验安装包";
inline constexpr const char* kConnecting = "正在连接更新服务器";
inline constexpr const char* kInstalling = "正在安装";
inline constexpr const char* kDownloading = "正在下载安装包";
inline constexpr const char* kWaitingExit = "正在等待浏览器退出";
// Every other state, and none.
inline constexpr const char* kIdle = "等待更新任务";

// The override text when not blank, else the detail when not blank, else the
// text of the state.
std::string Describe(const std::optional<std::string>& state, const std::optional<std::string>& detail,
                     const std::optional<std::string>& overrideText);
// "queued", "connecting", "downloading", "verifying", "preparing", "checking".
bool IsInProgress(const std::optional<std::string>& state);

}  // namespace halvern::update::AppUpdateStatusText
