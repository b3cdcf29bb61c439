#include "HalvernBrowser.Update/FactoryUpdateJson.h"

#include "Platform/Errors.h"
#include "Platform/Json.h"

namespace halvern::update::FactoryUpdateJson {

namespace {

using platform::JsonObjectReader;

// Absent keys give the defaults; every value kind is checked by the reader.
FactoryUpdateRelease ReadRelease(const JsonObjectReader& reader) {
    FactoryUpdateRelease release;
    reader.ReadNullableString("releaseId", release.ReleaseId);
    reader.ReadNullableString("version", release.Version);
    reader.ReadInt64("build", release.Build);
    reader.ReadNullableString("rid", release.Rid);
    reader.ReadNullableString("kind", release.Kind);
    reader.ReadNullableString("fileName", release.FileName);
    reader.ReadInt64("size", release.Size);
    reader.ReadNullableString("sha256", release.Sha256);
    reader.ReadNullableString("downloadPath", release.DownloadPath);
    reader.ReadDateTimeOffset("expiresAt", release.ExpiresAt);
    reader.ReadNullableString("releaseNotes", release.ReleaseNotes);
    return release;
}

std::optional<FactoryCatalogData> DataFromJson(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    const JsonObjectReader reader(value);
    FactoryCatalogData data;
    if (const nlohmann::json* items = reader.Find("items")) data.Items = ReleasesFromJson(*items);
    return data;
}

}  // namespace

std::optional<FactoryUpdateRelease> ReleaseFromJson(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return ReadRelease(JsonObjectReader(value));
}

std::shared_ptr<const FactoryReleaseList> ReleasesFromJson(const nlohmann::json& value) {
    if (value.is_null()) return nullptr;
    if (!value.is_array()) throw JsonException("The JSON value could not be converted to an array of releases.");
    auto list = std::make_shared<FactoryReleaseList>();
    list->reserve(value.size());
    for (const nlohmann::json& item : value) list->push_back(ReleaseFromJson(item));
    return list;
}

std::optional<FactoryUpdateSettings> DeserializeSettings(std::string_view bytes) {
    const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Reject);
    if (document.is_null()) return std::nullopt;
    const JsonObjectReader reader(document);
    FactoryUpdateSettings settings;
    reader.ReadNullableString("server", settings.Server);
    reader.ReadBool("holdAutomaticUpdates", settings.HoldAutomaticUpdates);
    if (const nlohmann::json* selected = reader.Find("selected")) settings.Selected = ReleaseFromJson(*selected);
    return settings;
}

std::optional<FactoryCatalogEnvelope> DeserializeCatalog(std::string_view bytes) {
    const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Reject);
    if (document.is_null()) return std::nullopt;
    const JsonObjectReader reader(document);
    FactoryCatalogEnvelope envelope;
    reader.ReadInt32("code", envelope.Code);
    if (const nlohmann::json* data = reader.Find("data")) envelope.Data = DataFromJson(*data);
    return envelope;
}

}  // namespace halvern::update::FactoryUpdateJson
