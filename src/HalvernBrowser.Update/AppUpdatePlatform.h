#pragma once
// Where update files live (the per-user updates root and the versions layout)
// and which packages this platform installs.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Text.h"

namespace halvern::update {

enum class ProcessorArchitecture { X86, X64, Arm, Arm64 };

}  // namespace halvern::update

namespace halvern::update::AppUpdatePlatform {

// Beside every status file: while it exists the engine's operation is asked to
// cancel. The stub's status file, and so its flag, lie in the updates root.
inline constexpr const char* kCancelFlagFileName = "cancel.flag";
// The folder the installer keeps in an install directory, and its versions store.
inline constexpr const char* kUpdateFolderName = ".halvern-update";
inline constexpr const char* kVersionsFolderName = "versions";

// "<local app data>\HalvernBrowser.Avalonia\Updates" (not created).
std::string GetUpdatesRoot();
// The stub session's files in the updates root.
std::string GetCurrentStatusPath();
std::string GetCurrentJobPath();
// "<install directory>\.halvern-update" and the installer's "install.json" in it.
std::string GetUpdateFolder(const std::string& installDirectory);
std::string GetInstallMarkerPath(const std::string& installDirectory);
// The install directory of an owned version folder, or none.
std::optional<std::string> TryGetInstallDirectory(const std::string& versionFolder);

// "x86", "x64", "arm64", or none for any other architecture.
OptionalText ArchName(ProcessorArchitecture architecture) noexcept;
// Whether a described package installs on the target. The descriptor's words
// are compared ignoring case, the target words exactly.
bool IsCompatiblePackage(const OptionalText& packageType, const OptionalText& platform, const OptionalText& arch,
                         const OptionalText& fileName, std::string_view targetPlatform, std::string_view targetArch);

}  // namespace halvern::update::AppUpdatePlatform
