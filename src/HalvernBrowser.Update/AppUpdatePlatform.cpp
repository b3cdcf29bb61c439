#include "HalvernBrowser.Update/AppUpdatePlatform.h"

#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::update::AppUpdatePlatform {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return platform::EqualsIgnoreCaseOrdinal(a, b); }

// From the last '.' after the last separator, the '.' included; empty when
// there is none or nothing follows it.
std::string_view ExtensionOf(std::string_view fileName) {
    const size_t separator = fileName.find_last_of("\\/");
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) return {};
    if (dot + 1 == fileName.size()) return {};
    return fileName.substr(dot);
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

std::string GetUpdateFolder(const std::string& installDirectory) {
    return platform::CombinePath(installDirectory, kUpdateFolderName);
}

std::string GetInstallMarkerPath(const std::string& installDirectory) {
    return platform::CombinePath(GetUpdateFolder(installDirectory), "install.json");
}

std::optional<std::string> TryGetInstallDirectory(const std::string& versionFolder) {
    const std::string full = platform::TrimTrailingSeparators(platform::GetFullPath(versionFolder));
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
    return platform::TrimTrailingSeparators(platform::GetFullPath(*installDirectory));
}

OptionalText ArchName(ProcessorArchitecture architecture) noexcept {
    switch (architecture) {
        case ProcessorArchitecture::X86: return "x86";
        case ProcessorArchitecture::X64: return "x64";
        case ProcessorArchitecture::Arm64: return "arm64";
        default: return std::nullopt;
    }
}

bool IsCompatiblePackage(const OptionalText& packageType, const OptionalText& platform, const OptionalText& arch,
                         const OptionalText& fileName, std::string_view targetPlatform, std::string_view targetArch) {
    using platform::IsBlank;
    if (!IsBlank(packageType) && !EqualsIgnoreCase(*packageType, "full")) return false;
    if (!IsBlank(platform) && !EqualsIgnoreCase(*platform, targetPlatform)) return false;
    if (!IsBlank(arch) && !EqualsIgnoreCase(*arch, "universal") && !EqualsIgnoreCase(*arch, targetArch)) return false;
    if (IsBlank(fileName)) return targetPlatform == "windows";
    const std::string_view extension = ExtensionOf(*fileName);
    if (targetPlatform == "windows") return EqualsIgnoreCase(extension, ".exe") || EqualsIgnoreCase(extension, ".msi");
    if (targetPlatform == "macos") return EqualsIgnoreCase(extension, ".dmg");
    return false;
}

}  // namespace halvern::update::AppUpdatePlatform
