#include "HalvernBrowser.Update/AppInstallerProtocol.h"

#include <cmath>

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/VersionInfo.h"

namespace halvern::update::AppInstallerProtocol {
namespace {

// Deepest nesting of arrays and objects, strings skipped.
int MaxNesting(std::string_view json) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

bool HasExeExtension(const std::string& path) {
    const std::string name = platform::GetFileName(path);
    const auto dot = name.rfind('.');
    return dot != std::string::npos && platform::EqualsIgnoreAsciiCase(std::string_view(name).substr(dot), ".exe");
}

bool TryParse(std::string_view line, std::string& message, double& progress) {
    if (platform::ToWide(line).size() > kMaxProgressLineUnits) return false;
    if (line.substr(0, kProgressPrefix.size()) != kProgressPrefix) return false;
    const std::string_view rest = line.substr(kProgressPrefix.size());
    // Deeper text is refused whether or not it parses.
    if (MaxNesting(rest) > kMaxProgressJsonDepth) return false;

    nlohmann::json document;
    try {
        document = platform::ParseJson(rest, platform::ByteOrderMarkRule::Reject);
    } catch (const JsonException&) {
        return false;
    }
    if (!document.is_object()) return false;

    // Exact member names; the parser keeps a repeated name's last value.
    const auto messageMember = document.find("message");
    if (messageMember == document.end() || !messageMember->is_string()) return false;
    const auto progressMember = document.find("progress");
    if (progressMember == document.end() || !progressMember->is_number()) return false;
    const double value = progressMember->get<double>();
    if (!std::isfinite(value) || value < 0 || value > 100) return false;

    const std::string& text = messageMember->get_ref<const std::string&>();
    const std::wstring wide = platform::ToWide(text);
    if (wide.empty() || wide.size() > kMaxProgressMessageUnits) return false;
    if (platform::Trim(text).empty()) return false;  // Unicode white space only

    message = text;
    progress = value;
    return true;
}

}  // namespace

bool TryParseProgressLine(std::string_view line, std::string& message, double& progress) {
    message.clear();
    progress = 0;
    try {
        if (TryParse(line, message, progress)) return true;
    } catch (...) {
        // Text that is not valid UTF-8, or anything else the line provokes, is a malformed line.
    }
    message.clear();
    progress = 0;
    return false;
}

bool IsUpdateProtocolInstaller(const std::string& installerPath) {
    if (!HasExeExtension(installerPath)) return false;
    return platform::ReadFileVersionInfo(installerPath).Comments == kUpdateProtocolComments;
}

bool SupportsDeferredActivation(const std::string& installerPath) {
    if (!IsUpdateProtocolInstaller(installerPath)) return false;
    return platform::ReadFileVersionInfo(installerPath).FileDescription == kDeferredActivationDescription;
}

bool CanDeferActivation(const std::string& installerPath, const std::string& installDirectory) {
    if (!SupportsDeferredActivation(installerPath)) return false;
    if (platform::ReadFileVersionInfo(installerPath).FileMajorPart < kMinimumPrepareInstallerMajor) return false;
    return LauncherSupportsDeferredActivation(installDirectory);
}

bool LauncherSupportsDeferredActivation(const std::string& installDirectory) {
    const std::string launcher = platform::CombinePath(installDirectory, kLauncherFileName);
    if (!platform::FileExists(launcher)) return false;
    return platform::ReadFileVersionInfo(launcher).FileMajorPart >= kMinimumDeferredLauncherMajor;
}

platform::ProcessStartInfo BuildStartInfo(const std::string& installerPath, const std::string& installDirectory,
                                          const std::string& expectedSha256, const std::string& version,
                                          bool deferActivation, bool prepareOnly) {
    platform::ProcessStartInfo info;
    info.FileName = installerPath;
    info.WorkingDirectory = platform::GetDirectoryName(installerPath).value_or(std::string());
    info.CreateNoWindow = true;
    info.Arguments = {std::string(kApplyUpdateArgument),
                      std::string(kInstallDirArgument),
                      platform::GetFullPath(installDirectory),
                      std::string(kExpectedSha256Argument),
                      expectedSha256,
                      std::string(kExpectedVersionArgument),
                      version};
    if (deferActivation && prepareOnly) throw ArgumentException("Choose a single installation mode.");
    if (prepareOnly) info.Arguments.emplace_back(kPrepareOnlyArgument);
    else if (deferActivation) info.Arguments.emplace_back(kDeferActivationArgument);
    info.RedirectStandardInput = deferActivation || prepareOnly;
    return info;
}

}  // namespace halvern::update::AppInstallerProtocol
