#pragma once
// Keeps only the current installer among the downloaded installers of the
// status directory once a download is ready.

#include <string_view>

#include "HalvernBrowser.Updater/UpdateJob.h"

namespace halvern::updater::InstallerRetention {

// A streamed download writes "<installer>.partial" until it is proven.
inline constexpr std::string_view kPartialSuffix = ".partial";

// With KeepOnlyCurrentInstaller set, deletes the installers and unfinished
// streamed downloads of the other installer folders of the status directory
// and removes the folders this empties. Best effort: file-system, argument
// and not-supported errors only leave things in place. Never touches the
// worker folders, the job's worker executables, its browser executable or
// anything inside its install directory.
void PruneOtherInstallers(const UpdateJob& job);

// The name ends with ".exe" or ".msi" (ASCII case ignored).
bool IsInstallerFile(std::string_view name) noexcept;
// An installer file, or an installer file name followed by ".partial".
bool IsInstallerArtifact(std::string_view name) noexcept;

}  // namespace halvern::updater::InstallerRetention
