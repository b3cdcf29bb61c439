#include "HalvernBrowser.Update.Agent/DownloadJobV1.h"

#include "Platform/Errors.h"

namespace halvern::agent::DownloadJobV1 {

bool IsLowercaseDigest(std::string_view digest) noexcept {
    if (digest.size() != 64) return false;
    for (const char c : digest) {
        const bool digit = c >= '0' && c <= '9';
        const bool lowerHex = c >= 'a' && c <= 'f';
        if (!digit && !lowerHex) return false;
    }
    return true;
}

void RequireDigest(std::string_view digest) {
    if (!IsLowercaseDigest(digest)) throw DownloadStateException("Download digest is not lowercase SHA-256.");
}

}  // namespace halvern::agent::DownloadJobV1
