#pragma once
// Rules of the factory channel: settings file, server, release, download address.

#include <optional>
#include <string>

#include "HalvernBrowser.Update/FactoryUpdateRelease.h"
#include "Platform/Uri.h"

namespace halvern::update::FactoryUpdateCatalog {

std::string CurrentRid();  // "win-x64"
// Server "" (empty text), no hold, no selected release.
FactoryUpdateSettings DefaultSettings();
// Reads "factory-update.json" of the directory; defaults when missing or null.
FactoryUpdateSettings LoadSettings(const std::string& directory);
bool IsAutomaticUpdateHeld(const std::string& directory);
// DataException "factory_invalid_server" for an unacceptable server root.
platform::Uri ParseServer(const OptionalText& server);
bool IsLoopbackOrPrivate(const platform::Uri& uri);
// DataException "factory_invalid_download" (or the server's error).
platform::Uri ResolveDownloadUri(const OptionalText& server, const FactoryUpdateRelease& release);
// DataException "factory_invalid_release" (or the address's errors).
platform::Uri ValidateRelease(const OptionalText& server, const std::optional<FactoryUpdateRelease>& release);
bool IsSha256Hex(const OptionalText& text);

}  // namespace halvern::update::FactoryUpdateCatalog
