// The stub mode's worker: fetch the release descriptor, write the job and run
// the engine's "download" on it in this process. The session polls the status
// file the engine writes, opens the installer and closes the window.
#include <exception>
#include <string>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/StubCatalogClient.h"
#include "HalvernBrowser.Windows.Updater/StubJobFactory.h"
#include "HalvernBrowser.Windows.Updater/UpdateSession.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"

namespace halvern::windows_updater {

namespace {

namespace StatusWords = updater::StatusWords;
namespace UpdateJsonContext = updater::UpdateJsonContext;
using updater::UpdateJob;
namespace UpdaterApplication = updater::UpdaterApplication;

constexpr const char* kGenericFailure = "无法获取安装包，请稍后重试";

}  // namespace

std::string UpdateSession::GetErrorText(std::exception_ptr failure) {
    if (!failure) return kGenericFailure;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // Exact kinds only: a derived kind gets the generic text.
        if (IsExactly<HttpRequestException>(error)) return "网络连接失败，请检查网络后重试";
        if (IsExactly<TimeoutException>(error)) return "连接超时，请稍后重试";
        if (IsExactly<DataException>(error)) return error.what();
        return kGenericFailure;
    } catch (...) {
        return kGenericFailure;
    }
}

void UpdateSession::RunStubAsync() {
    try {
        const std::string root = update::AppUpdatePlatform::GetUpdatesRoot();
        platform::CreateDirectories(root);
        try {
            if (platform::FileExists(CancelPath())) platform::DeleteFileIfExists(CancelPath());
        } catch (...) {
            // A flag that cannot be deleted is found by the checks below.
        }
        WriteStatus(StatusWords::Queued, "正在获取安装包信息", "");

        const update::AppStubReleaseInfo descriptor = StubCatalogClient::FetchWindowsAsync();
        if (platform::FileExists(CancelPath())) {
            WriteStatus(StatusWords::Cancelled, "已取消下载", "");
            return;
        }

        UpdateJob job = StubJobFactory::Create(descriptor, root);
        platform::WriteAllBytes(JobPath(), UpdateJsonContext::SerializeJob(job));
        SetJob(job);

        const int exitCode = UpdaterApplication::RunAsync({"download", "--job", JobPath()});
        if (exitCode != 0 && !IsOwnFailedStatus()) SetFatalError("下载失败");
    } catch (...) {
        const std::string text = GetErrorText(std::current_exception());
        try {
            WriteStatus(StatusWords::Failed, "", text);
        } catch (...) {
            SetFatalError(text);
        }
    }
}

}  // namespace halvern::windows_updater
