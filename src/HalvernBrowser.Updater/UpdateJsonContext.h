#pragma once
// The one JSON mapping of the job and status files.

#include <optional>
#include <string>
#include <string_view>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"

namespace halvern::updater::UpdateJsonContext {

// Indented text, CR LF, every property in order (see platform::JsonObjectWriter).
std::string SerializeJob(const UpdateJob& job);
std::string SerializeStatus(const UpdateStatus& status);
// Reads the whole file's bytes (a leading byte-order mark names the encoding).
// None for the JSON literal null; JsonException for anything malformed.
std::optional<UpdateJob> DeserializeJob(std::string_view bytes);
std::optional<UpdateStatus> DeserializeStatus(std::string_view bytes);

}  // namespace halvern::updater::UpdateJsonContext
