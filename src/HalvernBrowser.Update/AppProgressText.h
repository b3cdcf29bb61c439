#pragma once
// Texts of the progress window: the percent, the chevron count, the download
// speed and the bottom line. Numbers are culture-invariant. A null text is
// none; "blank" is none, empty or only white space.

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::update::AppProgressText {

// The bottom line's own texts; its other states read as their descriptions
// (AppUpdateStatusText).
inline constexpr const char* kDownloadComplete = "下载完成";
inline constexpr const char* kDownloadFailed = "下载失败";
inline constexpr const char* kPreparingDownload = "正在准备下载安装包";
// Followed by the speed.
inline constexpr const char* kDownloadingPrefix = "正在下载 ";

// Rounded half to even, clamped to 0..100, + "%".
std::string FormatPercent(double progress);
// ceil(progress / 100 * width) clamped to 0..width; 0 for a value that is
// not a number. ArgumentException for a negative width.
int32_t ScaleProgress(double progress, int32_t width);
// kDownloadingPrefix + the speed in B/s, KB/s or MB/s.
std::string FormatDownloadSpeed(double bytesPerSecond);
// The line under the chevrons: the override text when not blank, else the text of the state.
std::string StubStatusText(const std::optional<std::string>& state, double bytesPerSecond,
                           const std::optional<std::string>& overrideText,
                           const std::optional<std::string>& queuedText);

}  // namespace halvern::update::AppProgressText
