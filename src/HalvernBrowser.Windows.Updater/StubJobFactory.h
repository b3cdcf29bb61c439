#pragma once
// Turns the stub's release descriptor into a "download" job that reports to a
// given status file and keeps each version's installer in a folder beside it.

#include <string>

#include "HalvernBrowser.Update/AppStubRelease.h"
#include "HalvernBrowser.Updater/UpdateJob.h"

namespace halvern::windows_updater::StubJobFactory {

// The job for the descriptor; creates the version folder. DataException with
// a user text for an untrusted or foreign package address, a digest that is
// not 64 hexadecimal digits, a version that makes no folder name of its own
// (dots or blanks at its end, a device name) or a name that is no installer name.
updater::UpdateJob Create(const update::AppStubReleaseInfo& descriptor, const std::string& statusPath);
// '_' for characters a file name may not hold, else the character.
char ToSafeFileNameChar(char c) noexcept;

}  // namespace halvern::windows_updater::StubJobFactory
