#pragma once
// The checkpoint file beside every partial file: how many bytes are durably
// written, where they came from, which strong validator they carry, how large
// the package is and whether it is complete. Anything doubtful reads as no
// checkpoint; saves replace the file in one move.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransportRules.h"
#include "Platform/Uri.h"

namespace halvern::aria2 {

struct Checkpoint {
    int32_t Schema = 0;
    std::optional<std::string> Backend;
    std::optional<platform::Uri> Uri;
    int64_t Size = 0;
    // Bytes at the start of the partial file that are written and flushed.
    int64_t Confirmed = 0;
    // The strong entity tag as sent, quotes included.
    std::optional<std::string> Validator;
    bool Complete = false;
};

inline constexpr int32_t kCheckpointSchema = 1;
inline constexpr const char* kManagedBackend = "managed-http";
// Larger files are not read at all.
inline constexpr int64_t kMaxCheckpointFileBytes = 16384;
inline constexpr size_t kMaxValidatorCharacters = 512;

namespace ManagedDownloadJson {

// One line of compact JSON with the seven keys in their fixed order.
std::string Serialize(const Checkpoint& checkpoint);
// Keys matched ignoring case, unknown keys ignored, missing keys empty; none
// for the JSON literal null. JsonException for text that is not JSON, a value
// of the wrong kind or a "uri" that is not a URI reference.
std::optional<Checkpoint> Deserialize(std::string_view bytes);

}  // namespace ManagedDownloadJson

// The reader: the record, or none for a missing, oversized, malformed,
// foreign, inconsistent, weakly or badly validated, or policy-refused file.
// IOException "Reparse download file rejected." for a reparsed file; errors of
// access rights, sharing and the disk reach the caller.
std::optional<Checkpoint> LoadCheckpoint(const std::string& path, const OriginPolicy& originPolicy);

// The writer: a new temp file beside the checkpoint file, written through and
// flushed, then moved over it. Raises every failure; the old file stays until
// the move and no temp file remains.
void SaveCheckpointAsync(const agent::UpdateRuntimePaths& paths, std::string_view digest,
                         const Checkpoint& checkpoint);

}  // namespace halvern::aria2
