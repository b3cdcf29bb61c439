#pragma once
// The window's user texts: the title, the texts the session and the stub flow
// show or write, and the failures they raise, each with the kind it is raised
// as. The stub flow shows a data error's own text and a generic one for most
// other kinds (UpdateSession::GetErrorText).

#include "HalvernBrowser.Update/AppProgressText.h"
#include "HalvernBrowser.Update/AppUpdateStatusText.h"
#include "HalvernBrowser.Update/UserText.h"
#include "Platform/Errors.h"

namespace halvern::windows_updater::WindowTexts {

using update::UserText;

inline constexpr const char* kTitle = "栖川浏览器";

// --- Session -----------------------------------------------------------------
inline constexpr const char* kPreparingDownload = update::AppProgressText::kPreparingDownload;
// Repeated status read failures, and every stub-flow failure that shows no
// text of its own.
inline constexpr const char* kCannotGetPackage = "无法获取安装包，请稍后重试";
// The engine failed without writing its own "failed".
inline constexpr const char* kDownloadFailed = update::AppProgressText::kDownloadFailed;
inline constexpr const char* kCannotOpenInstaller = "无法打开安装程序";

// --- Stub flow ---------------------------------------------------------------
inline constexpr const char* kFetchingRelease = "正在获取安装包信息";
inline constexpr const char* kDownloadCancelled = update::AppUpdateStatusText::kCancelled;
inline constexpr const char* kNetworkFailure = update::kNetworkFailureText;
inline constexpr const char* kConnectTimedOut = "连接超时，请稍后重试";
inline constexpr UserText<DataException> kNoWindowsPackage{"当前环境暂无 Windows 安装包"};
inline constexpr UserText<DataException> kInvalidManifest{"安装包清单无效"};
inline constexpr UserText<DataException> kUntrustedPackageUri{"安装包下载地址不可信"};
inline constexpr UserText<DataException> kMissingSha256{"该版本缺少有效的 SHA256，已禁止自动安装"};

// --- Native window -----------------------------------------------------------
inline constexpr UserText<InvalidOperationException> kCannotCreateWindow{"无法创建下载器窗口"};
inline constexpr UserText<InvalidOperationException> kCannotCreateSurface{"无法创建下载器绘图表面"};
inline constexpr UserText<InvalidOperationException> kCannotCreateBitmap{"无法创建下载器绘图位图"};

}  // namespace halvern::windows_updater::WindowTexts
