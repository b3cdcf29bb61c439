#include "HalvernBrowser.Update/AppUpdateOperation.h"

#include "Platform/Errors.h"
#include "Platform/Paths.h"

namespace halvern::update::AppUpdateOperation {

std::optional<platform::File> TryAcquire(const std::string& directory) {
    platform::CreateDirectories(directory);
    const std::string path = platform::CombinePath(directory, LockFileName);
    try {
        return platform::File::Open(path, platform::FileMode::OpenOrCreate, platform::FileAccess::ReadWrite,
                                    platform::FileShare::None);
    } catch (const IOException& error) {
        // Only another opener's hold means "try later"; any other failure is real.
        if (IsHeldLockCode(error.ErrorCode())) return std::nullopt;
        throw;
    }
}

platform::File AcquireAsync(const std::string& directory, const platform::CancellationToken& token) {
    while (true) {
        token.ThrowIfCancellationRequested();
        if (std::optional<platform::File> lock = TryAcquire(directory)) return std::move(*lock);
        platform::Delay(100, token);
    }
}

}  // namespace halvern::update::AppUpdateOperation
