// Retention of downloaded installers: one folder per version directly inside
// the status directory; the current one stays, the others go.

#include "HalvernBrowser.Updater/InstallerRetention.h"

#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::updater::InstallerRetention {

namespace {

constexpr const char* kWorkerFolders[] = {"runner", "factory-runner", "prepared-runner"};

bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() &&
           platform::EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

bool IsWorkerFolder(const std::string& name) {
    for (const char* worker : kWorkerFolders) {
        if (platform::EqualsIgnoreCaseOrdinal(name, worker)) return true;
    }
    return false;
}

// What the job itself runs: its worker executables, the browser and the
// programs of its install directory. These can lie one folder below the
// status directory and must never be taken for an old installer.
struct ProtectedPaths {
    std::vector<std::string> files;
    std::string installDirectory;

    explicit ProtectedPaths(const UpdateJob& job) {
        for (const OptionalText* path : {&job.PreparedWorkerPath, &job.FactoryWorkerPath}) {
            if (path->has_value() && !(*path)->empty()) files.push_back(platform::GetFullPath(**path));
        }
        files.push_back(platform::GetFullPath(TextOf(job.BrowserExecutable)));
        installDirectory = platform::GetFullPath(TextOf(job.InstallDirectory));
    }

    bool Covers(const std::string& fullPath) const {
        for (const std::string& file : files) {
            if (platform::EqualsIgnoreCaseOrdinal(file, fullPath)) return true;
        }
        return UpdaterApplication::IsPathInside(fullPath, installDirectory);
    }
};

void PruneFolder(const platform::DirectoryEntry& folder, const std::string& installer,
                 const std::string& installerFolder, const ProtectedPaths& protectedPaths) {
    if (IsWorkerFolder(folder.name)) return;
    if (platform::IsReparsePoint(platform::GetAttributes(folder.fullPath))) return;

    bool lostFile = false;
    for (const platform::DirectoryEntry& entry : platform::ListDirectory(folder.fullPath)) {
        if (entry.IsDirectory()) continue;
        if (platform::EqualsIgnoreCaseOrdinal(entry.fullPath, installer)) continue;
        if (!IsInstallerArtifact(entry.name)) continue;
        if (protectedPaths.Covers(platform::GetFullPath(entry.fullPath))) continue;
        try {
            if (platform::IsReparsePoint(platform::GetAttributes(entry.fullPath))) continue;
            platform::DeleteFileIfExists(entry.fullPath);
            lostFile = true;
        } catch (const IOException&) {
            // Held open or gone meanwhile: this one file stays.
        } catch (const UnauthorizedAccessException&) {
        }
    }

    if (lostFile && !platform::EqualsIgnoreCaseOrdinal(platform::GetFullPath(folder.fullPath), installerFolder)) {
        try {
            // Not recursive: a folder that still holds anything stays.
            platform::DeleteDirectory(folder.fullPath, false);
        } catch (const IOException&) {
        } catch (const UnauthorizedAccessException&) {
        }
    }
}

void Prune(const UpdateJob& job) {
    const std::string statusDirectory =
        platform::TrimTrailingSeparators(platform::GetFullPath(UpdaterApplication::GetStatusDirectory(job)));
    const std::string installer = platform::GetFullPath(TextOf(job.InstallerPath));
    const std::optional<std::string> installerFolderText = platform::GetDirectoryName(installer);
    if (!installerFolderText) return;
    const std::string installerFolder = platform::GetFullPath(*installerFolderText);

    const std::optional<std::string> parentOfFolder = platform::GetDirectoryName(installerFolder);
    if (!parentOfFolder ||
        !platform::EqualsIgnoreCaseOrdinal(platform::TrimTrailingSeparators(platform::GetFullPath(*parentOfFolder)),
                                           statusDirectory)) {
        return;
    }
    if (!IsInstallerFile(installer)) return;
    if (!platform::FileExists(installer)) return;
    for (const std::string* path : {&statusDirectory, &installer, &installerFolder}) {
        if (platform::IsReparsePoint(platform::GetAttributes(*path))) return;
    }

    const ProtectedPaths protectedPaths(job);
    for (const platform::DirectoryEntry& entry : platform::ListDirectory(statusDirectory)) {
        if (!entry.IsDirectory()) continue;
        try {
            PruneFolder(entry, installer, installerFolder, protectedPaths);
        } catch (const IOException&) {
            // Costs this folder only.
        } catch (const UnauthorizedAccessException&) {
        }
    }
}

}  // namespace

bool IsInstallerFile(std::string_view name) noexcept {
    return EndsWithIgnoreAsciiCase(name, ".exe") || EndsWithIgnoreAsciiCase(name, ".msi");
}

bool IsInstallerArtifact(std::string_view name) noexcept {
    if (IsInstallerFile(name)) return true;
    return EndsWithIgnoreAsciiCase(name, kPartialSuffix) &&
           IsInstallerFile(name.substr(0, name.size() - kPartialSuffix.size()));
}

void PruneOtherInstallers(const UpdateJob& job) {
    if (!job.KeepOnlyCurrentInstaller) return;
    try {
        Prune(job);
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {
    } catch (const ArgumentException&) {
    } catch (const NotSupportedException&) {
    }
}

}  // namespace halvern::updater::InstallerRetention
