#include "HalvernBrowser.Update/AppStubRelease.h"

#include "Platform/Errors.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/Uri.h"

namespace halvern::update {

namespace {

bool IsUnreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes every UTF-8 byte outside the unreserved set.
std::string EscapeDataString(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && platform::EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

namespace AppStubReleaseJson {

std::optional<AppStubReleaseInfo> Deserialize(std::string_view json) {
    const nlohmann::json document = platform::ParseJson(json, platform::ByteOrderMarkRule::Reject);
    if (document.is_null()) return std::nullopt;
    const platform::JsonObjectReader reader(document);
    AppStubReleaseInfo info;
    reader.ReadNullableString("platform", info.Platform);
    reader.ReadNullableString("arch", info.Arch);
    reader.ReadNullableString("packageType", info.PackageType);
    reader.ReadNullableString("version", info.Version);
    reader.ReadNullableString("downloadPath", info.DownloadPath);
    reader.ReadNullableString("downloadUrl", info.DownloadUrl);
    reader.ReadNullableString("fileName", info.FileName);
    reader.ReadInt64("fileSize", info.FileSize);
    reader.ReadNullableString("sha256", info.Sha256);
    return info;
}

std::string Serialize(const AppStubReleaseInfo& info) {
    platform::JsonObjectWriter writer(platform::JsonObjectWriter::Style::Compact);
    writer.String("platform", info.Platform)
        .String("arch", info.Arch)
        .String("packageType", info.PackageType)
        .String("version", info.Version)
        .String("downloadPath", info.DownloadPath)
        .String("downloadUrl", info.DownloadUrl)
        .String("fileName", info.FileName)
        .Int64("fileSize", info.FileSize)
        .String("sha256", info.Sha256);
    return writer.Finish();
}

}  // namespace AppStubReleaseJson

namespace AppStubRelease {

using platform::IsBlank;

OptionalText FirstNonBlank(std::initializer_list<OptionalText> texts) {
    for (const OptionalText& text : texts) {
        if (!IsBlank(text)) return text;
    }
    return std::nullopt;
}

std::string Combine(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string result(base);
    if (path.empty() || path.front() != '/') result += '/';
    result += path;
    return result;
}

std::string GetDownloadPath(const OptionalText& platform) {
    if (platform && *platform == "windows") return "/app/download/windows?arch=x64";
    return "/app/download/" + platform.value_or(std::string());
}

std::string BuildDownloadUri(std::string_view apiBase, const OptionalText& platform, const OptionalText& arch) {
    if (IsBlank(arch)) return Combine(apiBase, GetDownloadPath(platform));
    return Combine(apiBase, "/app/download/" + platform.value_or(std::string()) + "?arch=" + EscapeDataString(*arch));
}

std::string GetOrigin(std::string_view absoluteUri) {
    return platform::Uri::ParseAbsolute(absoluteUri).Origin();
}

OptionalText GetPackageReference(const AppStubReleaseInfo& info) {
    return FirstNonBlank({info.DownloadPath, info.DownloadUrl});
}

OptionalText ResolvePackageUri(const OptionalText& reference, std::string_view apiBase) {
    if (IsBlank(reference)) return reference;
    if (StartsWithIgnoreCase(*reference, "http://") || StartsWithIgnoreCase(*reference, "https://")) return reference;
    std::string base(apiBase);
    if (base.empty() || base.back() != '/') base += '/';
    const std::optional<platform::Uri> target =
        platform::Uri::TryResolve(platform::Uri::ParseAbsolute(base), *reference);
    if (!target) throw UriFormatException("Invalid URI: the package reference could not be resolved.");
    return target->ToString();
}

std::optional<AppStubReleaseInfo> Parse(std::string_view json) {
    return AppStubReleaseJson::Deserialize(json);
}

}  // namespace AppStubRelease

}  // namespace halvern::update
