#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "HalvernBrowser.Update/AppProgressText.h"
#include "HalvernBrowser.Update/AppUpdateStatusText.h"
#include "Platform/Errors.h"

namespace halvern::update {
namespace {

using Text = std::optional<std::string>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ProgressText, Percent) {
    const struct {
        double progress;
        const char* text;
    } cases[] = {
        {0, "0%"},      {0.4, "0%"},     {0.5, "0%"},    {1.5, "2%"},    {2.5, "2%"},       {3.5, "4%"},
        {42.49, "42%"}, {99.5, "100%"}, {100, "100%"},  {100.2, "100%"}, {250, "100%"},     {-7, "0%"},
        {-0.4, "0%"},   {kInfinity, "100%"}, {-kInfinity, "0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(AppProgressText::FormatPercent(c.progress), c.text);
    }
}

TEST(ProgressText, ChevronCount) {
    const struct {
        double progress;
        int width;
        int count;
    } cases[] = {
        {0, 10, 0},    {0.01, 10, 1},   {9.99, 10, 1},   {10, 10, 1},        {10.01, 10, 2},
        {90, 10, 9},   {90.1, 10, 10},  {100, 10, 10},   {140, 10, 10},      {-3, 10, 0},
        {kNaN, 10, 0}, {kInfinity, 10, 10}, {-kInfinity, 10, 0}, {50, 0, 0}, {50, 3, 2},
        {1e300, 2147483647, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.progress) + " of " + std::to_string(c.width));
        EXPECT_EQ(AppProgressText::ScaleProgress(c.progress, c.width), c.count);
    }
    EXPECT_THROW(AppProgressText::ScaleProgress(50, -1), ArgumentException);
}

TEST(ProgressText, DownloadSpeed) {
    const std::string prefix = "正在下载 ";
    const struct {
        double speed;
        const char* text;
    } cases[] = {
        {0, "0B/s"},
        {0.5, "1B/s"},  // halves away from zero
        {512.4, "512B/s"},
        {1023.4, "1023B/s"},
        {1023.6, "1024B/s"},  // below the threshold, rounded afterwards
        {1024, "1.0KB/s"},
        {1536, "1.5KB/s"},
        {1075.2, "1.1KB/s"},      // 1.05 KB/s: a half, away from zero
        {10137.6, "9.9KB/s"},     // 9.9 exactly
        {1048063, "1023.5KB/s"},  // 1023.499...
        {1048575, "1024.0KB/s"},
        {1048576, "1.0MB/s"},
        {1572864, "1.5MB/s"},
        {1048576.0 * 12.25, "12.3MB/s"},
        {1177.6, "1.2KB/s"},  // 1.1499999999999999: a half at 15 significant digits
        {1048576.0 * 1e6, "1000000.0MB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_EQ(AppProgressText::FormatDownloadSpeed(c.speed), prefix + c.text);
    }
}

TEST(ProgressText, BottomLine) {
    const struct {
        Text state;
        Text overrideText;
        Text queued;
        std::string text;
    } cases[] = {
        {"ready", {}, {}, "下载完成"},
        {"failed", {}, {}, "下载失败"},
        {"queued", {}, {}, "正在准备下载安装包"},
        {"queued", {}, "排队中", "排队中"},
        {"queued", {}, "  \t", "正在准备下载安装包"},
        {"queued", {}, "", "正在准备下载安装包"},
        {"cancelled", {}, {}, "已取消下载"},
        {"verifying", {}, {}, "正在校验安装包"},
        {"connecting", {}, {}, "正在连接更新服务器"},
        {"downloading", {}, {}, "正在下载 1.5KB/s"},
        {"downloading", "网络错误", {}, "网络错误"},
        {"downloading", "   ", {}, "正在下载 1.5KB/s"},
        {"failed", " 空格保留 ", {}, " 空格保留 "},
        {"ready", {}, "排队中", "下载完成"},
        {"waiting-exit", {}, {}, "正在准备下载安装包"},
        {"installing", {}, {}, "正在准备下载安装包"},
        {"succeeded", {}, {}, "正在准备下载安装包"},
        {"idle", {}, {}, "正在准备下载安装包"},
        {"READY", {}, {}, "正在准备下载安装包"},
        {"Failed", {}, {}, "正在准备下载安装包"},
        {"", {}, {}, "正在准备下载安装包"},
        {{}, {}, {}, "正在准备下载安装包"},
        {{}, "错误", {}, "错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.value_or("<null>") + " / " + c.overrideText.value_or("<null>"));
        EXPECT_EQ(AppProgressText::StubStatusText(c.state, 1536, c.overrideText, c.queued), c.text);
    }
}

TEST(StatusText, Describe) {
    const struct {
        Text state;
        Text detail;
        Text overrideText;
        std::string text;
    } cases[] = {
        {"ready", {}, {}, "安装包已就绪"},
        {"failed", {}, {}, "更新失败"},
        {"queued", {}, {}, "正在准备下载"},
        {"cancelled", {}, {}, "已取消下载"},
        {"succeeded", {}, {}, "更新完成"},
        {"verifying", {}, {}, "正在校验安装包"},
        {"connecting", {}, {}, "正在连接更新服务器"},
        {"installing", {}, {}, "正在安装"},
        {"downloading", {}, {}, "正在下载安装包"},
        {"waiting-exit", {}, {}, "正在等待浏览器退出"},
        {"idle", {}, {}, "等待更新任务"},
        {"preparing", {}, {}, "等待更新任务"},
        {"staged", {}, {}, "等待更新任务"},
        {"checking", {}, {}, "等待更新任务"},
        {"READY", {}, {}, "等待更新任务"},
        {"Failed", {}, {}, "等待更新任务"},
        {{}, {}, {}, "等待更新任务"},
        {"installing", "正在复制文件", {}, "正在复制文件"},
        {"installing", " 保留空格 ", {}, " 保留空格 "},
        {"installing", "\t\xE3\x80\x80", {}, "正在安装"},  // tab and ideographic space only
        {"installing", "正在复制文件", "覆盖", "覆盖"},
        {"installing", "正在复制文件", "   ", "正在复制文件"},
        {"failed", {}, "", "更新失败"},
        {{}, "细节", {}, "细节"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.value_or("<null>") + " / " + c.detail.value_or("<null>"));
        EXPECT_EQ(AppUpdateStatusText::Describe(c.state, c.detail, c.overrideText), c.text);
    }
}

TEST(StatusText, InProgress) {
    for (const char* word : {"queued", "connecting", "downloading", "verifying", "preparing", "checking"}) {
        EXPECT_TRUE(AppUpdateStatusText::IsInProgress(std::string(word))) << word;
    }
    for (const char* word : {"ready", "failed", "cancelled", "succeeded", "installing", "waiting-exit", "staged", "idle",
                             "", "Queued", "DOWNLOADING", " queued"}) {
        EXPECT_FALSE(AppUpdateStatusText::IsInProgress(std::string(word))) << word;
    }
    EXPECT_FALSE(AppUpdateStatusText::IsInProgress(std::nullopt));
}

}  // namespace
}  // namespace halvern::update
