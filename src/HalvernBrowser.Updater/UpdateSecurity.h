#pragma once
// Rules that decide which digests, addresses and file names are trusted.

#include <optional>
#include <string>

#include "Platform/Uri.h"

namespace halvern::updater::UpdateSecurity {

bool IsSha256(const std::optional<std::string>& text);
// Fixed-time comparison of the 32 bytes two digest texts denote.
bool DigestsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool IsTrustedUri(const platform::Uri& uri);
bool IsSameOrigin(const platform::Uri& uri, const std::optional<std::string>& origin);
// EngineTexts::kNotAnInstallerName when no installer name results.
std::string GetInstallerFileName(const std::optional<std::string>& fileName, const std::optional<std::string>& version);

}  // namespace halvern::updater::UpdateSecurity
