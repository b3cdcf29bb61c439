#pragma once
// Rules of the managed transport that its checkpoint reader shares: refusing
// reparsed download files and the URI rule for a package digest.

#include <functional>
#include <string>
#include <string_view>

#include "Platform/Uri.h"

namespace halvern::aria2 {

// The caller's rule for package URIs (URI, digest); when set it replaces the
// built-in https rule.
using OriginPolicy = std::function<bool(const platform::Uri& uri, std::string_view digest)>;

// IOException "Reparse download file rejected." when a file exists at the
// path and carries the reparse-point attribute; a missing file passes.
void RejectReparsePoint(const std::string& path);

// Passes, or raises DownloadStateException: "Download URI is outside the
// selected release origin." when the origin policy answers no; without a
// policy "Managed download URI must match the HTTPS package digest." unless
// the URI is absolute https, without user information or fragment, with the
// path "/packages/sha256/<digest>" (any query).
void ValidateUri(const platform::Uri& uri, std::string_view digest, const OriginPolicy& originPolicy);

}  // namespace halvern::aria2
