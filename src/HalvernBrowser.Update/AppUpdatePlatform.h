#pragma once
// Where update files live: the per-user updates root and the versions layout.

#include <optional>
#include <string>

namespace halvern::update::AppUpdatePlatform {

// Beside every status file: while it exists the engine's operation is asked to cancel.
inline constexpr const char* kCancelFlagFileName = "cancel.flag";
// The folder the installer keeps in an install directory, and its versions store.
inline constexpr const char* kUpdateFolderName = ".halvern-update";
inline constexpr const char* kVersionsFolderName = "versions";

// "<local app data>\HalvernBrowser.Avalonia\Updates" (not created).
std::string GetUpdatesRoot();
// The stub session's files in the updates root.
std::string GetCurrentStatusPath();
std::string GetCurrentJobPath();
std::string GetCancelFlagPath();
// "<install directory>\.halvern-update" and the installer's "install.json" in it.
std::string GetUpdateFolder(const std::string& installDirectory);
std::string GetInstallMarkerPath(const std::string& installDirectory);
// The install directory of an owned version folder, or none.
std::optional<std::string> TryGetInstallDirectory(const std::string& versionFolder);

}  // namespace halvern::update::AppUpdatePlatform
