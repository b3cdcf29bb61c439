// The engine verb "download": brings the job's installer into place, proven by
// its SHA-256 (and size when given), reporting each step in the status file.
// A package of known size goes through the resumable managed transport; one of
// unknown size is streamed beside the installer and hashed while written.

#include "HalvernBrowser.Updater/InstallerDownload.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/VerifiedFileDownload.h"
#include "HalvernBrowser.Updater/DownloadRedirectHandler.h"
#include "HalvernBrowser.Updater/EngineTexts.h"
#include "HalvernBrowser.Updater/InstallerRetention.h"
#include "HalvernBrowser.Updater/OperationReporting.h"
#include "HalvernBrowser.Updater/UpdateSecurity.h"
#include "HalvernBrowser.Updater/UpdateStatus.h"
#include "HalvernBrowser.Updater/UpdaterApplication.h"
#include "HalvernBrowser.Updater/ValidatedRedirects.h"
#include "Platform/Cancellation.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "Platform/Paths.h"
#include "Platform/Sha256.h"
#include "Platform/System.h"
#include "Platform/Text.h"
#include "Platform/Uri.h"

namespace halvern::updater::UpdaterApplication {

namespace {

using platform::HttpClient;
using platform::HttpClientOptions;
using platform::Uri;
using platform::WinHttpHandlerSettings;

constexpr const char* kUserAgent = "HalvernBrowser-Updater/1.0";
constexpr uint32_t kResolutionTimeoutMs = 45000;
constexpr uint32_t kManagedConnectTimeoutMs = 30000;
constexpr size_t kStreamBufferBytes = 131072;
constexpr uint32_t kStreamReadTimeoutMs = 120000;
constexpr uint64_t kDownloadingIntervalMs = 250;
constexpr size_t kReuseEntryLimit = 16;
constexpr int kStableRedirectStatus = 302;

constexpr const char* kTransportShaMismatch = "package_sha256_mismatch";

HttpClientOptions ClientOptions(uint32_t timeoutMs) {
    HttpClientOptions options;
    options.TimeoutMs = timeoutMs;
    options.DefaultRequestHeaders.Add("User-Agent", kUserAgent);
    return options;
}

// The resolution and streamed clients: decoding on, redirects returned.
WinHttpHandlerSettings DecodingSettings() {
    WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::KeptWithinClient;
    settings.AutomaticDecompression = true;
    return settings;
}

// The managed transport resumes by byte offsets, so its bodies must arrive
// exactly as stored: no decoding, and redirects only through the handler.
std::unique_ptr<HttpClient> MakeManagedClient(const UpdateJob& job) {
    WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::Off;
    settings.ConnectTimeoutMs = kManagedConnectTimeoutMs;
    settings.AutomaticDecompression = false;
    auto handler = std::make_unique<DownloadRedirectHandler>(job);
    handler->SetInnerHandler(std::make_unique<platform::WinHttpHandler>(settings));
    return std::make_unique<HttpClient>(std::move(handler), ClientOptions(platform::kInfiniteTimeout));
}

std::string UpperHex(const platform::Sha256Digest& digest) {
    return platform::AsciiUpper(platform::ToLowerHex(digest));
}

void DeleteQuietly(const std::string& path) noexcept {
    if (path.empty()) return;
    try {
        if (platform::FileExists(path)) platform::DeleteFileIfExists(path);
    } catch (...) {
    }
}

// Cleanup after "ready" must never turn a finished download into a failure.
void PruneQuietly(const UpdateJob& job) noexcept {
    try {
        InstallerRetention::PruneOtherInstallers(job);
    } catch (...) {
    }
}

// The package URI: the Location of the stable URL's 302, tested with the
// job's trust rule.
Uri ResolvePackageUri(const UpdateJob& job) {
    const Uri stable = Uri::ParseAbsolute(TextOf(job.StableUrl));
    HttpClient client(DecodingSettings(), ClientOptions(kResolutionTimeoutMs));
    std::optional<std::string> location;
    {
        std::unique_ptr<platform::HttpResponse> response = client.GetAsync(stable);
        if (response->StatusCode() == kStableRedirectStatus) location = response->Location();
    }
    // A Location that is blank or no URI reference counts as none.
    if (platform::IsBlank(location)) Raise(EngineTexts::kNoValidRedirect);
    const std::optional<Uri> packageUri = Uri::TryResolve(stable, *location);
    if (!packageUri) Raise(EngineTexts::kNoValidRedirect);
    if (!IsTrustedDownloadUri(job, *packageUri)) Raise(EngineTexts::kUnsafePackageUri);
    return *packageUri;
}

int DownloadManaged(const UpdateJob& job, const Uri& packageUri, const std::string& installerPath) {
    std::unique_ptr<HttpClient> client = MakeManagedClient(job);
    const agent::UpdateRuntimePaths paths(platform::CombinePath(GetStatusDirectory(job), "managed-downloads"));
    const std::string sha256 = TextOf(job.Sha256);

    const aria2::VerifiedFileDownload::ProgressCallback reportDownloadProgress = [&job](int64_t completed,
                                                                                       int64_t total) {
        ThrowIfCancelRequested(job);
        WriteStatus(job, update::StatusWords::Downloading, EngineTexts::kDownloadingInBackground, completed, total, "");
    };
    const aria2::OriginPolicy downloadOriginPolicy = [&job](const Uri& uri, std::string_view) {
        return IsTrustedDownloadUri(job, uri);
    };
    const aria2::VerifiedFileDownload::VerifyingCallback reportVerifying = [&job]() {
        WriteStatus(job, update::StatusWords::Verifying, EngineTexts::kDownloadVerifying, job.ExpectedSize,
                    job.ExpectedSize, "");
    };

    std::string partialPath;
    try {
        partialPath = aria2::VerifiedFileDownload::DownloadAsync(paths, client.get(), packageUri, sha256,
                                                                 job.ExpectedSize, reportDownloadProgress,
                                                                 downloadOriginPolicy, platform::CancellationToken(),
                                                                 reportVerifying);
    } catch (const DataException& failure) {
        if (failure.Message() != kTransportShaMismatch) throw;
        RaiseFrom(EngineTexts::kSha256Mismatch, std::current_exception());
    }
    client.reset();

    // A cancel now leaves the proven partial file for the next attempt.
    ThrowIfCancelRequested(job);
    platform::MoveFileReplace(partialPath, installerPath);
    try {
        const std::string digest = platform::AsciiLower(sha256);
        platform::DeleteFileIfExists(paths.CheckpointPath(digest));
        platform::DeleteFileIfExists(paths.WriterLockPath(digest));
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {
    }

    WriteStatus(job, update::StatusWords::Ready, EngineTexts::kDownloadReady, job.ExpectedSize, job.ExpectedSize, "");
    PruneQuietly(job);
    return 0;
}

int DownloadStreamed(const UpdateJob& job, const Uri& packageUri, const std::string& installerPath,
                     const std::string& partialPath) {
    HttpClient client(DecodingSettings(), ClientOptions(platform::kInfiniteTimeout));
    std::unique_ptr<platform::HttpResponse> response = GetFollowingValidatedRedirectsAsync(client, packageUri, job);
    if (!response->IsSuccessStatusCode()) {
        throw HttpRequestException("The package server answered " + std::to_string(response->StatusCode()) + " " +
                                       response->ReasonPhrase() + ".",
                                   response->StatusCode());
    }
    // A decoded body has no stated length (the client drops the encoded
    // one), so the total stays unknown and no status passes 100 %.
    const int64_t total = response->ContentLength().value_or(0);

    int64_t received = 0;
    {
        platform::File file =
            platform::File::Open(partialPath, platform::FileMode::Create, platform::FileAccess::Write,
                                 platform::FileShare::None);
        platform::Sha256Hasher hasher;
        std::vector<char> buffer(kStreamBufferBytes);
        uint64_t stopwatch = platform::TickCountMs();
        platform::HttpTimeoutBudget readTimeout(kStreamReadTimeoutMs);
        for (;;) {
            size_t read = 0;
            try {
                read = response->ReadBody(buffer.data(), buffer.size(), readTimeout.Token());
            } catch (const OperationCanceledException&) {
                readTimeout.RethrowTranslated("The package server at " + packageUri.Origin() +
                                              " sent no data for 120 s.");
            }
            if (read == 0) break;
            readTimeout.Rearm(kStreamReadTimeoutMs);
            ThrowIfCancelRequested(job);
            file.Write(buffer.data(), read);
            hasher.Append(buffer.data(), read);
            received += static_cast<int64_t>(read);
            if (platform::TickCountMs() - stopwatch >= kDownloadingIntervalMs) {
                WriteStatus(job, update::StatusWords::Downloading, EngineTexts::kDownloadingInBackground, received,
                            total, "");
                stopwatch = platform::TickCountMs();
            }
        }
        response->Close();
        file.Flush();
        file.Close();

        WriteStatus(job, update::StatusWords::Verifying, EngineTexts::kDownloadVerifying, received, total, "");
        if (!UpdateSecurity::DigestsEqual(job.Sha256, UpperHex(hasher.Finish()))) Raise(EngineTexts::kSha256Mismatch);
    }

    platform::MoveFileReplace(partialPath, installerPath);
    WriteStatus(job, update::StatusWords::Ready, EngineTexts::kDownloadReady, received, total, "");
    PruneQuietly(job);
    return 0;
}

}  // namespace

bool TryReuseCandidateAsync(const UpdateJob& job, const std::string& candidatePath, bool moveIntoPlace) {
    try {
        if (!platform::FileExists(candidatePath)) return false;
        int64_t length = 0;
        {
            platform::File file = platform::File::Open(candidatePath, platform::FileMode::Open,
                                                       platform::FileAccess::Read, platform::FileShare::Read,
                                                       platform::FileOptions::SequentialScan);
            length = file.Length();
            // The size test comes first so that a wrong file is never read.
            if (job.ExpectedSize > 0 && length != job.ExpectedSize) return false;
            if (!UpdateSecurity::DigestsEqual(job.Sha256, UpperHex(platform::Sha256OfOpenFile(file)))) return false;
        }
        if (moveIntoPlace) platform::MoveFileReplace(candidatePath, platform::GetFullPath(TextOf(job.InstallerPath)));
        WriteStatus(job, update::StatusWords::Ready, EngineTexts::kDownloadReused, length,
                    job.ExpectedSize > 0 ? job.ExpectedSize : length, "");
        return true;
    } catch (const DataException&) {
        return false;
    } catch (const IOException&) {
        return false;
    } catch (const UnauthorizedAccessException&) {
        return false;
    }
}

bool TryReuseExistingInstallerAsync(const UpdateJob& job) {
    const std::string installerPath = platform::GetFullPath(TextOf(job.InstallerPath));
    if (TryReuseCandidateAsync(job, installerPath, false)) return true;

    std::vector<platform::DirectoryEntry> entries;
    try {
        const auto folder = platform::GetDirectoryName(installerPath);
        if (!folder) return false;
        entries = platform::ListDirectory(*folder);
    } catch (const IOException&) {
        return false;
    } catch (const UnauthorizedAccessException&) {
        return false;
    }

    size_t examined = 0;
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.IsDirectory()) continue;
        if (examined++ == kReuseEntryLimit) break;
        if (platform::EqualsIgnoreCaseOrdinal(entry.fullPath, installerPath)) continue;
        if (!InstallerRetention::IsInstallerFile(entry.name)) continue;
        if (TryReuseCandidateAsync(job, entry.fullPath, true)) return true;
    }
    return false;
}

int DownloadAsync(const UpdateJob& job) {
    std::string partialPath;
    return RunReportedOperation(
        job, EngineTexts::kDownloadCancelled,
        [&]() -> int {
            const std::string installerPath = platform::GetFullPath(TextOf(job.InstallerPath));
            partialPath = installerPath + std::string(InstallerRetention::kPartialSuffix);
            if (auto folder = platform::GetDirectoryName(installerPath)) platform::CreateDirectories(*folder);

            WriteStatus(job, update::StatusWords::Queued, EngineTexts::kDownloadQueued, 0, 0, "");
            ThrowIfCancelRequested(job);
            if (TryReuseExistingInstallerAsync(job)) {
                PruneQuietly(job);
                return 0;
            }

            WriteStatus(job, update::StatusWords::Connecting, EngineTexts::kDownloadConnecting, 0, 0, "");
            const Uri packageUri = ResolvePackageUri(job);
            if (job.ExpectedSize > 0) return DownloadManaged(job, packageUri, installerPath);
            return DownloadStreamed(job, packageUri, installerPath, partialPath);
        },
        // An unproven streamed file is never resumed.
        [&partialPath]() noexcept { DeleteQuietly(partialPath); });
}

}  // namespace halvern::updater::UpdaterApplication
