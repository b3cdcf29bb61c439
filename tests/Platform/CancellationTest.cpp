#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Cancellation.h"
#include "Platform/Errors.h"

namespace halvern::platform {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Cancellation, DefaultTokenNeverCancels) {
    const CancellationToken token;
    EXPECT_FALSE(token.CanBeCanceled());
    EXPECT_FALSE(token.IsCancellationRequested());
    EXPECT_NO_THROW(token.ThrowIfCancellationRequested());
    bool ran = false;
    CancellationRegistration registration = token.Register([&] { ran = true; });
    EXPECT_FALSE(token.WaitForCancellation(10));
    EXPECT_FALSE(ran);
}

TEST(Cancellation, CallbacksRunOnceOnTheCancellingThread) {
    CancellationSource source;
    const CancellationToken token = source.Token();
    EXPECT_TRUE(token.CanBeCanceled());
    std::vector<int> order;
    DWORD callbackThread = 0;
    CancellationRegistration first = token.Register([&] { order.push_back(1); });
    CancellationRegistration dropped = token.Register([&] { order.push_back(99); });
    CancellationRegistration second = token.Register([&] {
        order.push_back(2);
        callbackThread = GetCurrentThreadId();
    });
    dropped.Dispose();

    DWORD cancellingThread = 0;
    std::thread canceller([&] {
        cancellingThread = GetCurrentThreadId();
        source.Cancel();
        source.Cancel();
    });
    canceller.join();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));  // newest first
    EXPECT_EQ(callbackThread, cancellingThread);
    EXPECT_TRUE(token.IsCancellationRequested());
    EXPECT_TRUE(source.IsCancellationRequested());

    try {
        token.ThrowIfCancellationRequested();
        FAIL() << "no error";
    } catch (const OperationCanceledException& error) {
        EXPECT_TRUE(IsExactly<OperationCanceledException>(error));
    }

    // Registering on a cancelled token runs the callback at once, here.
    DWORD lateThread = 0;
    CancellationRegistration late = token.Register([&] { lateThread = GetCurrentThreadId(); });
    EXPECT_EQ(lateThread, GetCurrentThreadId());
    EXPECT_EQ(order.size(), 2u);
}

TEST(Cancellation, FailingCallbackDoesNotStopTheOthers) {
    CancellationSource source;
    bool ran = false;
    CancellationRegistration a = source.Token().Register([&] { ran = true; });
    CancellationRegistration b = source.Token().Register([] { throw std::runtime_error("callback"); });
    EXPECT_THROW(source.Cancel(), std::runtime_error);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, DisposeWaitsForARunningCallback) {
    CancellationSource source;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> finished{false};
    CancellationRegistration registration = source.Token().Register([&] {
        SetEvent(started);
        Sleep(300);
        finished = true;
    });
    std::thread canceller([&] { source.Cancel(); });
    ASSERT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
    registration.Dispose();
    EXPECT_TRUE(finished.load());
    canceller.join();
    CloseHandle(started);
}

TEST(Cancellation, CallbacksMayDisposeRegistrationsAndSourcesOfTheirOwnCancel) {
    CancellationSource parent;
    CancellationSource child = CancellationSource::CreateLinked(parent.Token());
    CancellationRegistration own;
    bool ran = false;
    own = child.Token().Register([&] {
        own.Dispose();  // must not wait for itself
        ran = true;
    });
    // A linked source destroyed by its own callback, inside the parent's cancel.
    auto selfDestroying = std::make_unique<CancellationSource>(CancellationSource::CreateLinked(parent.Token()));
    CancellationRegistration destroyer = selfDestroying->Token().Register([&] { selfDestroying.reset(); });
    // A linked source destroyed by a parent callback that runs before its link.
    auto dropped = std::make_unique<CancellationSource>(CancellationSource::CreateLinked(parent.Token()));
    bool droppedRan = false;
    CancellationRegistration droppedCallback = dropped->Token().Register([&] { droppedRan = true; });
    CancellationRegistration dropper = parent.Token().Register([&] { dropped.reset(); });

    parent.Cancel();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(child.IsCancellationRequested());
    EXPECT_EQ(selfDestroying, nullptr);
    EXPECT_EQ(dropped, nullptr);
    EXPECT_FALSE(droppedRan);
}

