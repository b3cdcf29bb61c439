#include "HalvernBrowser.Update.Aria2/PeriodicCheckpointSaves.h"

#include <utility>

#include "Platform/System.h"

namespace halvern::aria2 {

PeriodicCheckpointSaves::PeriodicCheckpointSaves(Checkpoint& working, int64_t everyBytes, uint32_t everyMs)
    : working_(working), everyBytes_(everyBytes), everyMs_(everyMs) {}

void PeriodicCheckpointSaves::Begin(Save save) {
    save_ = std::move(save);
    lastSavedPosition_ = working_.Confirmed;
    lastSaveTimeMs_ = platform::TickCountMs();
}

void PeriodicCheckpointSaves::Advance(int64_t position) {
    // A save that failed ends the copy as it would have inline.
    if (std::exception_ptr failure = work_.TakeEndedFailure()) std::rethrow_exception(Finish(failure));
    const uint64_t now = platform::TickCountMs();
    if (position - lastSavedPosition_ < everyBytes_ && now - lastSaveTimeMs_ < everyMs_) return;
    Settle();
    Checkpoint claimed = working_;
    claimed.Confirmed = position;
    savingPosition_ = position;
    // The copy goes on while it runs.
    work_.Run([this, claimed = std::move(claimed)] { save_(claimed); });
    lastSavedPosition_ = position;
    lastSaveTimeMs_ = now;
}

void PeriodicCheckpointSaves::Settle() {
    if (std::exception_ptr failure = Finish(work_.WaitQuietly())) std::rethrow_exception(failure);
}

void PeriodicCheckpointSaves::SettleQuietly() noexcept { Finish(work_.WaitQuietly()); }

std::exception_ptr PeriodicCheckpointSaves::Finish(std::exception_ptr failure) noexcept {
    const std::optional<int64_t> position = std::exchange(savingPosition_, std::nullopt);
    if (!failure && position) working_.Confirmed = *position;
    return failure;
}

}  // namespace halvern::aria2
