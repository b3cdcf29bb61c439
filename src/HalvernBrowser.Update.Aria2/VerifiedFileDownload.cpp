#include "HalvernBrowser.Update.Aria2/VerifiedFileDownload.h"

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Sha256.h"
#include "Platform/Text.h"

namespace halvern::aria2::VerifiedFileDownload {

namespace {

constexpr std::string_view kPartialSuffix = agent::UpdateRuntimePaths::kPartialSuffix;
constexpr size_t kDigestLength = 64;
constexpr size_t kPartialNameLength = 74;
constexpr uint32_t kPollIntervalMs = 100;

bool IsHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexText(std::string_view text) noexcept {
    for (char c : text) {
        if (!IsHexDigit(c)) return false;
    }
    return true;
}

bool EndsWith(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Drops every other package that still has a valid checkpoint, so that the
// partials store never keeps more than the package being fetched.
void PruneOtherPackages(ManagedUpdateDownloadTransport& transport, const agent::UpdateRuntimePaths& paths,
                        const std::string& digest) {
    for (const auto& entry : platform::ListDirectory(paths.PartialsDirectory())) {
        if (entry.IsDirectory() || !EndsWith(entry.name, kPartialSuffix)) continue;
        if (entry.name.size() != kPartialNameLength) continue;
        const std::string_view candidate = std::string_view(entry.name).substr(0, kDigestLength);
        if (candidate == digest) continue;
        if (!IsHexText(candidate)) continue;
        if (!transport.HasCheckpointFile(entry.name)) continue;
        DropAsync(transport, paths, candidate);
    }
}

// Adds the package's job. A checkpoint of another size for the digest is left
// by an earlier, interrupted download and would refuse every later add, so it
// is dropped and the add tried once more; while another process writes the
// package the drop takes nothing and the refusal stands.
std::string AddJob(ManagedUpdateDownloadTransport& transport, const agent::UpdateRuntimePaths& paths,
                   const agent::TransportAddRequest& request, std::string_view digest,
                   const platform::CancellationToken& token) {
    try {
        return transport.AddAsync(request, token).Gid;
    } catch (const DownloadStateException& e) {
        if (e.Message() != ManagedUpdateDownloadTransport::kConflictingSizeMessage) throw;
    }
    DropAsync(transport, paths, digest);
    return transport.AddAsync(request, token).Gid;
}

// Polls the job every 100 ms until it is complete.
void WaitForCompletion(ManagedUpdateDownloadTransport& transport, const std::string& gid, int64_t size,
                       const ProgressCallback& progress, const platform::CancellationToken& token) {
    for (;;) {
        token.ThrowIfCancellationRequested();
        // Asked before the status: a task that ended sets its final status
        // first, so a still running status after this means none was set.
        const bool ended = transport.HasEndedJob(gid);
        const agent::TransportStatus status = transport.GetStatusAsync(gid, token);
        progress(status.CompletedLength, size);
        switch (status.State) {
            case agent::TransportState::Complete:
                return;
            case agent::TransportState::Paused:
            case agent::TransportState::Error:
            case agent::TransportState::Removed:
                throw IOException(status.ErrorCode.value_or("managed_download_failed"));
            case agent::TransportState::Waiting:
            case agent::TransportState::Active:
                if (ended) throw IOException("managed_download_failed");
                platform::Delay(kPollIntervalMs, token);
                break;
        }
    }
}

// The proof: exactly the expected size, and the expected SHA-256.
void Prove(const std::string& partialPath, std::string_view sha256, int64_t size,
           const platform::CancellationToken& token) {
    platform::File file = platform::File::Open(partialPath, platform::FileMode::Open, platform::FileAccess::Read,
                                               platform::FileShare::Read, platform::FileOptions::SequentialScan);
    if (file.Length() != size) throw DataException("package_size_mismatch");
    if (!platform::EqualsIgnoreAsciiCase(platform::ToLowerHex(platform::Sha256OfOpenFile(file, token)), sha256)) {
        throw DataException("package_sha256_mismatch");
    }
}

std::string DownloadWith(ManagedUpdateDownloadTransport& transport, const agent::UpdateRuntimePaths& paths,
                         const platform::Uri& packageUri, std::string_view sha256, const std::string& digest,
                         int64_t size, const ProgressCallback& progress, const platform::CancellationToken& token,
                         const VerifyingCallback& verifying) {
    PruneOtherPackages(transport, paths, digest);

    agent::TransportAddRequest request;
    request.Uris = {packageUri};
    request.DestinationDirectory = paths.PartialsDirectory();
    request.OutputFileName = agent::UpdateRuntimePaths::PartialFileName(digest);
    request.ExpectedSize = size;
    const std::string gid = AddJob(transport, paths, request, digest, token);

    WaitForCompletion(transport, gid, size, progress, token);
    // Ends the transfer so that it releases the partial file and the lock.
    transport.PauseAsync(gid, token);
    if (verifying) verifying();

    const std::string partialPath = paths.PartialPath(digest);
    try {
        Prove(partialPath, sha256, size, token);
    } catch (const DataException&) {
        // A package that fails its proof is never resumed.
        DropAsync(transport, paths, digest);
        throw;
    }
    return partialPath;
}

}  // namespace

std::string DownloadAsync(const agent::UpdateRuntimePaths& paths, platform::HttpClient* client,
                          const platform::Uri& packageUri, std::string_view sha256, int64_t size,
                          const ProgressCallback& progress, const OriginPolicy& originPolicy,
                          const platform::CancellationToken& token, const VerifyingCallback& verifying) {
    if (sha256.size() != kDigestLength || !IsHexText(sha256) || size < 1) {
        throw ArgumentException("A file download requires its release size and SHA256.");
    }
    if (!progress) throw ArgumentException("A file download requires a progress callback.");
    const std::string digest = platform::AsciiLower(sha256);
    paths.EnsureCreated();

    ManagedUpdateDownloadTransport transport(paths, client, originPolicy);
    std::string partialPath;
    try {
        partialPath = DownloadWith(transport, paths, packageUri, sha256, digest, size, progress, token, verifying);
    } catch (...) {
        transport.DisposeAsync();
        throw;
    }
    transport.DisposeAsync();
    return partialPath;
}

void DropAsync(ManagedUpdateDownloadTransport& transport, const agent::UpdateRuntimePaths& paths,
               std::string_view digest) {
    try {
        transport.PauseAsync("http-" + std::string(digest), {});
        const std::string partialPath = paths.PartialPath(digest);
        const std::string lockPath = paths.WriterLockPath(digest);
        const std::string checkpointPath = paths.CheckpointPath(digest);
        ManagedUpdateDownloadTransport::RejectReparsePoint(lockPath);
        ManagedUpdateDownloadTransport::RejectReparsePoint(partialPath);
        ManagedUpdateDownloadTransport::RejectReparsePoint(checkpointPath);
        // Holding the writer lock keeps every other writer out while the
        // files go; another process's writer makes this open fail.
        platform::File lock = platform::File::Open(lockPath, platform::FileMode::OpenOrCreate,
                                                   platform::FileAccess::ReadWrite, platform::FileShare::None);
        platform::DeleteFileIfExists(checkpointPath);
        platform::DeleteFileIfExists(partialPath);
        lock.Close();
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {
    } catch (const DownloadStateException&) {
    }
}

}  // namespace halvern::aria2::VerifiedFileDownload
