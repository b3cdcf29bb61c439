#pragma once
// The engine's user texts: its status messages and the failures it raises,
// each with the kind it is raised as. Data and file-not-found errors reach the
// user unchanged; the other kinds show the generic text and reach only the log
// (UpdaterApplication::UserMessage).

#include "HalvernBrowser.Update/AppUpdateStatusText.h"
#include "HalvernBrowser.Update/UserText.h"
#include "Platform/Errors.h"

namespace halvern::updater::EngineTexts {

using update::UserText;

// --- Failure texts (UserMessage) ---------------------------------------------
inline constexpr const char* kNetworkFailure = update::kNetworkFailureText;
inline constexpr const char* kDownloadTimedOut = "下载超时，请稍后重试";
inline constexpr const char* kGenericFailure = "更新失败，请稍后重试";

// --- Job file and its validation ---------------------------------------------
inline constexpr UserText<DataException> kJobFileInvalid{"更新任务文件无效"};
inline constexpr UserText<DataException> kUnsupportedJobSchema{"不支持的更新任务版本"};
inline constexpr UserText<DataException> kUntrustedDownloadUri{"更新下载地址不可信"};
inline constexpr UserText<DataException> kSha256Required{"自动安装要求有效的 SHA256"};
inline constexpr UserText<DataException> kNegativeSize{"安装包大小不能为负数"};
inline constexpr UserText<DataException> kInstallerOutsideUpdates{"安装包路径不在更新目录内"};
inline constexpr UserText<DataException> kInstallerNameMismatch{"安装包文件名与更新任务不一致"};
inline constexpr UserText<DataException> kInstallDirectoryIsRoot{"安装目录不能是磁盘根目录"};
inline constexpr UserText<DataException> kBrowserOutsideInstallDirectory{"浏览器程序不在安装目录内"};
inline constexpr UserText<DataException> kNotAnInstallerName{"Windows 更新文件必须是 EXE 或 MSI 安装包"};

// --- Download ----------------------------------------------------------------
inline constexpr const char* kDownloadQueued = update::AppUpdateStatusText::kQueued;
inline constexpr const char* kDownloadReused = "已复用本地安装包";
inline constexpr const char* kDownloadConnecting = update::AppUpdateStatusText::kConnecting;
inline constexpr const char* kDownloadingInBackground = "正在后台下载安装包";
inline constexpr const char* kDownloadVerifying = update::AppUpdateStatusText::kVerifying;
inline constexpr const char* kDownloadReady = update::AppUpdateStatusText::kReady;
inline constexpr const char* kDownloadCancelled = update::AppUpdateStatusText::kCancelled;
inline constexpr UserText<DataException> kNoValidRedirect{"更新服务未返回有效的 302 下载地址"};
inline constexpr UserText<DataException> kUnsafePackageUri{"更新文件重定向地址不安全"};
inline constexpr UserText<DataException> kRedirectWithoutLocation{"安装包重定向缺少 Location"};
inline constexpr UserText<DataException> kUnsafeRedirect{"安装包重定向地址不安全"};
inline constexpr UserText<DataException> kTooManyRedirects{"安装包重定向次数过多"};
inline constexpr UserText<DataException> kSizeMismatch{"安装包大小校验失败"};
inline constexpr UserText<DataException> kSha256Mismatch{"安装包 SHA256 校验失败"};

// --- Installer runs ----------------------------------------------------------
inline constexpr const char* kUpdateCancelled = "已取消更新";
inline constexpr const char* kWaitingForBrowserExit = update::AppUpdateStatusText::kWaitingExit;
inline constexpr const char* kInstallerStarted = "安装程序已启动";
inline constexpr const char* kUpdatedRestartingBrowser = "更新完成，正在重新启动浏览器";
inline constexpr UserText<FileNotFoundException> kInstallerMissing{"找不到已下载的安装包"};
inline constexpr UserText<DataException> kNotAnAtomicInstaller{"该安装包不支持原子更新，请使用新版制作器重新封包"};
inline constexpr UserText<DataException> kCannotPrepareForNextLaunch{
    "The installer cannot prepare an update for the next launch."};
// Markers the installer must not send on this road.
inline constexpr UserText<DataException> kUnexpectedPreparation{"Unexpected preparation confirmation."};
inline constexpr UserText<DataException> kUnexpectedRestart{"Unexpected installer restart confirmation."};
inline constexpr UserText<DataException> kUnexpectedActivation{"Unexpected installer activation request."};
inline constexpr UserText<IOException> kBrowserDidNotExit{"浏览器未能正常退出，请关闭后重试"};
inline constexpr UserText<IOException> kCannotStartInstaller{"无法启动安装程序"};
// Followed by the exit code in decimal.
inline constexpr UserText<IOException> kInstallerExitCode{"安装程序退出码 "};
inline constexpr UserText<IOException> kCannotRestartBrowser{"无法重新启动浏览器"};
// A plain installation shows this text; after a deferred activation it is an
// I/O error, so the user reads the generic text and the log holds this one.
inline constexpr const char* kNoStableLauncherText = "安装器未生成稳定启动器";
inline constexpr UserText<DataException> kNoStableLauncher{kNoStableLauncherText};
inline constexpr UserText<IOException> kNoStableLauncherAfterActivation{kNoStableLauncherText};

// Deferred activation.
inline constexpr const char* kPreparingWhileBrowserRuns = "正在准备更新，可继续使用浏览器";
inline constexpr const char* kPreparedWaitingForBrowserExit = "更新已准备完成，正在等待浏览器退出";
inline constexpr const char* kUpdatedBrowserRestarted = "更新完成，浏览器已重新启动";
inline constexpr UserText<IOException> kActivationNotHandedOver{"安装程序未完成激活交接"};

// Prepare-only installation.
inline constexpr const char* kPreparingInBackground = "正在后台准备更新，可继续使用浏览器";
inline constexpr const char* kStagedForNextLaunch = "更新已准备好，下次启动时生效";
inline constexpr UserText<IOException> kPreparationNotFinished{"安装器未完成更新准备"};

// Worker hand-overs. Their data errors are machine codes the user reads as
// they stand; a worker's start or run failure reaches only the log.
inline constexpr UserText<DataException> kInstallerProtocolMissing{"installer_protocol_missing"};
inline constexpr UserText<DataException> kPreparedWorkerMissing{"prepared_worker_missing"};
inline constexpr UserText<IOException> kPreparedWorkerStartFailed{"prepared_worker_start_failed"};
// Followed by the worker's standard error.
inline constexpr UserText<IOException> kPreparedUpdateFailed{"prepared_update_failed: "};

// Factory switch.
inline constexpr const char* kPreparingVersion = "正在准备版本，浏览器将在准备完成后重启";
inline constexpr const char* kVersionSwitched = "版本切换完成";
inline constexpr const char* kVersionSwitchCancelled = "已取消版本切换";
inline constexpr UserText<DataException> kFactorySelectionChanged{"factory_selection_changed"};
inline constexpr UserText<DataException> kFactoryInvalidBootstrap{"factory_invalid_bootstrap"};
inline constexpr UserText<DataException> kFactoryWorkerMissing{"factory_switch_worker_missing"};
inline constexpr UserText<IOException> kFactoryWorkerStartFailed{"factory_switch_start_failed"};
// Followed by the worker's standard error.
inline constexpr UserText<IOException> kFactorySwitchFailed{"factory_switch_failed: "};

}  // namespace halvern::updater::EngineTexts