TEST(Cancellation, LinkedSources) {
    {
        CancellationSource a, b;
        CancellationSource linked = CancellationSource::CreateLinked(a.Token(), b.Token());
        b.Cancel();
        EXPECT_TRUE(linked.IsCancellationRequested());
        EXPECT_FALSE(a.IsCancellationRequested());
    }
    {
        CancellationSource a;
        CancellationSource linked = CancellationSource::CreateLinked(a.Token());
        CancellationSource grandchild = CancellationSource::CreateLinked(linked.Token(), CancellationToken());
        a.Cancel();
        EXPECT_TRUE(grandchild.IsCancellationRequested());
    }
    {
        // Cancelling the linked source leaves its parent alone.
        CancellationSource a;
        CancellationSource linked = CancellationSource::CreateLinked(a.Token());
        linked.Cancel();
        EXPECT_FALSE(a.IsCancellationRequested());
    }
    {
        CancellationSource a;
        a.Cancel();
        EXPECT_TRUE(CancellationSource::CreateLinked(CancellationToken(), a.Token()).IsCancellationRequested());
    }
    {
        // A linked source that is gone leaves nothing behind in its parent.
        CancellationSource a;
        { CancellationSource linked = CancellationSource::CreateLinked(a.Token()); }
        EXPECT_NO_THROW(a.Cancel());
    }
    {
        // Moving the source keeps the link.
        CancellationSource a;
        CancellationSource moved;
        moved = CancellationSource::CreateLinked(a.Token());
        CancellationSource again(std::move(moved));
        a.Cancel();
        EXPECT_TRUE(again.IsCancellationRequested());
    }
}

TEST(Cancellation, CancelAfterFiresNearItsTime) {
    CancellationSource source;
    DWORD timerThread = 0;
    CancellationRegistration registration = source.Token().Register([&] { timerThread = GetCurrentThreadId(); });
    const auto start = Clock::now();
    source.CancelAfter(200);
    EXPECT_FALSE(source.IsCancellationRequested());
    ASSERT_TRUE(source.Token().WaitForCancellation(10000));
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 180);
    EXPECT_LT(elapsed, 3000);
    EXPECT_NE(timerThread, 0u);
    EXPECT_NE(timerThread, GetCurrentThreadId());

    // No effect once cancelled.
    source.CancelAfter(10);
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, ReArmingReplacesTheDeadline) {
    {
        // Later: the first deadline passes without firing.
        CancellationSource source;
        const auto start = Clock::now();
        source.CancelAfter(200);
        Sleep(50);
        source.CancelAfter(900);
        EXPECT_FALSE(source.Token().WaitForCancellation(450));
        ASSERT_TRUE(source.Token().WaitForCancellation(10000));
        const int64_t elapsed = MillisecondsSince(start);
        EXPECT_GE(elapsed, 900);
        EXPECT_LT(elapsed, 4000);
    }
    {
        // Earlier: the long deadline is forgotten.
        CancellationSource source;
        const auto start = Clock::now();
        source.CancelAfter(60000);
        source.CancelAfter(100);
        ASSERT_TRUE(source.Token().WaitForCancellation(10000));
        EXPECT_LT(MillisecondsSince(start), 3000);
    }
    {
        // Re-armed many times in a row, as an idle time-out is: fires once, after the last.
        CancellationSource source;
        std::atomic<int> fired{0};
        CancellationRegistration registration = source.Token().Register([&] { ++fired; });
        const auto start = Clock::now();
        for (int i = 0; i < 20000; ++i) source.CancelAfter(300);
        const int64_t armedAt = MillisecondsSince(start);
        ASSERT_TRUE(source.Token().WaitForCancellation(10000));
        EXPECT_GE(MillisecondsSince(start), armedAt + 250);
        Sleep(50);
        EXPECT_EQ(fired.load(), 1);
    }
    {
        // An infinite delay disarms.
        CancellationSource source;
        source.CancelAfter(100);
        source.CancelAfter(INFINITE);
        EXPECT_FALSE(source.Token().WaitForCancellation(400));
    }
}

