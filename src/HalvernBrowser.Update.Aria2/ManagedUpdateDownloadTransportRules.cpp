#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransportRules.h"

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"

namespace halvern::aria2 {

void RejectReparsePoint(const std::string& path) {
    const std::optional<uint32_t> attributes = platform::TryGetAttributes(platform::GetFullPath(path));
    if (!attributes || (*attributes & platform::kDirectoryAttribute) != 0) return;
    if (platform::IsReparsePoint(*attributes)) throw IOException("Reparse download file rejected.");
}

void ValidateUri(const platform::Uri& uri, std::string_view digest, const OriginPolicy& originPolicy) {
    if (originPolicy) {
        if (!originPolicy(uri, digest)) {
            throw DownloadStateException("Download URI is outside the selected release origin.");
        }
        return;
    }
    const std::string expectedPath = "/packages/sha256/" + std::string(digest);
    const bool matches = uri.IsAbsolute() && uri.Scheme() == "https" && uri.UserInfo().empty() &&
                         uri.Fragment().empty() && uri.Path() == expectedPath;
    if (!matches) throw DownloadStateException("Managed download URI must match the HTTPS package digest.");
}

}  // namespace halvern::aria2
