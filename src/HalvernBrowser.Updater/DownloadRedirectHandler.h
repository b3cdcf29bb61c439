#pragma once
// The handler stage of the managed package download that follows redirects
// itself, testing every target with the job's trust rule before the next
// request leaves.

#include <memory>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "Platform/Http.h"

namespace halvern::updater::UpdaterApplication {

class DownloadRedirectHandler final : public platform::DelegatingHandler {
public:
    // The builder sets the inner (connection) stage before first use.
    explicit DownloadRedirectHandler(UpdateJob job) : job_(std::move(job)) {}

    // Follows up to three 301/302/303/307/308 answers inside one call. Fails
    // with HttpRequestException "Unsafe package redirect." (403) for a missing,
    // unresolvable or untrusted Location, and "Too many package redirects."
    // (502) for a fourth redirect.
    std::unique_ptr<platform::HttpResponse> SendAsync(const platform::HttpRequest& request,
                                                      const platform::CancellationToken& token) override;

private:
    const UpdateJob job_;
};

}  // namespace halvern::updater::UpdaterApplication
