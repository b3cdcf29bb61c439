// Redirects of the package download: both paths follow them themselves so that
// every target passes the job's trust rule before a request goes to it.

#include "HalvernBrowser.Updater/DownloadRedirectHandler.h"

#include <optional>
#include <string>
#include <utility>

#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Updater/ValidatedRedirects.h"
#include "Platform/Errors.h"

namespace halvern::updater::UpdaterApplication {

namespace {

using platform::CancellationToken;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Uri;

constexpr int kMaxRedirects = 3;

// The range headers must survive a hop, or a resumed transfer would get the
// whole body back from the target.
constexpr const char* kCarriedHeaders[] = {"Range", "If-Range", "Accept-Encoding", "User-Agent"};

}  // namespace

bool IsRedirectStatus(int statusCode) noexcept {
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
}

std::unique_ptr<HttpResponse> GetFollowingValidatedRedirectsAsync(platform::HttpClient& client, const Uri& uri,
                                                                  const UpdateJob& job, uint32_t hopHeadersTimeoutMs) {
    Uri current = uri;
    for (int count = 0;; ++count) {
        if (count > kMaxRedirects) Raise(EngineTexts::kTooManyRedirects);

        std::unique_ptr<HttpResponse> response;
        {
            // Limits the wait for the headers only; the body is read later
            // under the caller's own read limits.
            platform::HttpTimeoutBudget budget(hopHeadersTimeoutMs);
            try {
                response = client.SendAsync(HttpRequest("GET", current),
                                            platform::HttpCompletionOption::ResponseHeadersRead, budget.Token());
            } catch (const OperationCanceledException&) {
                budget.RethrowTranslated("The package server at " + current.Origin() + " sent no response headers within " +
                                         std::to_string(hopHeadersTimeoutMs) + " ms.");
            }
        }
        if (!IsRedirectStatus(response->StatusCode())) return response;

        const std::optional<std::string> location = response->Location();
        response.reset();
        if (!location) Raise(EngineTexts::kRedirectWithoutLocation);
        std::optional<Uri> target = Uri::TryResolve(current, *location);
        if (!target || !IsTrustedDownloadUri(job, *target)) Raise(EngineTexts::kUnsafeRedirect);
        current = std::move(*target);
    }
}

std::unique_ptr<HttpResponse> DownloadRedirectHandler::SendAsync(const HttpRequest& request,
                                                                 const CancellationToken& token) {
    std::optional<HttpRequest> made;  // the last hop this handler built
    const HttpRequest* current = &request;
    for (int count = 0;; ++count) {
        if (count > kMaxRedirects) throw HttpRequestException("Too many package redirects.", 502);

        std::unique_ptr<HttpResponse> response = DelegatingHandler::SendAsync(*current, token);
        if (!IsRedirectStatus(response->StatusCode())) return response;

        const std::optional<std::string> location = response->Location();
        response.reset();
        std::optional<Uri> target;
        if (location) target = Uri::TryResolve(current->RequestUri(), *location);
        if (!target || !IsTrustedDownloadUri(job_, *target)) {
            throw HttpRequestException("Unsafe package redirect.", 403);
        }

        // Every hop is a plain GET; only the carried headers of the caller's
        // own request go along.
        HttpRequest next("GET", std::move(*target));
        for (const char* name : kCarriedHeaders) {
            for (std::string& value : request.Headers().Values(name)) next.Headers().Add(name, std::move(value));
        }
        made = std::move(next);
        current = &*made;
    }
}

}  // namespace halvern::updater::UpdaterApplication
