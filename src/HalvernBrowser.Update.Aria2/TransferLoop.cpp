// The body of one managed job: holds the package's writer lock for the whole
// run, reconciles the checkpoint file with the partial file, and fetches the
// missing bytes with ranged GET requests in at most three attempts, saving a
// checkpoint only after the bytes it claims were flushed.

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "HalvernBrowser.Transfers/HttpRangeDownload.h"
#include "HalvernBrowser.Transfers/TransferErrorCodes.h"
#include "HalvernBrowser.Update.Aria2/ManagedUpdateDownloadTransport.h"
#include "HalvernBrowser.Update.Aria2/PeriodicCheckpointSaves.h"
#include "Platform/DateTime.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Ownership.h"
#include "Platform/System.h"

namespace halvern::aria2 {

namespace {

constexpr int kMaxAttempts = 3;
// Body data arrives every few kilobytes; the idle budget's timer is re-armed
// at most this often (and at least four times per budget). A renewal adds
// the interval to the budget, so a silent body ends no earlier than the
// budget after its last byte and at most this much later.
constexpr uint32_t kIdleRenewalMs = 1000;
constexpr const char* kManagedDownloadFailed = "managed_download_failed";

bool IsRetryableStatus(int status) noexcept { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Failures worth another attempt after a short random wait: network and disk
// I/O (not a refused response), a request that got no status, a time-out.
bool IsTransient(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpDownloadException&) {
        return false;
    } catch (const IOException&) {
        return true;
    } catch (const HttpRequestException& e) {
        return !e.StatusCode().has_value();
    } catch (const OperationCanceledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

int64_t SaturatingMultiply(int64_t value, int64_t factor) noexcept {
    if (value <= 0) return value * factor;
    if (value > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
    return value * factor;
}

// Back to byte 0 of the same package.
void Restart(Checkpoint& checkpoint) {
    checkpoint.Confirmed = 0;
    checkpoint.Validator.reset();
    checkpoint.Complete = false;
}

// The wait before the next attempt after a retryable status: as the server's
// Retry-After asks, else the attempt's share of the per-attempt delay.
int64_t RetryDelayMs(const platform::HttpResponse& response, int attempt, const TransferTimings& timings) {
    int64_t delayMs = static_cast<int64_t>(timings.RetryDelayPerAttemptMs) * attempt;
    if (const std::optional<platform::HttpRetryAfter> retryAfter = response.RetryAfter()) {
        if (retryAfter->DeltaSeconds) {
            delayMs = SaturatingMultiply(*retryAfter->DeltaSeconds, 1000);
        } else if (retryAfter->Date) {
            delayMs = (retryAfter->Date->UtcTicks() - platform::DateTimeOffset::UtcNow().UtcTicks()) /
                      platform::kTicksPerMillisecond;
        }
    }
    return delayMs;
}

// Waits in pieces, so that a delay longer than one timed wait can take is
// still waited in full; a cancelled token ends it.
void WaitForRetry(int64_t delayMs, const TransferTimings& timings, const platform::CancellationToken& token) {
    const int64_t piece = std::max<int64_t>(1, timings.LongestRetryAfterPieceMs);
    while (delayMs > 0) {
        const int64_t wait = std::min(delayMs, piece);
        platform::Delay(static_cast<uint32_t>(wait), token);
        delayMs -= wait;
    }
}

}  // namespace

struct ManagedUpdateDownloadTransport::TransferRun {
    TransferRun(Job& job, const TransferTimings& timings)
        : job(job), saves(working, timings.CheckpointBytes, timings.CheckpointIntervalMs) {}
    Job& job;
    Checkpoint working;
    platform::File writerLock;
    platform::File partial;
    // Per request.
    platform::CancellationSource* requestSource = nullptr;
    transfers::HttpDownloadResponse validated;
    PeriodicCheckpointSaves saves;
    // Renewed from the reading thread and from the HTTP stack's.
    std::mutex idleMutex;
    uint64_t idleArmedMs = 0;
};

void ManagedUpdateDownloadTransport::Publish(TransferRun& run) {
    run.job.SetCheckpoint(run.working);
    SaveAsync(run.job.Digest, run.working);
}

void ManagedUpdateDownloadTransport::RunAsync(Job& job) {
    TransferRun run(job, timings_);
    std::exception_ptr failure;
    try {
        RunPasses(run);
    } catch (...) {
        failure = std::current_exception();
    }
    run.partial.Close();
    run.writerLock.Close();
    if (!failure) return;

    // Every failure ends the run with a final state, so a poller never waits
    // for a job that can no longer change.
    const Checkpoint published = job.GetCheckpoint();
    agent::TransportStatus status{job.Gid, agent::TransportState::Error, published.Confirmed, published.Size,
                                  std::string(kManagedDownloadFailed)};
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        if (job.Cancellation.IsCancellationRequested()) {
            status.State = agent::TransportState::Paused;
            status.ErrorCode.reset();
        }
    } catch (const HttpDownloadException& e) {
        status.ErrorCode = e.Message();
    } catch (...) {
    }
    job.SetStatus(std::move(status));
}

void ManagedUpdateDownloadTransport::RunPasses(TransferRun& run) {
    Job& job = run.job;
    const std::string partialPath = paths_.PartialPath(job.Digest);
    const std::string lockPath = paths_.WriterLockPath(job.Digest);

    RejectReparsePoint(lockPath);
    run.writerLock = platform::File::Open(lockPath, platform::FileMode::OpenOrCreate, platform::FileAccess::ReadWrite,
                                          platform::FileShare::None);
    RejectReparsePoint(partialPath);
    run.partial = platform::File::Open(partialPath, platform::FileMode::OpenOrCreate, platform::FileAccess::ReadWrite,
                                       platform::FileShare::Read, platform::FileOptions::SequentialScan);

    const Checkpoint requested = job.GetCheckpoint();
    const std::optional<Checkpoint> loaded = LoadCheckpoint(paths_.CheckpointPath(job.Digest));
    if (loaded && loaded->Size == requested.Size && loaded->Confirmed <= run.partial.Length() &&
        (loaded->Confirmed <= 0 || loaded->Validator || loaded->Complete)) {
        run.working = *loaded;
        // A writer stopped between saving its last bytes and marking them
        // complete leaves every byte confirmed; asking for the range past the
        // end would only draw a 416, so the file stands as complete and its
        // hash is still checked by whoever takes it.
        if (run.working.Confirmed > 0 && run.working.Confirmed == run.working.Size) run.working.Complete = true;
    } else {
        run.working = requested;
        Restart(run.working);
    }
    run.working.Uri = requested.Uri;

    int attempt = 1;
    const platform::CancellationToken jobToken = job.Cancellation.Token();
    for (;;) {
        jobToken.ThrowIfCancellationRequested();
        run.partial.SetLength(run.working.Confirmed);
        run.partial.Seek(run.working.Confirmed);
        Publish(run);
        if (run.working.Complete && run.partial.Length() == run.working.Size) {
            run.partial.Close();
            job.SetStatus(agent::TransportStatus{job.Gid, agent::TransportState::Complete, run.working.Size,
                                                 run.working.Size, std::nullopt});
            return;
        }

        PassEnd end;
        try {
            end = RunRequest(run, attempt);
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            if (attempt >= kMaxAttempts || jobToken.IsCancellationRequested() || !IsTransient(failure)) throw;
            const uint64_t r = platform::RandomBelow(uint64_t{timings_.TransientJitterMs} + 1);
            const uint64_t delay = (timings_.TransientBaseDelayMs + r) * static_cast<uint64_t>(attempt);
            platform::Delay(static_cast<uint32_t>(std::min<uint64_t>(delay, 0xFFFFFFFEu)), jobToken);
            ++attempt;
            continue;
        }
        switch (end) {
            case PassEnd::Completed: return;
            case PassEnd::NextAttempt: ++attempt; break;
            case PassEnd::SameAttempt: break;
        }
    }
}

ManagedUpdateDownloadTransport::PassEnd ManagedUpdateDownloadTransport::RunRequest(TransferRun& run, int attempt) {
    Job& job = run.job;
    Checkpoint& w = run.working;
    const platform::CancellationToken jobToken = job.Cancellation.Token();

    platform::HttpRequest request("GET", *w.Uri);
    request.Headers().Set("Accept-Encoding", "identity");
    if (w.Confirmed > 0) {
        request.SetRangeFrom(w.Confirmed);
        request.Headers().Set("If-Range", w.Validator.value_or(""));
    }

    platform::CancellationSource requestSource = platform::CancellationSource::CreateLinked(jobToken);
    run.requestSource = &requestSource;
    const platform::ScopeExit sourceReset([&run] { run.requestSource = nullptr; });
    requestSource.CancelAfter(timings_.ResponseHeadersTimeoutMs);
    std::unique_ptr<platform::HttpResponse> response =
        client_->SendAsync(std::move(request), platform::HttpCompletionOption::ResponseHeadersRead,
                           requestSource.Token());
    const int status = response->StatusCode();

    if (attempt < kMaxAttempts && IsRetryableStatus(status)) {
        const int64_t delayMs = RetryDelayMs(*response, attempt, timings_);
        // Nothing more is read from this answer; its connection is not kept
        // through the wait.
        response.reset();
        WaitForRetry(delayMs, timings_, jobToken);
        return PassEnd::NextAttempt;
    }
    if (status < 200 || status > 299) {
        throw HttpRequestException("Response status code does not indicate success: " + std::to_string(status) + ".",
                                   status);
    }

    if (w.Confirmed > 0 && status == 200) {
        // The server ignored the range. The answer must stand as a fresh
        // download before the saved progress is given up.
        run.validated = transfers::HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, w.Size);
        Restart(w);
        run.partial.SetLength(0);
        run.partial.Seek(0);
    } else {
        try {
            run.validated = transfers::HttpRangeDownload::ValidateResponse(
                *response, w.Confirmed, w.Confirmed > 0 ? w.Validator : std::nullopt, w.Size);
        } catch (const HttpDownloadException& e) {
            if (e.Message() == transfers::TransferErrorCodes::RemoteChanged && w.Confirmed > 0 &&
                attempt < kMaxAttempts) {
                Restart(w);
                return PassEnd::NextAttempt;
            }
            throw;
        }
    }

    w.Validator = run.validated.Validator;
    Publish(run);

    // Flushed before it is claimed.
    run.saves.Begin([this, &run](const Checkpoint& claimed) {
        run.partial.Flush();
        run.job.SetCheckpoint(claimed);
        SaveAsync(run.job.Digest, claimed);
    });
    {
        std::lock_guard lock(run.idleMutex);
        run.idleArmedMs = platform::TickCountMs();
        requestSource.CancelAfter(timings_.IdleTimeoutMs);
    }
    // A read may wait for a whole buffer; bytes arriving meanwhile are
    // activity too. The observer is gone once the copy closes the body.
    response->SetBodyArrivalObserver([this, &run] { RenewIdleBudget(run); });
    // However the copy ends, a save still running finishes before anything
    // else touches the partial file or the checkpoint.
    const platform::ScopeExit settleSaves([&run] { run.saves.SettleQuietly(); });
    const int64_t end = transfers::HttpRangeDownload::CopyResponseAsync(
        *response, run.validated, run.partial, w.Confirmed, w.Size, nullptr,
        [this, &run](int64_t position, const platform::CancellationToken& token) {
            ReportProgressAsync(run, position, token);
        },
        requestSource.Token());
    run.saves.Settle();
    if (end != w.Size && status == 200) throw HttpDownloadException(transfers::TransferErrorCodes::RemoteTruncated);

    run.partial.Flush();
    w.Confirmed = end;
    w.Complete = end == w.Size;
    Publish(run);
    if (!w.Complete) return PassEnd::SameAttempt;

    run.partial.Close();
    job.SetStatus(agent::TransportStatus{job.Gid, agent::TransportState::Complete, end, w.Size, std::nullopt});
    return PassEnd::Completed;
}

void ManagedUpdateDownloadTransport::RenewIdleBudget(TransferRun& run) {
    const uint32_t interval = std::min(kIdleRenewalMs, timings_.IdleTimeoutMs / 4);
    const uint64_t now = platform::TickCountMs();
    std::lock_guard lock(run.idleMutex);
    if (!run.requestSource || now - run.idleArmedMs < interval) return;
    run.idleArmedMs = now;
    run.requestSource->CancelAfter(timings_.IdleTimeoutMs + interval);
}

void ManagedUpdateDownloadTransport::ReportProgressAsync(TransferRun& run, int64_t position,
                                                         const platform::CancellationToken&) {
    RenewIdleBudget(run);
    run.job.SetStatus(agent::TransportStatus{run.job.Gid, agent::TransportState::Active, position, run.working.Size,
                                             std::nullopt});
    // A body without a strong validator cannot be resumed, so its progress
    // is never claimed.
    if (!run.validated.Validator) return;
    run.saves.Advance(position);
}

}  // namespace halvern::aria2
