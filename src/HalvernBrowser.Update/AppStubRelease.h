#pragma once
// The stub's release request and the descriptor the update API answers with.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "HalvernBrowser.Update/FactoryUpdateRelease.h"

namespace halvern::update {

// The release descriptor. Every text starts as none and the size as 0.
struct AppStubReleaseInfo {
    OptionalText Platform;
    OptionalText Arch;
    OptionalText PackageType;
    OptionalText Version;
    OptionalText DownloadPath;
    OptionalText DownloadUrl;
    OptionalText FileName;
    int64_t FileSize = 0;
    OptionalText Sha256;
};

namespace AppStubReleaseJson {

// None for the JSON literal null; JsonException for anything but an object.
std::optional<AppStubReleaseInfo> Deserialize(std::string_view json);
// One compact object with all nine keys in declaration order.
std::string Serialize(const AppStubReleaseInfo& info);

}  // namespace AppStubReleaseJson

namespace AppStubRelease {

// "/app/download/windows?arch=x64" for "windows", else "/app/download/<platform>".
std::string GetDownloadPath(const OptionalText& platform);
std::string BuildDownloadUri(std::string_view apiBase, const OptionalText& platform, const OptionalText& arch);
// base and path joined with exactly one '/'.
std::string Combine(std::string_view base, std::string_view path);
// scheme "://" host [":" port unless default]; UriFormatException for a text
// that is no absolute URI.
std::string GetOrigin(std::string_view absoluteUri);
// The download path when it has content, else the download URL, else none.
OptionalText GetPackageReference(const AppStubReleaseInfo& info);
// Absolute http(s) references stay as written; others are resolved below the
// API base. UriFormatException when the base or the reference does not parse.
OptionalText ResolvePackageUri(const OptionalText& reference, std::string_view apiBase);
std::optional<AppStubReleaseInfo> Parse(std::string_view json);
OptionalText FirstNonBlank(std::initializer_list<OptionalText> texts);

}  // namespace AppStubRelease

}  // namespace halvern::update
