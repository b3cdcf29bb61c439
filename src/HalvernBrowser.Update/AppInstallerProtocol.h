#pragma once
// What the engine and the browser's installer agree on: the installer's
// identity markers, its command line and the lines it writes and reads.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Process.h"

namespace halvern::update::AppInstallerProtocol {

// Version-resource markers, compared whole and case-sensitively.
inline constexpr std::string_view kUpdateProtocolComments = "HalvernBrowser installer; update-protocol=1";
inline constexpr std::string_view kDeferredActivationDescription = "HalvernBrowser installer; deferred-activation=1";
// The stable launcher the installer leaves in the install directory.
inline constexpr const char* kLauncherFileName = "HalvernBrowser.Update.Launcher.exe";
inline constexpr int kMinimumPrepareInstallerMajor = 2;
inline constexpr int kMinimumDeferredLauncherMajor = 9;

// Lines of the installer's standard output.
inline constexpr std::string_view kProgressPrefix = "HALVERN_UPDATE_PROGRESS ";
inline constexpr std::string_view kPreparedMarker = "HALVERN_UPDATE_PREPARED";
inline constexpr std::string_view kReadyMarker = "HALVERN_UPDATE_READY";
inline constexpr std::string_view kRestartedMarker = "HALVERN_UPDATE_RESTARTED";
// Lines the engine writes to the installer's standard input (each + CR LF).
inline constexpr std::string_view kActivateCommand = "activate";
inline constexpr std::string_view kCancelCommand = "cancel";

// Installer exit codes.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitCancelled = 2;

// Command-line arguments.
inline constexpr std::string_view kApplyUpdateArgument = "--apply-update";
inline constexpr std::string_view kInstallDirArgument = "--install-dir";
inline constexpr std::string_view kExpectedSha256Argument = "--expected-sha256";
inline constexpr std::string_view kExpectedVersionArgument = "--expected-version";
inline constexpr std::string_view kPrepareOnlyArgument = "--prepare-only";
inline constexpr std::string_view kDeferActivationArgument = "--defer-activation";

inline constexpr size_t kMaxProgressLineUnits = 4096;  // UTF-16 code units, prefix included
inline constexpr size_t kMaxProgressMessageUnits = 512;
inline constexpr int kMaxProgressJsonDepth = 64;

// One installer progress line. Never raises: a malformed line gives false
// with message "" and progress 0.
bool TryParseProgressLine(std::string_view line, std::string& message, double& progress);

// The path ends in ".exe" (any letter case; otherwise the file is not read)
// and its version comments equal the update-protocol marker.
// FileNotFoundException when an ".exe" path names no file.
bool IsUpdateProtocolInstaller(const std::string& installerPath);
// An update-protocol installer whose file description is the deferred-activation marker.
bool SupportsDeferredActivation(const std::string& installerPath);
// A deferred-activation installer of major file version 2 or more, and a
// launcher in the install directory that supports deferred activation.
bool CanDeferActivation(const std::string& installerPath, const std::string& installDirectory);
// The launcher exists directly in the install directory with major file version 9 or more.
bool LauncherSupportsDeferredActivation(const std::string& installDirectory);

// The start description of one installer run: not through the shell, no
// console window, standard input redirected exactly when a mode is asked
// for; standard output and error redirection is left to each caller.
// ArgumentException "Choose a single installation mode." when both modes are
// asked for; the full-path conversion's ArgumentException for an unusable
// install directory.
platform::ProcessStartInfo BuildStartInfo(const std::string& installerPath, const std::string& installDirectory,
                                          const std::string& expectedSha256, const std::string& version,
                                          bool deferActivation, bool prepareOnly);

}  // namespace halvern::update::AppInstallerProtocol
