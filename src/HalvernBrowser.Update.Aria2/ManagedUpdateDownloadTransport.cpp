#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransport.h"

#include <utility>
#include <vector>

#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Ownership.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace halvern::aria2 {

namespace {

constexpr std::string_view kGidPrefix = "http-";
constexpr std::string_view kPartialSuffix = agent::UpdateRuntimePaths::kPartialSuffix;
constexpr size_t kDigestLength = 64;

bool IsLowerHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool AllLowerHex(std::string_view text) noexcept {
    for (char c : text) {
        if (!IsLowerHexDigit(c)) return false;
    }
    return true;
}

std::unique_ptr<platform::HttpClient> MakeDefaultClient() {
    platform::WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::Off;
    settings.AutomaticDecompression = false;
    settings.ConnectTimeoutMs = 30000;
    settings.PooledConnectionLifetimeMs = 120000;
    platform::HttpClientOptions options;
    options.TimeoutMs = platform::kInfiniteTimeout;
    return std::make_unique<platform::HttpClient>(settings, std::move(options));
}

bool IsAcceptableDestination(const std::string& destination, const agent::UpdateRuntimePaths& paths) {
    if (destination.empty()) return false;
    try {
        return platform::EqualsIgnoreCaseOrdinal(platform::GetFullPath(destination), paths.PartialsDirectory());
    } catch (const ArgumentException&) {
        return false;
    }
}

}  // namespace

// --- Gate ---

void ManagedUpdateDownloadTransport::Gate::Wait(const platform::CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    platform::CancellationRegistration registration = token.Register([this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return disposed_ || !held_ || token.IsCancellationRequested(); });
    if (disposed_) throw ObjectDisposedException("The transport's gate is disposed.");
    if (held_) throw OperationCanceledException("The operation was canceled.");
    held_ = true;
}

void ManagedUpdateDownloadTransport::Gate::Release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

void ManagedUpdateDownloadTransport::Gate::Dispose() {
    {
        std::lock_guard lock(mutex_);
        disposed_ = true;
    }
    changed_.notify_all();
}

// --- Task ---

void ManagedUpdateDownloadTransport::Task::Wait(const platform::CancellationToken& token) {
    platform::CancellationRegistration registration = token.Register([this] {
        std::lock_guard lock(mutex);
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done || token.IsCancellationRequested(); });
    if (!done) throw OperationCanceledException("The operation was canceled.");
    if (failure) std::rethrow_exception(failure);
}

bool ManagedUpdateDownloadTransport::Task::IsDone() {
    std::lock_guard lock(mutex);
    return done;
}

// --- Job ---

ManagedUpdateDownloadTransport::Job::Job(std::string gid, std::string digest, Checkpoint checkpoint)
    : Gid(std::move(gid)), Digest(std::move(digest)), checkpoint_(std::move(checkpoint)) {
    status_ = agent::TransportStatus{Gid, agent::TransportState::Waiting, checkpoint_.Confirmed, checkpoint_.Size,
                                     std::nullopt};
}

Checkpoint ManagedUpdateDownloadTransport::Job::GetCheckpoint() const {
    std::lock_guard lock(recordMutex_);
    return checkpoint_;
}

void ManagedUpdateDownloadTransport::Job::SetCheckpoint(Checkpoint checkpoint) {
    std::lock_guard lock(recordMutex_);
    checkpoint_ = std::move(checkpoint);
}

agent::TransportStatus ManagedUpdateDownloadTransport::Job::GetStatus() const {
    std::lock_guard lock(recordMutex_);
    return status_;
}

void ManagedUpdateDownloadTransport::Job::SetStatus(agent::TransportStatus status) {
    std::lock_guard lock(recordMutex_);
    status_ = std::move(status);
}

// --- Transport ---

ManagedUpdateDownloadTransport::ManagedUpdateDownloadTransport(agent::UpdateRuntimePaths paths,
                                                               platform::HttpClient* client,
                                                               OriginPolicy originPolicy)
    : paths_(std::move(paths)), client_(client), originPolicy_(std::move(originPolicy)),
      gate_(std::make_unique<Gate>()) {
    if (!client_) {
        ownedClient_ = MakeDefaultClient();
        client_ = ownedClient_.get();
    }
}

