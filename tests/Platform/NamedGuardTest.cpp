#include "Platform/NamedGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "Platform/Errors.h"
#include "Platform/System.h"

namespace halvern::platform {
namespace {

// A name of this run only, so that nothing left by another test is met.
std::string FreshName() { return "HalvernBrowser.Test.Guard." + NewRandomHex32(); }

// TryTake on a thread of its own (a guard belongs to the thread that took it).
bool TakenElsewhere(const std::string& name) {
    bool took = false;
    std::thread([&] { took = NamedGuard::TryTake(name).has_value(); }).join();
    return took;
}

TEST(NamedGuard, OneHolderAtATimeWithItsPublishedValue) {
    const std::string name = FreshName();
    EXPECT_EQ(NamedGuard::ReadPublished(name), std::nullopt);
    {
        std::optional<NamedGuard> guard = NamedGuard::TryTake(name);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(TakenElsewhere(name));
        EXPECT_EQ(NamedGuard::ReadPublished(name), std::nullopt) << "nothing published yet";
        guard->Publish(0x1234'5678'9ABCull);
        EXPECT_EQ(NamedGuard::ReadPublished(name), 0x1234'5678'9ABCull);
        // A moved guard is still the one guard.
        NamedGuard moved = std::move(*guard);
        guard.reset();
        EXPECT_FALSE(TakenElsewhere(name));
        EXPECT_EQ(NamedGuard::ReadPublished(name), 0x1234'5678'9ABCull);
    }
    EXPECT_EQ(NamedGuard::ReadPublished(name), std::nullopt) << "released with its value";
    EXPECT_TRUE(TakenElsewhere(name));
}

TEST(NamedGuard, AHolderThatEndedWithoutReleasingLeavesAFreeGuard) {
    const std::string name = FreshName();
    // The holding thread ends with the guard still open, as a killed process would.
    std::unique_ptr<NamedGuard> leaked;
    std::thread([&] {
        auto guard = NamedGuard::TryTake(name);
        ASSERT_TRUE(guard);
        guard->Publish(7);
        leaked = std::make_unique<NamedGuard>(std::move(*guard));
    }).join();
    std::optional<NamedGuard> next = NamedGuard::TryTake(name);
    ASSERT_TRUE(next) << "an abandoned guard must be taken like a free one";
    EXPECT_EQ(NamedGuard::ReadPublished(name), std::nullopt) << "the last holder's value was left";
    (void)leaked.release();  // its handles go with the process
}

TEST(NamedGuard, RefusesANameWithABackslash) {
    EXPECT_THROW(NamedGuard::TryTake("a\\b"), ArgumentException);
    EXPECT_THROW(NamedGuard::TryTake(""), ArgumentException);
}

}  // namespace
}  // namespace halvern::platform
