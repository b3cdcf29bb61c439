#include "HalvernBrowser.Windows.Updater/StubCatalogClient.h"

#include <string>

#include "HalvernBrowser.Update/AppApi.h"
#include "HalvernBrowser.Update/AppUpdatePlatform.h"
#include "HalvernBrowser.Windows.Updater/WindowTexts.h"
#include "Platform/Errors.h"
#include "Platform/Http.h"
#include "Platform/Text.h"

namespace halvern::windows_updater::StubCatalogClient {

namespace {

// The body as UTF-8 text: a UTF-8 byte-order mark is dropped.
std::string BodyText(std::string body) {
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    return body;
}

}  // namespace

update::AppStubReleaseInfo FetchWindowsAsync(const platform::CancellationToken& token) {
    const std::string apiBase = update::AppApi::GetApiBase();
    const OptionalText arch = update::AppUpdatePlatform::ArchName(update::ProcessorArchitecture::X64);
    const std::string target = arch ? *arch : std::string();

    platform::WinHttpHandlerSettings settings;
    settings.FollowRedirects = true;
    platform::HttpClientOptions options;
    options.TimeoutMs = kRequestTimeoutMs;
    options.DefaultRequestHeaders.Add("User-Agent", kUserAgent);
    const size_t bufferLimit = options.MaxResponseContentBufferSize;
    platform::HttpClient client(settings, std::move(options));

    const platform::Uri address =
        platform::Uri::ParseAbsolute(update::AppStubRelease::BuildDownloadUri(apiBase, std::string("windows"), arch));
    // The whole body is read inside the client's time budget.
    auto response = client.SendAsync(platform::HttpRequest("GET", address),
                                     platform::HttpCompletionOption::ResponseContentRead, token);
    if (response->StatusCode() == 404) Raise(WindowTexts::kNoWindowsPackage);
    response->EnsureSuccessStatusCode();
    const std::string text = BodyText(response->ReadBodyToEnd(bufferLimit, token));
    response->Close();

    const auto info = update::AppStubRelease::Parse(text);
    if (!info) Raise(WindowTexts::kInvalidManifest);
    if (!update::AppUpdatePlatform::IsCompatiblePackage(info->PackageType, info->Platform, info->Arch,
                                                        info->FileName, "windows", target)) {
        Raise(WindowTexts::kInvalidManifest);
    }
    return *info;
}

}  // namespace halvern::windows_updater::StubCatalogClient
