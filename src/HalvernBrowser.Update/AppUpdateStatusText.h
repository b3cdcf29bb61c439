#pragma once
// The description of an update state and whether it counts as work in
// progress. State words are compared exactly.

#include <optional>
#include <string>

namespace halvern::update::AppUpdateStatusText {

// The override text when not blank, else the detail when not blank, else the
// text of the state.
std::string Describe(const std::optional<std::string>& state, const std::optional<std::string>& detail,
                     const std::optional<std::string>& overrideText);
// "queued", "connecting", "downloading", "verifying", "preparing", "checking".
bool IsInProgress(const std::optional<std::string>& state);

}  // namespace halvern::update::AppUpdateStatusText
