#pragma once
// Redirect following of the streamed package download.

#include <cstdint>
#include <memory>

#include "HalvernBrowser.Updater/UpdateJob.h"
#include "Platform/Http.h"
#include "Platform/Uri.h"

namespace halvern::updater::UpdaterApplication {

// 301, 302, 303, 307 and 308; every other status is a final answer.
bool IsRedirectStatus(int statusCode) noexcept;

// Sends GET to the package URI and follows up to three redirects, each target
// tested with the job's trust rule; answers the final response with its
// headers read and its body unread. Each hop has hopHeadersTimeoutMs (45 s;
// tests pass less) until its headers (TimeoutException). EngineTexts::kRedirectWithoutLocation,
// kUnsafeRedirect or kTooManyRedirects. The client must not follow
// redirects itself.
std::unique_ptr<platform::HttpResponse> GetFollowingValidatedRedirectsAsync(platform::HttpClient& client,
                                                                            const platform::Uri& uri,
                                                                            const UpdateJob& job,
                                                                            uint32_t hopHeadersTimeoutMs = 45000);

}  // namespace halvern::updater::UpdaterApplication
