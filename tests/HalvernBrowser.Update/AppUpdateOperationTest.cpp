#include <gtest/gtest.h>

#include <thread>

#include "HalvernBrowser.Update/AppUpdateOperation.h"
#include "Platform/Cancellation.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/System.h"
#include "support/TestSupport.h"

namespace halvern::update {
namespace {

using test::ChildProcess;
using test::HelperPath;
using test::TempDirectory;

TEST(OperationLock, CreatesTheDirectoryAndExcludesASecondOpener) {
    TempDirectory dir;
    const std::string status = dir / "a\\b\\status";
    std::optional<platform::File> first = AppUpdateOperation::TryAcquire(status);
    ASSERT_TRUE(first.has_value() && first->IsOpen());
    EXPECT_TRUE(platform::FileExists(status + "\\update-operation.lock"));
    // The handle is exclusive even within one process.
    EXPECT_FALSE(AppUpdateOperation::TryAcquire(status).has_value());
    first->Close();
    std::optional<platform::File> second = AppUpdateOperation::TryAcquire(status);
    EXPECT_TRUE(second.has_value());
    second.reset();
    EXPECT_TRUE(platform::FileExists(status + "\\update-operation.lock"));
    EXPECT_EQ(platform::ReadAllBytes(status + "\\update-operation.lock"), "");  // nothing is written
}

TEST(OperationLock, OtherFailuresPropagate) {
    TempDirectory dir;
    // A file where the directory should be: the directory cannot be created.
    platform::WriteAllBytes(dir / "blocked", "x");
    EXPECT_THROW(AppUpdateOperation::TryAcquire(dir / "blocked"), IOException);
    EXPECT_THROW(AppUpdateOperation::TryAcquire(dir / "blocked\\status"), IOException);
    // A directory under the lock file's name cannot be opened as the lock.
    platform::CreateDirectories(dir / "dir-lock\\update-operation.lock");
    EXPECT_THROW(AppUpdateOperation::TryAcquire(dir / "dir-lock"), Exception);
}

TEST(OperationLock, SecondProcessHoldsItUntilItCloses) {
    TempDirectory dir;
    const std::string lockPath = dir / "update-operation.lock";
    ChildProcess holder(HelperPath("file-holder.exe"), {lockPath, "rw", "none", "60000"});
    ASSERT_EQ(holder.ReadLine(), "HOLDING");

    EXPECT_FALSE(AppUpdateOperation::TryAcquire(dir.Path()).has_value());

    // Release after a while from another thread; the waiter must notice within a few polls.
    uint64_t releasedAt = 0;
    std::thread releaser([&] {
        platform::SleepMs(600);
        holder.WriteLine("");
        if (holder.ReadLine() == "RELEASED") releasedAt = platform::TickCountMs();
    });
    const uint64_t start = platform::TickCountMs();
    platform::File lock = AppUpdateOperation::AcquireAsync(dir.Path(), platform::CancellationToken());
    const uint64_t acquiredAt = platform::TickCountMs();
    releaser.join();
    EXPECT_TRUE(lock.IsOpen());
    EXPECT_GE(acquiredAt - start, 500u);  // it really waited for the holder
    ASSERT_NE(releasedAt, 0u);
    // The holder prints after closing; the pipe adds some delay, so allow a
    // generous margin beyond the 100 ms poll.
    const int64_t lag = static_cast<int64_t>(acquiredAt) - static_cast<int64_t>(releasedAt);
    EXPECT_LE(lag, 300) << "acquired " << lag << " ms after the release";
    std::printf("lock taken %lld ms after the holder reported its release\n", static_cast<long long>(lag));
    EXPECT_EQ(holder.Wait(), 0);
    lock.Close();
    EXPECT_TRUE(platform::FileExists(lockPath));
}

TEST(OperationLock, WaitEndsWhenCancelled) {
    TempDirectory dir;
    std::optional<platform::File> held = AppUpdateOperation::TryAcquire(dir.Path());
    ASSERT_TRUE(held.has_value());

    platform::CancellationSource source;
    source.CancelAfter(250);
    const uint64_t start = platform::TickCountMs();
    EXPECT_THROW(AppUpdateOperation::AcquireAsync(dir.Path(), source.Token()), OperationCanceledException);
    const uint64_t elapsed = platform::TickCountMs() - start;
    EXPECT_GE(elapsed, 200u);
    EXPECT_LT(elapsed, 2000u);

    // An already cancelled token fails before trying, even with the lock free.
    held.reset();
    EXPECT_THROW(AppUpdateOperation::AcquireAsync(dir.Path(), source.Token()), OperationCanceledException);
}

}  // namespace
}  // namespace halvern::update
