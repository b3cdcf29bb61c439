#pragma once
// The update job: what the engine is asked to do, read from the job file.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DateTime.h"
#include "Platform/Text.h"

namespace halvern::updater {

struct UpdateJob {
    bool PrepareOnly = false;
    bool BootstrapInstallation = false;
    OptionalText FactoryReleaseId;  // set: a factory job
    int64_t TargetBuild = 0;
    OptionalText FactoryWorkerPath;
    OptionalText PreparedWorkerPath;
    int32_t SchemaVersion = 1;
    OptionalText Version = std::string();
    OptionalText StableUrl = std::string();
    OptionalText ApiOrigin = std::string();
    OptionalText FileName = std::string();
    int64_t ExpectedSize = 0;
    OptionalText Sha256 = std::string();
    bool KeepOnlyCurrentInstaller = false;
    OptionalText InstallerPath = std::string();
    OptionalText StatusPath = std::string();
    OptionalText BrowserExecutable = std::string();
    OptionalText InstallDirectory = std::string();
    platform::DateTimeOffset CreatedAtUtc;

    bool IsFactoryJob() const noexcept { return FactoryReleaseId.has_value(); }
};

// The text of a nullable property, empty for null.
inline const std::string& TextOf(const OptionalText& value) {
    static const std::string empty;
    return value ? *value : empty;
}

}  // namespace halvern::updater
