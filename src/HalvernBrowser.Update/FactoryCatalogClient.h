#pragma once
// The factory server's release catalog for this machine's runtime.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HalvernBrowser.Update/FactoryUpdateRelease.h"
#include "Platform/Cancellation.h"
#include "Platform/Http.h"

namespace halvern::update::FactoryUpdateCatalog {

// One budget for the whole exchange, headers and body together.
inline constexpr uint32_t kCatalogTimeoutMs = 30000;
inline constexpr size_t kMaxCatalogBytes = size_t{8} * 1024 * 1024;

// Fetches and validates the catalog with a client of its own (no redirects,
// no cookies, kCatalogTimeoutMs). Releases come highest build first, equal
// builds in catalog order. Every failure is raised, never an empty answer.
std::vector<FactoryUpdateRelease> FetchAsync(const OptionalText& server, const platform::CancellationToken& token = {});
// The same through the given client, whose time-out bounds the whole exchange.
std::vector<FactoryUpdateRelease> FetchAsync(const OptionalText& server, platform::HttpClient& client,
                                             const platform::CancellationToken& token = {});

}  // namespace halvern::update::FactoryUpdateCatalog
