#pragma once
// Where update files live: the per-user updates root and the versions layout.

#include <optional>
#include <string>

namespace halvern::update::AppUpdatePlatform {

// "<local app data>\HalvernBrowser.Avalonia\Updates" (not created).
std::string GetUpdatesRoot();
// The install directory of an owned version folder, or none.
std::optional<std::string> TryGetInstallDirectory(const std::string& versionFolder);

}  // namespace halvern::update::AppUpdatePlatform
