#include "HalvernBrowser.Update/FactoryUpdateCatalog.h"

#include "HalvernBrowser.Update/FactoryUpdateJson.h"
#include "HalvernBrowser.Update/VersionNumber.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::update::FactoryUpdateCatalog {

namespace {

constexpr const char* SettingsFileName = "factory-update.json";
constexpr const char* InvalidServer = "factory_invalid_server";
constexpr const char* InvalidDownload = "factory_invalid_download";
constexpr const char* InvalidRelease = "factory_invalid_release";

bool IsForbiddenFileNameChar(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || c == '*' || c == '?' ||
           c == '\\' || c == '/';
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           platform::EqualsIgnoreCaseOrdinal(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::string CurrentRid() {
    return "win-x64";
}

FactoryUpdateSettings DefaultSettings() {
    FactoryUpdateSettings settings;
    settings.Server = std::string();
    return settings;
}

FactoryUpdateSettings LoadSettings(const std::string& directory) {
    const std::string path = platform::CombinePath(directory, SettingsFileName);
    if (!platform::FileExists(path)) return DefaultSettings();
    // Read sharing only: a writer that keeps the file open makes this read fail.
    const std::string bytes = platform::ReadAllBytes(path, platform::FileShare::Read);
    std::optional<FactoryUpdateSettings> settings = FactoryUpdateJson::DeserializeSettings(bytes);
    return settings ? std::move(*settings) : DefaultSettings();
}

bool IsAutomaticUpdateHeld(const std::string& directory) {
    try {
        return LoadSettings(directory).HoldAutomaticUpdates;
    } catch (const IOException&) {
        // Settings that cannot be read or understood hold updates rather than release them.
        return true;
    } catch (const JsonException&) {
        return true;
    }
}

platform::Uri ParseServer(const OptionalText& server) {
    if (!server) throw DataException(InvalidServer);
    std::optional<platform::Uri> uri = platform::Uri::TryParseAbsolute(platform::Trim(*server));
    if (!uri || !uri->HasAuthority() || uri->Host().empty()) throw DataException(InvalidServer);
    if (uri->HasUserInfo() || !uri->Query().empty() || !uri->Fragment().empty() || uri->Path() != "/") {
        throw DataException(InvalidServer);
    }
    if (uri->Scheme() == "https") return *uri;
    if (uri->Scheme() == "http" && IsLoopbackOrPrivate(*uri)) return *uri;
    throw DataException(InvalidServer);
}

bool IsLoopbackOrPrivate(const platform::Uri& uri) {
    if (uri.IsLoopback()) return true;
    const std::string& host = uri.Host();
    if (host.find(':') != std::string::npos) return false;  // IPv6: only its loopback counts
    const std::optional<std::array<uint8_t, 4>> bytes = platform::ParseIPv4(host);
    if (!bytes) return false;
    const auto& b = *bytes;
    return b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
}

platform::Uri ResolveDownloadUri(const OptionalText& server, const FactoryUpdateRelease& release) {
    const platform::Uri root = ParseServer(server);
    if (!release.DownloadPath) throw DataException(InvalidDownload);
    const std::optional<platform::Uri> resolved = platform::Uri::TryResolve(root, *release.DownloadPath);
    if (!resolved || resolved->SchemeAndAuthority() != root.SchemeAndAuthority()) throw DataException(InvalidDownload);
    if (resolved->HasUserInfo() || !resolved->Fragment().empty()) throw DataException(InvalidDownload);
    return *resolved;
}

platform::Uri ValidateRelease(const OptionalText& server, const std::optional<FactoryUpdateRelease>& release) {
    if (!release || !IsSha256Hex(release->ReleaseId)) throw DataException(InvalidRelease);
    const FactoryUpdateRelease& r = *release;
    if (!IsSha256Hex(r.Sha256)) throw DataException(InvalidRelease);
    if (r.Build <= 0 || r.Size <= 0) throw DataException(InvalidRelease);
    if (!(r.ExpiresAt > platform::DateTimeOffset::UtcNow())) throw DataException(InvalidRelease);
    if (r.Rid != CurrentRid() || r.Kind != std::string("exe")) throw DataException(InvalidRelease);
    if (!r.Version) throw DataException(InvalidRelease);
    const auto version = TryParseVersion(*r.Version);
    if (!version || version->size() < 3) throw DataException(InvalidRelease);
    if (!r.FileName || platform::GetFileName(*r.FileName) != *r.FileName) throw DataException(InvalidRelease);
    for (const char c : *r.FileName) {
        if (IsForbiddenFileNameChar(c)) throw DataException(InvalidRelease);
    }
    if (!EndsWithIgnoreCase(*r.FileName, "." + *r.Kind)) throw DataException(InvalidRelease);
    return ResolveDownloadUri(server, r);
}

bool IsSha256Hex(const OptionalText& text) {
    if (!text || text->size() != 64) return false;
    for (const char c : *text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace halvern::update::FactoryUpdateCatalog
