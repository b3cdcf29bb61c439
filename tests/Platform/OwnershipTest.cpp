#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Platform/Ownership.h"

namespace halvern::platform {
namespace {

std::vector<int> g_closed;

// Handles are numbers; 0 holds nothing. Every close is recorded.
struct RecordedTraits {
    using Type = int;
    static Type Invalid() noexcept { return 0; }
    static void Close(Type handle) noexcept { g_closed.push_back(handle); }
};
using Recorded = UniqueHandle<RecordedTraits>;

TEST(UniqueHandle, EveryHeldHandleIsClosedOnceWhereverOwnershipMoves) {
    g_closed.clear();
    {
        Recorded first(1);
        Recorded second(2);
        second = std::move(first);  // 2 goes, 1 moves over
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), 1);
        Recorded third(std::move(second));  // a move closes nothing
        EXPECT_EQ(g_closed, (std::vector<int>{2}));

        third.Reset(3);  // 1 goes
        EXPECT_EQ(third.Release(), 3);  // given up: never closed here
        EXPECT_FALSE(third);

        Recorded written(4);
        *written.Put() = 5;  // 4 goes before the call writes
        Recorded empty;
        empty.Reset();
        EXPECT_EQ(g_closed, (std::vector<int>{2, 1, 4}));
    }
    EXPECT_EQ(g_closed, (std::vector<int>{2, 1, 4, 5}));
}

TEST(UniqueHandle, AKernelHandleIsClosedWithItsOwner) {
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    DWORD flags = 0;
    { const KernelHandle event(raw); }
    EXPECT_FALSE(GetHandleInformation(raw, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(ScopeExit, RunsWhenTheScopeEndsByReturnOrByExceptionLastFirst) {
    std::vector<int> ran;
    const auto leave = [&](bool fail) {
        const ScopeExit first([&] { ran.push_back(1); });
        const ScopeExit second([&] { ran.push_back(2); });
        if (fail) throw std::runtime_error("failed");
    };
    leave(false);
    EXPECT_THROW(leave(true), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{2, 1, 2, 1}));
}

}  // namespace
}  // namespace halvern::platform
