#pragma once
// The progress report that the engine writes and the window reads.

#include <cstdint>
#include <optional>
#include <string>

#include "HalvernBrowser.Update/AppUpdateStatusWords.h"
#include "Platform/DateTime.h"

namespace halvern::updater {

struct UpdateStatus {
    std::string State = update::StatusWords::Idle;
    std::optional<std::string> Version = std::string();
    std::optional<std::string> FileName = std::string();
    int64_t BytesDownloaded = 0;
    int64_t TotalBytes = 0;
    double Progress = 0;
    int32_t WorkerProcessId = 0;
    std::optional<std::string> Message = std::string();
    std::optional<std::string> Error = std::string();
    platform::DateTimeOffset UpdatedAtUtc;
};

}  // namespace halvern::updater
