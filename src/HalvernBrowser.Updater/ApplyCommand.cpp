// The "apply" verb: route the job, prove the installer, run a plain
// installation and bring the browser back when it fails.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "HalvernBrowser.Update/AppInstallerProtocol.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/ApplyOperations.h"
#include "HalvernBrowser.Updater/InstallerProcess.h"
#include "HalvernBrowser.Updater/OperationReporting.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Process.h"

namespace halvern::updater::UpdaterApplication {

namespace {

namespace protocol = update::AppInstallerProtocol;

// After a failed or cancelled run that stopped the browser: the launcher,
// else the browser's own program.
void BringBrowserBack(const UpdateJob& job) noexcept {
    try {
        std::string program = LauncherPath(job);
        if (!platform::FileExists(program)) program = TextOf(job.BrowserExecutable);
        if (!platform::FileExists(program)) return;
        platform::Process::StartThroughShell(program, TextOf(job.InstallDirectory));
    } catch (const std::exception& failure) {
        Log(&job, failure);
    } catch (...) {
        Log(&job, std::current_exception());
    }
}

// Runs the installer to its end and answers its exit code; a failure of the
// output reader is raised only once the installer has exited. The proof's
// handle is released as soon as the installer's process exists.
int RunInstaller(const UpdateJob& job, platform::File& provenInstaller) {
    platform::ProcessStartInfo info =
        protocol::BuildStartInfo(TextOf(job.InstallerPath), TextOf(job.InstallDirectory), TextOf(job.Sha256),
                                 TextOf(job.Version), false, false);
    info.RedirectStandardOutput = true;
    info.RedirectStandardError = true;
    InstallerProcess installer(info);
    provenInstaller.Close();
    if (!installer.IsStarted()) throw InvalidOperationException("无法启动安装程序");
    return installer.RunToExit(
        [&job](platform::PipeReader& output) { ReadInstallerProgressThenDrainAsync(output, job); });
}

}  // namespace

std::string LauncherPath(const UpdateJob& job) {
    return platform::CombinePath(TextOf(job.InstallDirectory), kLauncherFileName);
}

int ApplyAsync(const UpdateJob& job, const Arguments& arguments) {
    if (job.FactoryReleaseId) return ApplyFactoryPreparedAsync(job, arguments);
    if (job.PreparedWorkerPath) return ApplyBusinessPreparedAsync(job, arguments);
    return ApplyInstallerAsync(job, arguments);
}

int ApplyInstallerAsync(const UpdateJob& job, const Arguments& arguments) {
    bool browserStopped = false;
    int result = 1;
    try {
        result = RunReportedOperation(job, "已取消更新", [&]() -> int {
            const std::string& installer = TextOf(job.InstallerPath);
            if (!platform::FileExists(installer)) throw FileNotFoundException("找不到已下载的安装包");
            // Held until the installer starts: nobody may replace what was proven.
            platform::File proven = OpenVerifiedInstaller(job);
            if (IsCancelRequested(job)) throw UpdateCancelledException();
            if (!protocol::IsUpdateProtocolInstaller(installer)) {
                throw DataException("该安装包不支持原子更新，请使用新版制作器重新封包");
            }
            const int waitPid = GetWaitPid(arguments);
            if (job.PrepareOnly) {
                if (!protocol::CanDeferActivation(installer, TextOf(job.InstallDirectory))) {
                    throw DataException("The installer cannot prepare an update for the next launch.");
                }
                return PrepareInstallerAsync(job, std::move(proven));
            }
            const std::string marker = update::AppUpdatePlatform::GetInstallMarkerPath(TextOf(job.InstallDirectory));
            if (protocol::SupportsDeferredActivation(installer) && platform::FileExists(marker)) {
                return ApplyDeferredInstallerAsync(job, arguments, std::move(proven));
            }

            WriteStatus(job, StatusWords::WaitingExit, "正在等待浏览器退出", 0, 0, "");
            const std::optional<int64_t> startTicks = GetWaitStartTicks(arguments);
            if (waitPid > 0 && !WaitForExitAsync(waitPid, CurrentApplyTimings().BrowserExitTimeoutMs, startTicks)) {
                throw InvalidOperationException("浏览器未能正常退出，请关闭后重试");
            }
            StopInstallDirectoryProcessesAsync(TextOf(job.InstallDirectory));
            browserStopped = true;

            WriteStatus(job, StatusWords::Installing, "安装程序已启动", 0, 0, "");
            const int exitCode = RunInstaller(job, proven);
            if (exitCode == protocol::kExitCancelled) throw UpdateCancelledException();
            if (exitCode != protocol::kExitSucceeded) {
                throw InvalidOperationException("安装程序退出码 " + std::to_string(exitCode));
            }

            const std::string launcher = LauncherPath(job);
            if (!platform::FileExists(launcher)) throw DataException("安装器未生成稳定启动器");
            std::optional<platform::Process> started =
                platform::Process::StartThroughShell(launcher, TextOf(job.InstallDirectory));
            if (!started) throw IOException("无法重新启动浏览器");
            browserStopped = false;
            started->Release();

            WriteStatus(job, StatusWords::Succeeded, "更新完成，正在重新启动浏览器", 0, 0, "");
            return 0;
        });
    } catch (...) {
        // The failure's status could not be written; the browser still comes back.
        if (browserStopped) BringBrowserBack(job);
        throw;
    }
    if (browserStopped) BringBrowserBack(job);
    return result;
}

}  // namespace halvern::updater::UpdaterApplication
