#pragma once
// The in-process "managed-http" download backend: resumable single-connection
// HTTP(S) jobs, at most one per package, keyed by "http-" + the package's
// lowercase SHA-256. Each job runs the transfer loop on its own thread and
// writes the partial file in place beside its checkpoint file. Across
// processes, one writer per package is admitted by the package's writer lock
// file, held open with no sharing for as long as it writes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "HalvernBrowser.Update.Agent/TransportVocabulary.h"
#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/DownloadCheckpoint.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransportRules.h"
#include "Platform/Cancellation.h"
#include "Platform/Http.h"

namespace halvern::aria2 {

// Time-outs, waits and checkpoint cadence of the transfer loop. The defaults
// are the product's values; only tests change them.
struct TransferTimings {
    // From sending a request until its response headers.
    uint32_t ResponseHeadersTimeoutMs = 30000;
    // Longest time without body data.
    uint32_t IdleTimeoutMs = 120000;
    // Wait before the next attempt after a retryable status without
    // Retry-After: this times the attempt number.
    uint32_t RetryDelayPerAttemptMs = 250;
    // Retry-After delays are waited in pieces of at most this.
    uint32_t LongestRetryAfterPieceMs = 86400000;
    // Wait after a transient failure: (base + r) times the attempt number,
    // r uniform from 0 to the jitter inclusive.
    uint32_t TransientBaseDelayMs = 100;
    uint32_t TransientJitterMs = 250;
    // A checkpoint is saved during a body after this much progress or time.
    int64_t CheckpointBytes = 8388608;
    uint32_t CheckpointIntervalMs = 1000;
};

class ManagedUpdateDownloadTransport final {
public:
    // Without a client it makes its own WinHTTP client (no redirects, no
    // cookies, no decoding, 30 s connect time-out, pooled connections retired
    // after 120 s, no overall time-out) and disposes it with the transport; a
    // given client is never disposed here and must outlive the transport.
    // Without an origin policy the built-in https package rule applies.
    // Touches nothing on disk and starts nothing.
    explicit ManagedUpdateDownloadTransport(agent::UpdateRuntimePaths paths, platform::HttpClient* client = nullptr,
                                            OriginPolicy originPolicy = nullptr);
    // Disposes the transport when that was not done (failures are dropped).
    ~ManagedUpdateDownloadTransport();
    ManagedUpdateDownloadTransport(const ManagedUpdateDownloadTransport&) = delete;
    ManagedUpdateDownloadTransport& operator=(const ManagedUpdateDownloadTransport&) = delete;

    // "http-" followed by exactly 64 characters of '0'-'9' and 'a'-'f'.
    static bool IsManagedGid(std::string_view gid) noexcept;
    // The 64 digest characters; DownloadStateException "Not a managed update
    // task." for anything else.
    static std::string DigestFromGid(std::string_view gid);

    // The origin policy when set, else the built-in rule; raises
    // DownloadStateException on refusal.
    void ValidateUri(const platform::Uri& uri, std::string_view digest) const;
    // IOException "Reparse download file rejected." for an existing reparsed
    // file; a missing file passes.
    static void RejectReparsePoint(const std::string& path);
    // Opens and closes the lock file (creating it when missing): yes when the
    // open fails because another opener holds it (codes 11, 32, 33); other
    // failures reach the caller.
    static bool IsWriterLockHeld(const std::string& lockPath);
    // Yes when the bare file name, with ".aria2" added, names a valid
    // checkpoint in the partials store.
    bool HasCheckpointFile(std::string_view fileName) const;

    // The checkpoint reader and writer with this transport's origin policy.
    std::optional<Checkpoint> LoadCheckpoint(const std::string& path) const;
    void SaveAsync(std::string_view digest, const Checkpoint& checkpoint) const;

    // The refusal of an add whose checkpoint names another size.
    static constexpr const char* kConflictingSizeMessage = "Equivalent content has a conflicting signed size.";

    // Checks the request, then starts its job unless one is live here or the
    // package's writer is in another process; answers the gid either way.
    agent::TransportJob AddAsync(const agent::TransportAddRequest& request, const platform::CancellationToken& token);
    // Answers at once: the job's status, or one derived from the disk.
    agent::TransportStatus GetStatusAsync(std::string_view gid, const platform::CancellationToken& token);
    // Cancels the gid's job and returns when its transfer has ended.
    void PauseAsync(std::string_view gid, const platform::CancellationToken& token);
    // Cancels every job, waits for them and releases the owned client; a
    // second call does nothing.
    void DisposeAsync();
    // Yes when this transport has a job for the gid whose transfer has ended.
    bool HasEndedJob(std::string_view gid) const {
        const auto job = FindJob(std::string(gid));
        return job && job->TaskState.IsDone();
    }

    // Shortened waits for tests; set before the first add.
    void SetTransferTimings(const TransferTimings& timings) { timings_ = timings; }

private:
    // A mutex-like single slot whose wait the caller's token can end.
    class Gate {
    public:
        // OperationCanceledException when the token ends the wait;
        // ObjectDisposedException once disposed.
        void Wait(const platform::CancellationToken& token);
        void Release();
        void Dispose();

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool held_ = false;
        bool disposed_ = false;
    };

    // A job's transfer thread: awaitable, keeping the failure that escaped it.
    struct Task {
        std::mutex mutex;
        std::condition_variable changed;
        // A job's task counts as completed until its thread is started.
        bool done = true;
        std::exception_ptr failure;
        std::thread thread;

        // Waits for the end; the token ends the wait early with
        // OperationCanceledException. Raises the escaped failure.
        void Wait(const platform::CancellationToken& token);
        bool IsDone();
    };

    // One added transfer. Checkpoint and Status are replaced as whole records.
    class Job {
    public:
        Job(std::string gid, std::string digest, Checkpoint checkpoint);
        const std::string Gid;
        const std::string Digest;
        platform::CancellationSource Cancellation;
        Task TaskState;

        Checkpoint GetCheckpoint() const;
        void SetCheckpoint(Checkpoint checkpoint);
        agent::TransportStatus GetStatus() const;
        void SetStatus(agent::TransportStatus status);

    private:
        mutable std::mutex recordMutex_;
        Checkpoint checkpoint_;
        agent::TransportStatus status_;
    };

    struct TransferRun;
    enum class PassEnd { Completed, NextAttempt, SameAttempt };

    void StopAsync(std::string_view gid, const platform::CancellationToken& token);
    std::shared_ptr<Job> FindJob(const std::string& gid) const;

    // The transfer loop and its progress report (TransferLoop.cpp).
    void RunAsync(Job& job);
    void RunPasses(TransferRun& run);
    PassEnd RunRequest(TransferRun& run, int attempt);
    void ReportProgressAsync(TransferRun& run, int64_t position, const platform::CancellationToken& token);
    void RenewIdleBudget(TransferRun& run);
    void Publish(TransferRun& run);

    agent::UpdateRuntimePaths paths_;
    std::unique_ptr<platform::HttpClient> ownedClient_;
    platform::HttpClient* client_;
    OriginPolicy originPolicy_;
    TransferTimings timings_;
    mutable std::mutex tableMutex_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::unique_ptr<Gate> gate_;
    std::atomic<bool> disposed_{false};
};

}  // namespace halvern::aria2