TEST(Cancellation, TimersOfManySourcesAndDestroyedSources) {
    {
        // A source destroyed while armed never fires and disturbs no other.
        CancellationSource doomed;
        doomed.CancelAfter(50);
    }
    std::vector<CancellationSource> sources(8);
    const auto start = Clock::now();
    for (size_t i = 0; i < sources.size(); ++i) sources[i].CancelAfter(static_cast<uint32_t>(400 - 40 * i));
    for (auto& source : sources) ASSERT_TRUE(source.Token().WaitForCancellation(10000));
    EXPECT_LT(MillisecondsSince(start), 4000);
}

TEST(Cancellation, WaitForCancellationTimesOutOrEndsEarly) {
    CancellationSource source;
    auto start = Clock::now();
    EXPECT_FALSE(source.Token().WaitForCancellation(150));
    EXPECT_GE(MillisecondsSince(start), 130);

    std::thread canceller([&] {
        Sleep(100);
        source.Cancel();
    });
    start = Clock::now();
    EXPECT_TRUE(source.Token().WaitForCancellation(20000));
    EXPECT_LT(MillisecondsSince(start), 5000);
    canceller.join();
    EXPECT_TRUE(source.Token().WaitForCancellation(0));
}

TEST(Cancellation, DelayEndsEarlyWhenCancelled) {
    {
        CancellationSource source;
        std::thread canceller([&] {
            Sleep(100);
            source.Cancel();
        });
        const auto start = Clock::now();
        EXPECT_THROW(Delay(20000, source.Token()), OperationCanceledException);
        EXPECT_LT(MillisecondsSince(start), 5000);
        canceller.join();
    }
    {
        CancellationSource source;
        source.CancelAfter(100);
        const auto start = Clock::now();
        EXPECT_THROW(Delay(20000, source.Token()), OperationCanceledException);
        EXPECT_LT(MillisecondsSince(start), 5000);
    }
    {
        CancellationSource source;
        source.Cancel();
        EXPECT_THROW(Delay(0, source.Token()), OperationCanceledException);
    }
    {
        CancellationSource source;
        const auto start = Clock::now();
        EXPECT_NO_THROW(Delay(120, source.Token()));
        EXPECT_NO_THROW(Delay(0, CancellationToken()));
        EXPECT_NO_THROW(Delay(50, CancellationToken()));
        EXPECT_GE(MillisecondsSince(start), 150);
    }
}

TEST(Cancellation, RegisterAndDisposeRaceWithCancel) {
    constexpr int kThreads = 4, kPerThread = 500;
    for (int round = 0; round < 10; ++round) {
        CancellationSource source;
        std::vector<std::atomic<int>> runs(kThreads * kPerThread);
        std::vector<std::vector<CancellationRegistration>> held(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const int index = t * kPerThread + i;
                    CancellationRegistration registration = source.Token().Register([&runs, index] { ++runs[index]; });
                    // Odd ones are kept; even ones are dropped at once.
                    if (i % 2 == 1) held[t].push_back(std::move(registration));
                }
            });
        }
        Sleep(1);
        source.Cancel();
        for (auto& thread : threads) thread.join();
        for (int index = 0; index < kThreads * kPerThread; ++index) {
            if (index % 2 == 1) {
                ASSERT_EQ(runs[index].load(), 1) << index;  // before the cancel or at once after it
            } else {
                ASSERT_LE(runs[index].load(), 1) << index;
            }
        }
    }
}

}  // namespace
}  // namespace halvern::platform
