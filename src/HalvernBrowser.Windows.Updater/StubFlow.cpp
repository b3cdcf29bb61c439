// The stub mode's worker: fetch the release descriptor, write the job and run
// the engine's "download" on it in this process. The session polls the status
// file the engine writes, opens the installer and closes the window.
#include "HalvernBrowser.Windows.Updater/StubFlow.h"

#include <exception>
#include <string>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Updater/UpdateJsonContext.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/StubCatalogClient.h"
#include "HalvernBrowser.Windows.Updater/StubJobFactory.h"
#include "HalvernBrowser.Windows.Updater/UpdateSession.h"
#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"

namespace halvern::windows_updater {

namespace {

namespace UpdateJsonContext = updater::UpdateJsonContext;
using updater::UpdateJob;
namespace UpdaterApplication = updater::UpdaterApplication;

}  // namespace

void RunStubFlow(UpdateSession& session) {
    try {
        const std::string root = update::AppUpdatePlatform::GetUpdatesRoot();
        platform::CreateDirectories(root);
        try {
            if (platform::FileExists(session.CancelPath())) platform::DeleteFileIfExists(session.CancelPath());
        } catch (...) {
            // A flag that cannot be deleted is found by the checks below.
        }
        session.WriteStatus(update::StatusWords::Queued, WindowTexts::kFetchingRelease, "");

        const update::AppStubReleaseInfo descriptor = StubCatalogClient::FetchWindowsAsync();
        if (platform::FileExists(session.CancelPath())) {
            session.WriteStatus(update::StatusWords::Cancelled, WindowTexts::kDownloadCancelled, "");
            return;
        }

        // The job reports where this session polls: the updates root, or the
        // folder of the job named on the command line.
        UpdateJob job = StubJobFactory::Create(descriptor, session.StatusPath());
        platform::WriteAllBytes(session.JobPath(), UpdateJsonContext::SerializeJob(job));
        session.SetJob(job);

        const int exitCode = UpdaterApplication::RunAsync({"download", "--job", session.JobPath()});
        if (exitCode != 0 && !session.IsOwnFailedStatus()) session.SetFatalError(WindowTexts::kDownloadFailed);
    } catch (...) {
        const std::string text = UpdateSession::GetErrorText(std::current_exception());
        try {
            session.WriteStatus(update::StatusWords::Failed, "", text);
        } catch (...) {
            session.SetFatalError(text);
        }
    }
}

}  // namespace halvern::windows_updater
