#pragma once
// The update operation lock: an exclusive open of "update-operation.lock".

#include <optional>
#include <string>

#include "Platform/Cancellation.h"
#include "Platform/Files.h"

namespace halvern::update::AppUpdateOperation {

inline constexpr const char* LockFileName = "update-operation.lock";

// The open lock handle, or none while another holder has it. Closing the
// handle releases the lock; the file stays.
std::optional<platform::File> TryAcquire(const std::string& directory);
// Retries every 100 ms until the lock is taken or the token is cancelled.
platform::File AcquireAsync(const std::string& directory, const platform::CancellationToken& token);

}  // namespace halvern::update::AppUpdateOperation
