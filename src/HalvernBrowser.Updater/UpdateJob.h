#pragma once
// The update job: what the engine is asked to do, read from the job file.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DateTime.h"

namespace halvern::updater {

// A text property that a job file may set to JSON null.
using NullableText = std::optional<std::string>;

struct UpdateJob {
    bool PrepareOnly = false;
    bool BootstrapInstallation = false;
    NullableText FactoryReleaseId;  // set: a factory job
    int64_t TargetBuild = 0;
    NullableText FactoryWorkerPath;
    NullableText PreparedWorkerPath;
    int32_t SchemaVersion = 1;
    NullableText Version = std::string();
    NullableText StableUrl = std::string();
    NullableText ApiOrigin = std::string();
    NullableText FileName = std::string();
    int64_t ExpectedSize = 0;
    NullableText Sha256 = std::string();
    bool KeepOnlyCurrentInstaller = false;
    NullableText InstallerPath = std::string();
    NullableText StatusPath = std::string();
    NullableText BrowserExecutable = std::string();
    NullableText InstallDirectory = std::string();
    platform::DateTimeOffset CreatedAtUtc;

    bool IsFactoryJob() const noexcept { return FactoryReleaseId.has_value(); }
};

// The text of a nullable property, empty for null.
inline const std::string& TextOf(const NullableText& value) {
    static const std::string empty;
    return value ? *value : empty;
}

}  // namespace halvern::updater
