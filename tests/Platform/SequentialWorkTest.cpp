#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "Platform/System.h"
#include "Platform/ThreadPool.h"

namespace halvern::platform {
namespace {

TEST(SequentialWork, PiecesRunInOrderOneAtATimeOffTheCallersThread) {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCaller{false};
    std::vector<int> order;  // written by one piece at a time only
    const uint32_t caller = GetCurrentThreadId();
    {
        SequentialWork work;
        for (int i = 0; i < 20; ++i) {
            work.Run([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (GetCurrentThreadId() == caller) onCaller = true;
                SleepMs(2);
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        work.Wait();
        EXPECT_EQ(order.size(), 20u);
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onCaller);
}

TEST(SequentialWork, AFailureIsRaisedOnceToWhoeverWaitsNext) {
    SequentialWork work;
    work.Run([] { throw std::runtime_error("disk full"); });
    // Whether it has ended yet or not, the next Run waits and raises it.
    EXPECT_THROW(work.Run([] {}), std::runtime_error);
    EXPECT_NO_THROW(work.Wait());

    work.Run([] { throw std::runtime_error("disk full"); });
    EXPECT_NE(work.WaitQuietly(), nullptr);
    EXPECT_EQ(work.TakeEndedFailure(), nullptr);

    work.Run([] { throw std::runtime_error("disk full"); });
    std::exception_ptr taken;
    for (int i = 0; i < 1000 && !taken; ++i) {
        taken = work.TakeEndedFailure();
        if (!taken) SleepMs(1);
    }
    EXPECT_NE(taken, nullptr);
    EXPECT_NO_THROW(work.Wait());
}

TEST(SequentialWork, DestructionWaitsForTheRunningPiece) {
    std::atomic<bool> finished{false};
    {
        SequentialWork work;
        work.Run([&] {
            SleepMs(200);
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace halvern::platform
