#include "HalvernBrowser.Update.Aria2/DownloadCheckpoint.h"

#include "HalvernBrowser.Transfers/EntityTag.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Paths.h"
#include "Platform/System.h"
#include "Platform/Text.h"

namespace halvern::aria2 {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The validator goes into an If-Range header unchanged, so only a well-formed
// strong tag may come back from disk: CR, LF or any other control character
// would otherwise add header lines of its own.
bool IsAcceptableValidator(const std::string& validator) {
    if (platform::ToWide(validator).size() > kMaxValidatorCharacters) return false;
    if (validator.size() >= 2 && (validator[1] == '/') && (validator[0] == 'W' || validator[0] == 'w')) return false;
    return transfers::IsWellFormedStrongEntityTag(validator);
}

bool IsUsable(const Checkpoint& c) {
    return c.Schema == kCheckpointSchema && c.Backend == kManagedBackend && c.Size >= 0 && c.Confirmed >= 0 &&
           c.Confirmed <= c.Size && c.Uri && c.Uri->IsAbsolute() && (!c.Validator || IsAcceptableValidator(*c.Validator));
}

// The digest the file name starts with, or none.
std::optional<std::string> DigestFromFileName(const std::string& path) {
    const std::string name = platform::GetFileName(path);
    if (name.size() < 64) return std::nullopt;
    for (size_t i = 0; i < 64; ++i) {
        if (!IsHexDigit(name[i])) return std::nullopt;
    }
    return name.substr(0, 64);
}

// Reads at most one byte beyond the limit, so an oversized file is told
// without reading it whole. Shares delete so the writer's move is not blocked.
std::optional<std::string> ReadBounded(const std::string& path) {
    platform::File file = platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::Read,
                                               platform::FileShare::ReadWrite | platform::FileShare::Delete);
    if (file.Length() > kMaxCheckpointFileBytes) return std::nullopt;
    std::string bytes(static_cast<size_t>(kMaxCheckpointFileBytes) + 1, '\0');
    size_t total = 0;
    while (total < bytes.size()) {
        const size_t read = file.Read(bytes.data() + total, bytes.size() - total);
        if (read == 0) break;
        total += read;
    }
    if (total > static_cast<size_t>(kMaxCheckpointFileBytes)) return std::nullopt;
    bytes.resize(total);
    return bytes;
}

}  // namespace

namespace ManagedDownloadJson {

std::string Serialize(const Checkpoint& checkpoint) {
    std::optional<std::string> uri;
    if (checkpoint.Uri) uri = checkpoint.Uri->ToString();
    return platform::JsonObjectWriter(platform::JsonObjectWriter::Style::Compact)
        .Int64("schema", checkpoint.Schema)
        .String("backend", checkpoint.Backend)
        .String("uri", uri)
        .Int64("size", checkpoint.Size)
        .Int64("confirmed", checkpoint.Confirmed)
        .String("validator", checkpoint.Validator)
        .Bool("complete", checkpoint.Complete)
        .Finish();
}

std::optional<Checkpoint> Deserialize(std::string_view bytes) {
    const nlohmann::json document = platform::ParseJson(bytes, platform::ByteOrderMarkRule::Reject);
    if (document.is_null()) return std::nullopt;
    const platform::JsonObjectReader reader(document);
    Checkpoint checkpoint;
    reader.ReadInt32("schema", checkpoint.Schema);
    reader.ReadNullableString("backend", checkpoint.Backend);
    std::optional<std::string> uriText;
    reader.ReadNullableString("uri", uriText);
    if (uriText) {
        checkpoint.Uri = platform::Uri::TryParseReference(*uriText);
        if (!checkpoint.Uri) throw JsonException("The JSON value for 'uri' is not a URI.");
    }
    reader.ReadInt64("size", checkpoint.Size);
    reader.ReadInt64("confirmed", checkpoint.Confirmed);
    reader.ReadNullableString("validator", checkpoint.Validator);
    reader.ReadBool("complete", checkpoint.Complete);
    return checkpoint;
}

}  // namespace ManagedDownloadJson

std::optional<Checkpoint> LoadCheckpoint(const std::string& path, const OriginPolicy& originPolicy) {
    if (!platform::FileExists(path)) return std::nullopt;
    RejectReparsePoint(path);
    try {
        const std::optional<std::string> bytes = ReadBounded(path);
        if (!bytes) return std::nullopt;
        std::optional<Checkpoint> checkpoint = ManagedDownloadJson::Deserialize(*bytes);
        if (!checkpoint || !IsUsable(*checkpoint)) return std::nullopt;
        const std::optional<std::string> digest = DigestFromFileName(path);
        if (!digest) return std::nullopt;
        ValidateUri(*checkpoint->Uri, *digest, originPolicy);
        return checkpoint;
    } catch (const FileNotFoundException&) {
        return std::nullopt;  // it vanished meanwhile
    } catch (const JsonException&) {
        return std::nullopt;
    } catch (const DownloadStateException&) {
        return std::nullopt;  // the URI rule refused it
    }
}

void SaveCheckpointAsync(const agent::UpdateRuntimePaths& paths, std::string_view digest,
                         const Checkpoint& checkpoint) {
    const std::string path = paths.CheckpointPath(digest);
    RejectReparsePoint(path);
    const std::string temp = path + ".tmp-" + platform::NewRandomHex32();
    const std::string text = ManagedDownloadJson::Serialize(checkpoint);
    try {
        {
            platform::File file = platform::File::Open(temp, platform::FileMode::CreateNew, platform::FileAccess::Write,
                                                       platform::FileShare::None, platform::FileOptions::WriteThrough);
            file.Write(text.data(), text.size());
            file.Flush();
        }
        platform::MoveFileReplace(temp, path);
    } catch (...) {
        try {
            platform::DeleteFileIfExists(temp);
        } catch (...) {
            // The original failure is the one to report.
        }
        throw;
    }
}

}  // namespace halvern::aria2
