#pragma once
// The JSON mapping of the factory records (reading; nothing writes them).

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "HalvernBrowser.Update/FactoryUpdateRelease.h"

namespace halvern::update::FactoryUpdateJson {

// The bytes as UTF-8; a byte-order mark is a JSON error. None for null.
std::optional<FactoryUpdateSettings> DeserializeSettings(std::string_view bytes);
std::optional<FactoryUpdateRelease> ReleaseFromJson(const nlohmann::json& value);

}  // namespace halvern::update::FactoryUpdateJson
