#pragma once
// The stub's one request to the update API: the current Windows release.

#include "HalvernBrowser.Update/AppStubRelease.h"
#include "Platform/Cancellation.h"

namespace halvern::windows_updater::StubCatalogClient {

inline constexpr uint32_t kRequestTimeoutMs = 45000;
inline constexpr const char* kUserAgent = "HalvernBrowser-Windows-Updater/1.0";

// The compatible x64 Windows descriptor. DataException with a user text for
// 404, a null or incompatible descriptor; HttpRequestException for other
// failed statuses; TimeoutException after 45 s (body included).
update::AppStubReleaseInfo FetchWindowsAsync(const platform::CancellationToken& token = {});

}  // namespace halvern::windows_updater::StubCatalogClient
