#pragma once
// The JSON mapping of the factory records (reading; nothing writes them).

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HalvernBrowser.Update/FactoryUpdateRelease.h"

namespace halvern::update::FactoryUpdateJson {

// The bytes as UTF-8; a byte-order mark is a JSON error. None for null.
std::optional<FactoryUpdateSettings> DeserializeSettings(std::string_view bytes);
// A release object, or none for JSON null; JsonException for anything else.
std::optional<FactoryUpdateRelease> ReleaseFromJson(const nlohmann::json& value);
// An array of release objects (null items stay none), or none for JSON null.
std::shared_ptr<const FactoryReleaseList> ReleasesFromJson(const nlohmann::json& value);
// The catalog answer, with the same byte rules as the settings. None for null.
std::optional<FactoryCatalogEnvelope> DeserializeCatalog(std::string_view bytes);

}  // namespace halvern::update::FactoryUpdateJson
