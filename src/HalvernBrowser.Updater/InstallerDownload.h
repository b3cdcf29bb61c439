#pragma once
// Local reuse of an installer that already lies in the installer's folder.

#include <string>

#include "HalvernBrowser.Updater/UpdateJob.h"

namespace halvern::updater::UpdaterApplication {

// True when a file of the installer's folder (the installer path itself
// first, then the first 16 entries listed) proves to be the package; it is
// then at the installer path and "ready" is written.
bool TryReuseExistingInstallerAsync(const UpdateJob& job);

// True when the candidate has the job's size (when given) and SHA-256; with
// moveIntoPlace it is moved to the installer path. Writes "ready" on success.
// Data, I/O and access-denied errors answer false.
bool TryReuseCandidateAsync(const UpdateJob& job, const std::string& candidatePath, bool moveIntoPlace);

}  // namespace halvern::updater::UpdaterApplication
