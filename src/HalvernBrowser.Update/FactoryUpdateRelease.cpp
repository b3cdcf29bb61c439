#include "HalvernBrowser.Update/FactoryUpdateRelease.h"

#include <functional>

namespace halvern::update {

namespace {

void Mix(size_t& seed, size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

size_t HashText(const OptionalText& text) noexcept {
    // A missing text hashes apart from the empty text, as they compare apart.
    return text ? std::hash<std::string>{}(*text) : 0x5bd1e995ULL;
}

}  // namespace

size_t HashOf(const FactoryUpdateRelease& release) noexcept {
    size_t seed = 0;
    Mix(seed, HashText(release.ReleaseId));
    Mix(seed, HashText(release.Version));
    Mix(seed, std::hash<int64_t>{}(release.Build));
    Mix(seed, HashText(release.Rid));
    Mix(seed, HashText(release.Kind));
    Mix(seed, HashText(release.FileName));
    Mix(seed, std::hash<int64_t>{}(release.Size));
    Mix(seed, HashText(release.Sha256));
    Mix(seed, HashText(release.DownloadPath));
    // The instant, not the offset: equal moments at different offsets are equal.
    Mix(seed, std::hash<int64_t>{}(release.ExpiresAt.UtcTicks()));
    Mix(seed, HashText(release.ReleaseNotes));
    return seed;
}

}  // namespace halvern::update
