#pragma once
// The checkpoint saves during one body of the transfer loop. A save falls due
// after enough progress or time since the last; each runs on a pool thread
// beside the copy, one at a time, so the copy waits for the disk only when the
// save before is still running as the next one falls due. The position a save
// claims becomes the run's confirmed position once that save has ended well.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "HalvernBrowser.Update.Aria2/DownloadCheckpoint.h"
#include "Platform/ThreadPool.h"

namespace halvern::aria2 {

class PeriodicCheckpointSaves {
public:
    // Writes one claimed checkpoint; runs on the pool thread.
    using Save = std::function<void(const Checkpoint& claimed)>;

    // working is the run's checkpoint: each save claims a copy of it, and its
    // Confirmed moves on as saves end well.
    PeriodicCheckpointSaves(Checkpoint& working, int64_t everyBytes, uint32_t everyMs);

    // A body starts at the working position; from here on saves fall due and
    // are written by save.
    void Begin(Save save);
    // The copy has reached position. Raises the failure of a save that has
    // already ended; when a save is due, waits for the one before (raising its
    // failure) and starts one claiming position.
    void Advance(int64_t position);
    // Waits for the running save and raises its failure.
    void Settle();
    // Waits for the running save; its failure is dropped, for a copy that
    // ends with a failure of its own.
    void SettleQuietly() noexcept;

private:
    // Ends the bookkeeping of the last save: its position is adopted when it
    // succeeded. Answers its failure.
    std::exception_ptr Finish(std::exception_ptr failure) noexcept;

    Checkpoint& working_;
    const int64_t everyBytes_;
    const uint32_t everyMs_;
    Save save_;
    std::optional<int64_t> savingPosition_;
    int64_t lastSavedPosition_ = 0;
    uint64_t lastSaveTimeMs_ = 0;
    // Last, so that it waits for a running save before the rest goes.
    platform::SequentialWork work_;
};

}  // namespace halvern::aria2
