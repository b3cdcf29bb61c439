#include "HalvernBrowser.Update/AppUpdatePlatform.h"

#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::update::AppUpdatePlatform {

namespace {

std::string TrimEndingSeparator(std::string path) {
    // A root keeps its separator: "C:\" stays a root, not "C:".
    if (path.size() > 1 && platform::IsDirectorySeparator(path.back()) && path != platform::GetPathRoot(path)) {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string GetUpdatesRoot() {
    const std::string localData = platform::GetLocalApplicationDataFolder();
    // Without the per-user folder the root stays relative to wherever it is used.
    const std::string product =
        localData.empty() ? std::string("HalvernBrowser.Avalonia") : platform::CombinePath(localData, "HalvernBrowser.Avalonia");
    return platform::CombinePath(product, "Updates");
}

std::string GetCurrentStatusPath() { return platform::CombinePath(GetUpdatesRoot(), "current-status.json"); }

std::string GetCurrentJobPath() { return platform::CombinePath(GetUpdatesRoot(), "current-job.json"); }

std::string GetCancelFlagPath() { return platform::CombinePath(GetUpdatesRoot(), kCancelFlagFileName); }

std::string GetUpdateFolder(const std::string& installDirectory) {
    return platform::CombinePath(installDirectory, kUpdateFolderName);
}

std::string GetInstallMarkerPath(const std::string& installDirectory) {
    return platform::CombinePath(GetUpdateFolder(installDirectory), "install.json");
}

std::optional<std::string> TryGetInstallDirectory(const std::string& versionFolder) {
    const std::string full = TrimEndingSeparator(platform::GetFullPath(versionFolder));
    const std::optional<std::string> versions = platform::GetDirectoryName(full);
    if (!versions || !platform::EqualsIgnoreCaseOrdinal(platform::GetFileName(*versions), kVersionsFolderName)) {
        return std::nullopt;
    }
    const std::optional<std::string> updateFolder = platform::GetDirectoryName(*versions);
    if (!updateFolder || !platform::EqualsIgnoreCaseOrdinal(platform::GetFileName(*updateFolder), kUpdateFolderName)) {
        return std::nullopt;
    }
    const std::optional<std::string> installDirectory = platform::GetDirectoryName(*updateFolder);
    if (!installDirectory) return std::nullopt;
    if (!platform::FileExists(full + ".owned.json")) return std::nullopt;
    return TrimEndingSeparator(platform::GetFullPath(*installDirectory));
}

}  // namespace halvern::update::AppUpdatePlatform
