#pragma once

#include <string_view>

namespace halvern::agent::DownloadJobV1 {

// The one test of a content identity: exactly 64 characters of '0'-'9' and
// 'a'-'f'. Raises DownloadStateException otherwise (upper case included).
void RequireDigest(std::string_view digest);

// The same test as a yes/no answer.
bool IsLowercaseDigest(std::string_view digest) noexcept;

}  // namespace halvern::agent::DownloadJobV1
