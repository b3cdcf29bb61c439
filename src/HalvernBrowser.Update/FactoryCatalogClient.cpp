#include "HalvernBrowser.Update/FactoryCatalogClient.h"

#include <algorithm>
#include <unordered_set>

#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"
#include "HalvernBrowser.Update/FactoryUpdateJson.h"
#include "Platform/Errors.h"

namespace halvern::update::FactoryUpdateCatalog {

namespace {

constexpr const char* InvalidCatalog = "factory_invalid_catalog";

platform::Uri CatalogUri(const platform::Uri& root) {
    // The runtime's architecture part: "win-x64" gives "x64".
    const std::string arch = CurrentRid().substr(4);
    return *platform::Uri::TryResolve(root, "v1/app/releases?platform=windows&arch=" + arch);
}

}  // namespace

std::vector<FactoryUpdateRelease> FetchAsync(const OptionalText& server, const platform::CancellationToken& token) {
    platform::WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::Off;
    platform::HttpClientOptions options;
    options.TimeoutMs = kCatalogTimeoutMs;
    platform::HttpClient client(settings, std::move(options));
    return FetchAsync(server, client, token);
}

std::vector<FactoryUpdateRelease> FetchAsync(const OptionalText& server, platform::HttpClient& client,
                                             const platform::CancellationToken& token) {
    const platform::Uri root = ParseServer(server);

    // One budget from before the request is sent to the end of the body; the
    // client's own time-out would end only the wait for the headers.
    const platform::HttpTimeoutBudget budget(client.TimeoutMs(), token);
    std::unique_ptr<platform::HttpResponse> response;
    try {
        response = client.GetAsync(CatalogUri(root), budget.Token());
    } catch (const OperationCanceledException&) {
        budget.RethrowTranslated("The factory catalog did not answer within " + std::to_string(client.TimeoutMs()) +
                                 " ms.");
    }
    response->EnsureSuccessStatusCode();
    const std::string body = response->ReadBodyToEnd(kMaxCatalogBytes, budget.Token());
    response->Close();

    const std::optional<FactoryCatalogEnvelope> envelope = FactoryUpdateJson::DeserializeCatalog(body);
    if (!envelope || envelope->Code != 200 || !envelope->Data || !envelope->Data->Items) {
        throw DataException(InvalidCatalog);
    }
    const FactoryReleaseList& items = *envelope->Data->Items;

    for (const std::optional<FactoryUpdateRelease>& item : items) ValidateRelease(server, item);

    std::unordered_set<std::string> ids;
    std::vector<FactoryUpdateRelease> releases;
    releases.reserve(items.size());
    for (const std::optional<FactoryUpdateRelease>& item : items) {
        // Identifiers are compared exactly: ids differing in case are distinct.
        if (!ids.insert(*item->ReleaseId).second) throw DataException(InvalidCatalog);
        releases.push_back(*item);
    }
    std::stable_sort(releases.begin(), releases.end(),
                     [](const FactoryUpdateRelease& a, const FactoryUpdateRelease& b) { return a.Build > b.Build; });
    return releases;
}

}  // namespace halvern::update::FactoryUpdateCatalog
