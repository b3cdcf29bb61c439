#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "HalvernBrowser.Update.Aria2/ManagedTransportFixture.h"
#include "Platform/Files.h"
#include "Platform/System.h"

namespace halvern::aria2 {
namespace {

using test::TestHttpRequest;
using test::TestHttpResponse;

class KillResumeTest : public testing::ManagedTransportTest {
protected:
    std::vector<std::string> ChildArguments() const {
        return {paths_.Root(), PackageUrl(), digest_, std::to_string(package_.size()), std::to_string(128 * 1024),
                "40"};
    }

    // What the disk promises after a writer died: the range the next run
    // must ask for ("" for a start at byte 0), or none when the package is
    // complete.
    std::optional<std::string> CheckDiskAfterKill(int round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
        const std::string partial = platform::FileExists(PartialPath()) ? ReadPartial() : std::string();
        const std::optional<Checkpoint> checkpoint = DiskCheckpoint();
        if (!checkpoint) return std::string();
        EXPECT_LE(checkpoint->Confirmed, static_cast<int64_t>(partial.size()))
            << "the checkpoint claims bytes the partial file does not hold";
        const size_t confirmed = static_cast<size_t>(std::min<int64_t>(checkpoint->Confirmed, partial.size()));
        EXPECT_TRUE(partial.compare(0, confirmed, package_, 0, confirmed) == 0)
            << "the confirmed bytes differ from the package";
        if (checkpoint->Complete && checkpoint->Confirmed == static_cast<int64_t>(package_.size())) return std::nullopt;
        if (checkpoint->Confirmed > 0 && checkpoint->Validator) return "bytes=" + std::to_string(checkpoint->Confirmed) + "-";
        return std::string();
    }

    void ExpectRunStartedAt(size_t firstRequest, const std::string& range, int round) {
        const std::vector<TestHttpRequest> requests = server_.Requests();
        if (firstRequest >= requests.size()) return;  // killed before it asked
        const TestHttpRequest& request = requests[firstRequest];
        if (range.empty()) {
            EXPECT_EQ(request.Header("Range"), std::nullopt) << "run " << round;
            EXPECT_EQ(request.Header("If-Range"), std::nullopt) << "run " << round;
        } else {
            EXPECT_EQ(request.Header("Range"), range) << "run " << round;
            EXPECT_EQ(request.Header("If-Range"), "\"k1\"") << "run " << round;
        }
    }
};

TEST_F(KillResumeTest, AKilledWriterLeavesOnlyDurableClaimsAndTheNextRunResumes) {
    UsePackage(testing::MakePackage(3 * 1024 * 1024, 7));
    server_.SetHandler([this](const TestHttpRequest& request) {
        TestHttpResponse response = test::ServeContent(request, package_, "\"k1\"");
        response.ChunkSize = 32 * 1024;
        response.ChunkDelayMs = 40;
        return response;
    });
    const unsigned seed = static_cast<unsigned>(platform::TickCountMs());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killDelayMs(0, 900);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::string expectedRange;  // the first run starts at byte 0
    int kills = 0;
    int resumedRuns = 0;
    for (int round = 1; round <= 12; ++round) {
        const size_t firstRequest = server_.RequestCount();
        {
            test::ChildProcess child(test::HelperPath("managed-download-child.exe"), ChildArguments());
            ASSERT_EQ(child.ReadLine(), std::optional<std::string>("ADDED"));
            platform::SleepMs(static_cast<uint32_t>(killDelayMs(random)));
            child.Kill();
            ++kills;
        }
        ExpectRunStartedAt(firstRequest, expectedRange, round);
        if (!expectedRange.empty() && server_.RequestCount() > firstRequest) ++resumedRuns;

        const std::optional<std::string> next = CheckDiskAfterKill(round);
        if (!next) {
            // Finished before the kill: prove it and start the package over.
            EXPECT_EQ(testing::DigestOf(ReadPartial()), digest_);
            platform::DeleteFileIfExists(CheckpointPath());
            platform::DeleteFileIfExists(PartialPath());
            expectedRange.clear();
        } else {
            expectedRange = *next;
        }
    }
    EXPECT_GE(kills, 10);
    EXPECT_GE(resumedRuns, 1);

    // The last run is left alone and must end with the package's hash.
    const size_t firstRequest = server_.RequestCount();
    test::ChildProcess child(test::HelperPath("managed-download-child.exe"), ChildArguments());
    std::optional<std::string> line;
    std::string done;
    while ((line = child.ReadLine(60000))) {
        if (line->rfind("DONE", 0) == 0) done = *line;
    }
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(done, "DONE 3 " + std::to_string(package_.size()) + " " + std::to_string(package_.size()) + " -");
    ExpectRunStartedAt(firstRequest, expectedRange, 13);
    EXPECT_EQ(testing::DigestOf(ReadPartial()), digest_);
    const std::optional<Checkpoint> checkpoint = DiskCheckpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_TRUE(checkpoint->Complete);
}

}  // namespace
}  // namespace halvern::aria2
