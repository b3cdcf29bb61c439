#include "HalvernBrowser.Windows.Updater/StubJobFactory.h"

#include <optional>

#include "HalvernBrowser.Update/AppApi.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "Platform/DateTime.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Text.h"
#include "Platform/Uri.h"

namespace halvern::windows_updater::StubJobFactory {

using updater::UpdateJob;
namespace UpdateSecurity = updater::UpdateSecurity;

char ToSafeFileNameChar(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) return '_';
    switch (c) {
        case '"': case '<': case '>': case '|': case ':': case '*': case '?': case '\\': case '/':
            return '_';
        default:
            return c;
    }
}

UpdateJob Create(const update::AppStubReleaseInfo& descriptor, const std::string& updatesRoot) {
    const std::string apiBase = update::AppApi::GetApiBase();
    const update::OptionalText reference = update::AppStubRelease::GetPackageReference(descriptor);
    const update::OptionalText resolved = update::AppStubRelease::ResolvePackageUri(reference, apiBase);
    const std::string origin = update::AppStubRelease::GetOrigin(apiBase);

    std::optional<platform::Uri> packageUri;
    if (resolved && !update::AppStubRelease::IsBlank(resolved)) packageUri = platform::Uri::TryParseAbsolute(*resolved);
    if (!packageUri || !UpdateSecurity::IsTrustedUri(*packageUri) || !UpdateSecurity::IsSameOrigin(*packageUri, origin)) {
        throw DataException("安装包下载地址不可信");
    }
    if (!UpdateSecurity::IsSha256(descriptor.Sha256)) throw DataException("该版本缺少有效的 SHA256，已禁止自动安装");

    const std::string version =
        update::AppStubRelease::IsBlank(descriptor.Version) ? std::string("latest") : platform::Trim(*descriptor.Version);
    std::string folderName = version;
    for (char& c : folderName) c = ToSafeFileNameChar(c);

    const std::string fileName = UpdateSecurity::GetInstallerFileName(descriptor.FileName, folderName);
    const std::string versionFolder = updatesRoot + "\\" + folderName;
    platform::CreateDirectories(versionFolder);

    UpdateJob job;
    job.PrepareOnly = false;
    job.BootstrapInstallation = false;
    job.FactoryReleaseId = std::nullopt;
    job.TargetBuild = 0;
    job.FactoryWorkerPath = std::nullopt;
    job.PreparedWorkerPath = std::nullopt;
    job.SchemaVersion = 1;
    job.Version = version;
    job.StableUrl = packageUri->ToString();
    job.ApiOrigin = origin;
    job.FileName = fileName;
    job.ExpectedSize = descriptor.FileSize;
    job.Sha256 = descriptor.Sha256;
    job.KeepOnlyCurrentInstaller = true;
    job.InstallerPath = versionFolder + "\\" + fileName;
    job.StatusPath = updatesRoot + "\\current-status.json";
    job.BrowserExecutable = versionFolder + "\\HalvernBrowser.exe";
    job.InstallDirectory = versionFolder;
    job.CreatedAtUtc = platform::DateTimeOffset::UtcNow();
    return job;
}

}  // namespace halvern::windows_updater::StubJobFactory
