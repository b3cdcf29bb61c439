#pragma once
// The stub mode's worker body, run by UpdateSession::RunStubAsync.

namespace halvern::windows_updater {

class UpdateSession;

// Fetches the release descriptor, writes the job and runs the engine's
// "download" on it in this process; every failure ends as a "failed" status
// (or the session's fatal text when even that cannot be written).
void RunStubFlow(UpdateSession& session);

}  // namespace halvern::windows_updater
