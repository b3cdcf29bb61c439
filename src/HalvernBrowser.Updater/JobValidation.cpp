// The rules that decide which jobs and download addresses the engine trusts.
#include <string_view>

#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::updater::UpdaterApplication {

namespace {

using update::FactoryUpdateCatalog::LoadSettings;

std::string ParentOfFullPath(const std::string& path) {
    const std::string full = platform::GetFullPath(path);
    auto directory = platform::GetDirectoryName(full);
    if (!directory) throw ArgumentException("The path has no parent directory: " + full);
    return *directory;
}

// The job must still name the release that the per-user factory settings select.
void ValidateFactorySelection(const UpdateJob& job) {
    const auto settings = LoadSettings(update::AppUpdatePlatform::GetUpdatesRoot());
    if (!settings.Selected) Raise(EngineTexts::kFactorySelectionChanged);
    update::FactoryUpdateCatalog::ValidateRelease(settings.Server, settings.Selected);
    const auto& release = *settings.Selected;
    const std::string downloadUri =
        update::FactoryUpdateCatalog::ResolveDownloadUri(settings.Server, release).ToString();
    if (release.ReleaseId != job.FactoryReleaseId || release.Build != job.TargetBuild ||
        release.Version != job.Version || release.Sha256 != job.Sha256 || release.Size != job.ExpectedSize ||
        job.StableUrl != downloadUri) {
        Raise(EngineTexts::kFactorySelectionChanged);
    }
}

}  // namespace

void ValidateJob(const UpdateJob& job) {
    if (job.IsFactoryJob()) ValidateFactorySelection(job);

    if (job.SchemaVersion != 1) Raise(EngineTexts::kUnsupportedJobSchema);

    const auto stableUri = platform::Uri::TryParseAbsolute(TextOf(job.StableUrl));
    if (!stableUri || !IsTrustedDownloadUri(job, *stableUri) ||
        !UpdateSecurity::IsSameOrigin(*stableUri, job.ApiOrigin)) {
        Raise(EngineTexts::kUntrustedDownloadUri);
    }

    if (!UpdateSecurity::IsSha256(job.Sha256)) Raise(EngineTexts::kSha256Required);
    if (job.ExpectedSize < 0) Raise(EngineTexts::kNegativeSize);

    const std::string installer = platform::GetFullPath(TextOf(job.InstallerPath));
    if (!IsPathInside(installer, ParentOfFullPath(TextOf(job.StatusPath)))) {
        Raise(EngineTexts::kInstallerOutsideUpdates);
    }
    const std::string expectedName = UpdateSecurity::GetInstallerFileName(job.FileName, job.Version);
    if (!platform::EqualsIgnoreCaseOrdinal(platform::GetFileName(installer), expectedName)) {
        Raise(EngineTexts::kInstallerNameMismatch);
    }

    const std::string installDir = platform::GetFullPath(TextOf(job.InstallDirectory));
    const std::string root = platform::GetPathRoot(installDir);
    if (platform::EqualsIgnoreCaseOrdinal(platform::TrimTrailingSeparators(installDir),
                                          platform::TrimTrailingSeparators(root))) {
        Raise(EngineTexts::kInstallDirectoryIsRoot);
    }

    if (!IsPathInside(platform::GetFullPath(TextOf(job.BrowserExecutable)), installDir)) {
        Raise(EngineTexts::kBrowserOutsideInstallDirectory);
    }
}

bool IsPathInside(const std::string& path, const std::string& root) {
    const std::string relative =
        platform::GetRelativePath(platform::GetFullPath(root), platform::GetFullPath(path));
    // A rooted answer means the two lie on different volumes.
    if (!platform::GetPathRoot(relative).empty()) return false;
    if (relative == ".." || relative.starts_with("..\\") || relative.starts_with("../")) return false;
    return true;
}

bool IsTrustedDownloadUri(const UpdateJob& job, const platform::Uri& uri) {
    if (!job.IsFactoryJob()) return UpdateSecurity::IsTrustedUri(uri);
    if (uri.HasUserInfo() || !uri.Fragment().empty()) return false;
    if (!UpdateSecurity::IsSameOrigin(uri, job.ApiOrigin)) return false;
    // Raises "factory_invalid_server" when the origin is no factory server.
    update::FactoryUpdateCatalog::ParseServer(job.ApiOrigin);
    return true;
}

}  // namespace halvern::updater::UpdaterApplication
