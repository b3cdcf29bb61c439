#pragma once
// The status words of the status file: written by the engine, compared
// exactly by every reader.

namespace halvern::update::StatusWords {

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

}  // namespace halvern::update::StatusWords
