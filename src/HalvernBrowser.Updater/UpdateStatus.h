#pragma once
// The progress report that the engine writes and the window reads.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DateTime.h"

namespace halvern::updater {

struct UpdateStatus {
    std::string State = "idle";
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

// The status words (compared exactly by every reader).
namespace StatusWords {
inline constexpr const char* Idle = "idle";
inline constexpr const char* Queued = "queued";
inline constexpr const char* Connecting = "connecting";
inline constexpr const char* Downloading = "downloading";
inline constexpr const char* Verifying = "verifying";
inline constexpr const char* Ready = "ready";
inline constexpr const char* Preparing = "preparing";
inline constexpr const char* Installing = "installing";
inline constexpr const char* WaitingExit = "waiting-exit";
inline constexpr const char* Staged = "staged";
inline constexpr const char* Succeeded = "succeeded";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Cancelled = "cancelled";
inline constexpr const char* Checking = "checking";
}  // namespace StatusWords

}  // namespace halvern::updater