ManagedUpdateDownloadTransport::~ManagedUpdateDownloadTransport() {
    try {
        DisposeAsync();
    } catch (...) {
        // A destructor has nobody to tell; the threads are joined below anyway.
    }
    std::lock_guard lock(tableMutex_);
    for (auto& [gid, job] : jobs_) {
        if (job->TaskState.thread.joinable()) job->TaskState.thread.join();
    }
}

bool ManagedUpdateDownloadTransport::IsManagedGid(std::string_view gid) noexcept {
    return gid.size() == kGidPrefix.size() + kDigestLength && gid.substr(0, kGidPrefix.size()) == kGidPrefix &&
           AllLowerHex(gid.substr(kGidPrefix.size()));
}

std::string ManagedUpdateDownloadTransport::DigestFromGid(std::string_view gid) {
    if (!IsManagedGid(gid)) throw DownloadStateException("Not a managed update task.");
    return std::string(gid.substr(kGidPrefix.size()));
}

void ManagedUpdateDownloadTransport::ValidateUri(const platform::Uri& uri, std::string_view digest) const {
    aria2::ValidateUri(uri, digest, originPolicy_);
}

void ManagedUpdateDownloadTransport::RejectReparsePoint(const std::string& path) { aria2::RejectReparsePoint(path); }

bool ManagedUpdateDownloadTransport::IsWriterLockHeld(const std::string& lockPath) {
    RejectReparsePoint(lockPath);
    try {
        platform::File probe = platform::File::Open(lockPath, platform::FileMode::OpenOrCreate,
                                                    platform::FileAccess::ReadWrite, platform::FileShare::None);
        probe.Close();
        return false;
    } catch (const IOException& e) {
        if (IsHeldLockCode(e.ErrorCode())) return true;
        throw;
    }
}

bool ManagedUpdateDownloadTransport::HasCheckpointFile(std::string_view fileName) const {
    if (platform::GetFileName(fileName) != fileName) return false;
    return LoadCheckpoint(paths_.CheckpointPathOfFile(fileName)).has_value();
}

std::optional<Checkpoint> ManagedUpdateDownloadTransport::LoadCheckpoint(const std::string& path) const {
    return aria2::LoadCheckpoint(path, originPolicy_);
}

void ManagedUpdateDownloadTransport::SaveAsync(std::string_view digest, const Checkpoint& checkpoint) const {
    SaveCheckpointAsync(paths_, digest, checkpoint);
}

std::shared_ptr<ManagedUpdateDownloadTransport::Job> ManagedUpdateDownloadTransport::FindJob(
    const std::string& gid) const {
    std::lock_guard lock(tableMutex_);
    auto it = jobs_.find(gid);
    return it == jobs_.end() ? nullptr : it->second;
}

agent::TransportJob ManagedUpdateDownloadTransport::AddAsync(const agent::TransportAddRequest& request,
                                                             const platform::CancellationToken& token) {
    if (disposed_) throw ObjectDisposedException("The managed download transport is disposed.");

    const std::string& name = request.OutputFileName;
    const bool acceptable =
        name.size() == kDigestLength + kPartialSuffix.size() &&
        std::string_view(name).substr(kDigestLength) == kPartialSuffix &&
        AllLowerHex(std::string_view(name).substr(0, kDigestLength)) &&
        IsAcceptableDestination(request.DestinationDirectory, paths_) && request.ExpectedSize &&
        *request.ExpectedSize >= 0 && request.Uris.size() == 1;
    if (!acceptable) {
        throw DownloadStateException("Managed update download requires its signed content identity and destination.");
    }

    const std::string digest = name.substr(0, kDigestLength);
    const platform::Uri& uri = request.Uris.front();
    ValidateUri(uri, digest);
    paths_.EnsureCreated();
    const std::string gid = std::string(kGidPrefix) + digest;

    gate_->Wait(token);
    const platform::ScopeExit release([this] { gate_->Release(); });

    std::shared_ptr<Job> previous = FindJob(gid);
    if (previous && !previous->TaskState.IsDone()) return agent::TransportJob{gid};

    const std::optional<Checkpoint> loaded = LoadCheckpoint(paths_.CheckpointPath(digest));
    if (loaded && loaded->Size != *request.ExpectedSize) {
        throw DownloadStateException(kConflictingSizeMessage);
    }
    if (IsWriterLockHeld(paths_.WriterLockPath(digest))) return agent::TransportJob{gid};

    Checkpoint checkpoint;
    if (loaded) {
        checkpoint = *loaded;
        checkpoint.Uri = uri;
    } else {
        checkpoint = Checkpoint{kCheckpointSchema, std::string(kManagedBackend), uri, *request.ExpectedSize, 0,
                                std::nullopt, false};
    }

    auto job = std::make_shared<Job>(gid, digest, std::move(checkpoint));
    // A finished job's thread has ended or is about to; it is joined before
    // the job leaves the table.
    if (previous && previous->TaskState.thread.joinable()) previous->TaskState.thread.join();
    {
        std::lock_guard lock(tableMutex_);
        jobs_[gid] = job;
    }
    {
        std::lock_guard lock(job->TaskState.mutex);
        job->TaskState.done = false;
    }
    try {
        job->TaskState.thread = std::thread([this, job] {
            std::exception_ptr failure;
            try {
                RunAsync(*job);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(job->TaskState.mutex);
                job->TaskState.failure = failure;
                job->TaskState.done = true;
            }
            job->TaskState.changed.notify_all();
        });
    } catch (const std::system_error& e) {
        // No thread: the job must not stay live for ever.
        {
            std::lock_guard lock(job->TaskState.mutex);
            job->TaskState.done = true;
        }
        job->SetStatus(agent::TransportStatus{gid, agent::TransportState::Error, job->GetCheckpoint().Confirmed,
                                              job->GetCheckpoint().Size, std::string("managed_download_failed")});
        throw IOException(std::string("Could not start the transfer thread: ") + e.what());
    }
    return agent::TransportJob{gid};
}

