#pragma once
// The factory channel's records, with value equality over all their values.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DateTime.h"

namespace halvern::update {

using OptionalText = std::optional<std::string>;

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

// Hash agreeing with the equality above.
size_t HashOf(const FactoryUpdateRelease& release) noexcept;

}  // namespace halvern::update
