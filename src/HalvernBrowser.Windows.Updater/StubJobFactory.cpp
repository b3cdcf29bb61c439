#include "HalvernBrowser.Windows.Updater/StubJobFactory.h"

#include <optional>

#include "HalvernBrowser.Update/AppApi.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/DateTime.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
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

namespace {

bool IsReservedDeviceName(std::string_view stem) {
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view device : kDevices) {
        if (platform::EqualsIgnoreAsciiCase(stem, device)) return true;
    }
    if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
    const std::string_view prefix = stem.substr(0, 3);
    return platform::EqualsIgnoreAsciiCase(prefix, "COM") || platform::EqualsIgnoreAsciiCase(prefix, "LPT");
}

// Windows drops trailing dots and blanks and opens devices for these names,
// so such a folder would be another folder, its parent or no folder at all.
bool IsUsableFolderName(std::string_view name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    // A device name counts with any extension and with blanks before it.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    return !IsReservedDeviceName(stem);
}

}  // namespace

UpdateJob Create(const update::AppStubReleaseInfo& descriptor, const std::string& statusPath) {
    const std::string apiBase = update::AppApi::GetApiBase();
    const OptionalText reference = update::AppStubRelease::GetPackageReference(descriptor);
    const OptionalText resolved = update::AppStubRelease::ResolvePackageUri(reference, apiBase);
    const std::string origin = update::AppStubRelease::GetOrigin(apiBase);

    std::optional<platform::Uri> packageUri;
    if (resolved && !platform::IsBlank(resolved)) packageUri = platform::Uri::TryParseAbsolute(*resolved);
    if (!packageUri || !UpdateSecurity::IsTrustedUri(*packageUri) || !UpdateSecurity::IsSameOrigin(*packageUri, origin)) {
        Raise(WindowTexts::kUntrustedPackageUri);
    }
    if (!UpdateSecurity::IsSha256(descriptor.Sha256)) Raise(WindowTexts::kMissingSha256);

    const std::string version =
        platform::IsBlank(descriptor.Version) ? std::string("latest") : platform::Trim(*descriptor.Version);
    std::string folderName = version;
    for (char& c : folderName) c = ToSafeFileNameChar(c);
    if (!IsUsableFolderName(folderName)) Raise(WindowTexts::kInvalidManifest);

    const std::string fileName = UpdateSecurity::GetInstallerFileName(descriptor.FileName, folderName);
    const std::string versionFolder =
        platform::CombinePath(updater::UpdaterApplication::GetStatusDirectory(statusPath), folderName);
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
    job.StatusPath = statusPath;
    job.BrowserExecutable = versionFolder + "\\HalvernBrowser.exe";
    job.InstallDirectory = versionFolder;
    job.CreatedAtUtc = platform::DateTimeOffset::UtcNow();
    return job;
}

}  // namespace halvern::windows_updater::StubJobFactory