agent::TransportStatus ManagedUpdateDownloadTransport::GetStatusAsync(std::string_view gid,
                                                                      const platform::CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    const std::string digest = DigestFromGid(gid);
    const std::string gidText(gid);
    if (std::shared_ptr<Job> job = FindJob(gidText)) return job->GetStatus();

    using agent::TransportState;
    const std::optional<Checkpoint> checkpoint = LoadCheckpoint(paths_.CheckpointPath(digest));
    if (!checkpoint) return agent::TransportStatus{gidText, TransportState::Removed, 0, 0, std::nullopt};
    if (checkpoint->Complete && platform::FileExists(paths_.PartialPath(digest))) {
        return agent::TransportStatus{gidText, TransportState::Complete, checkpoint->Size, checkpoint->Size,
                                      std::nullopt};
    }
    if (IsWriterLockHeld(paths_.WriterLockPath(digest))) {
        return agent::TransportStatus{gidText, TransportState::Active, checkpoint->Confirmed, checkpoint->Size,
                                      std::nullopt};
    }
    return agent::TransportStatus{gidText, TransportState::Removed, 0, checkpoint->Size, std::nullopt};
}

void ManagedUpdateDownloadTransport::PauseAsync(std::string_view gid, const platform::CancellationToken& token) {
    gate_->Wait(token);
    const platform::ScopeExit release([this] { gate_->Release(); });
    StopAsync(gid, token);
}

void ManagedUpdateDownloadTransport::StopAsync(std::string_view gid, const platform::CancellationToken& token) {
    const std::string digest = DigestFromGid(gid);
    std::shared_ptr<Job> job = FindJob(std::string(gid));
    if (!job) {
        if (IsWriterLockHeld(paths_.WriterLockPath(digest))) {
            throw DownloadStateException("The transfer is owned by another process; its writer must stop first.");
        }
        return;
    }
    // Cancel runs the registered callbacks on this thread before it returns.
    job->Cancellation.Cancel();
    job->TaskState.Wait(token);
}

void ManagedUpdateDownloadTransport::DisposeAsync() {
    if (disposed_.exchange(true)) return;
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(tableMutex_);
        for (auto& [gid, job] : jobs_) jobs.push_back(job);
    }
    for (auto& job : jobs) {
        try {
            job->Cancellation.Cancel();
        } catch (...) {
            // The registered callbacks only wake waits; none is expected to fail.
        }
    }
    std::exception_ptr firstFailure;
    for (auto& job : jobs) {
        try {
            job->TaskState.Wait({});
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
        if (job->TaskState.thread.joinable()) job->TaskState.thread.join();
    }
    ownedClient_.reset();
    gate_->Dispose();
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace halvern::aria2
