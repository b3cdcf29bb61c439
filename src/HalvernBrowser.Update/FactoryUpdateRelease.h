#pragma once
// The factory channel's records, with value equality over all their values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DateTime.h"
#include "Platform/Text.h"

namespace halvern::update {

struct FactoryUpdateRelease {
    OptionalText ReleaseId;
    OptionalText Version;
    int64_t Build = 0;
    OptionalText Rid;
    OptionalText Kind;
    OptionalText FileName;
    int64_t Size = 0;
    OptionalText Sha256;
    OptionalText DownloadPath;
    platform::DateTimeOffset ExpiresAt;  // compared as instants
    OptionalText ReleaseNotes;

    friend bool operator==(const FactoryUpdateRelease&, const FactoryUpdateRelease&) = default;
};

struct FactoryUpdateSettings {
    OptionalText Server;
    bool HoldAutomaticUpdates = false;
    std::optional<FactoryUpdateRelease> Selected;

    friend bool operator==(const FactoryUpdateSettings&, const FactoryUpdateSettings&) = default;
};

// The catalog answer's records. Two data records are equal only when they
// hold the very same array (or both none); items are not compared.
using FactoryReleaseList = std::vector<std::optional<FactoryUpdateRelease>>;

struct FactoryCatalogData {
    std::shared_ptr<const FactoryReleaseList> Items;

    friend bool operator==(const FactoryCatalogData&, const FactoryCatalogData&) = default;
};

struct FactoryCatalogEnvelope {
    int32_t Code = 0;
    std::optional<FactoryCatalogData> Data;

    friend bool operator==(const FactoryCatalogEnvelope&, const FactoryCatalogEnvelope&) = default;
};

// Hash agreeing with the equality above.
size_t HashOf(const FactoryUpdateRelease& release) noexcept;

}  // namespace halvern::update
