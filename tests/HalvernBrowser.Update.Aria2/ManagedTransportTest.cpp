#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HalvernBrowser.Update.Aria2/ManagedTransportFixture.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace halvern::aria2 {
namespace {

using agent::TransportState;
using testing::ManagedTransportTest;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kRequestRefused = "Managed update download requires its signed content identity and destination.";
const char* const kOwnedElsewhere = "The transfer is owned by another process; its writer must stop first.";

template <class Kind, class Action>
std::string MessageOf(Action&& action) {
    try {
        action();
    } catch (const Kind& e) {
        return e.Message();
    }
    return "(no error)";
}

// Holds a file open with no sharing in another process until destroyed.
class ForeignWriter {
public:
    explicit ForeignWriter(const std::string& path)
        : child_(test::HelperPath("file-holder.exe"), {path, "rw", "none", "60000"}) {
        holding_ = child_.ReadLine() == std::optional<std::string>("HOLDING");
    }
    ~ForeignWriter() {
        child_.WriteLine("");
        child_.Wait(10000);
    }
    bool Holding() const { return holding_; }

private:
    test::ChildProcess child_;
    bool holding_ = false;
};

TEST(ManagedGid, OnlyHttpPrefixAndLowercaseDigestAreManaged) {
    const std::pair<std::string, bool> cases[] = {
        {"http-" + kDigest, true},
        {"HTTP-" + kDigest, false},
        {"http-" + std::string(63, 'a'), false},
        {"http-" + kDigest + "0", false},
        {"http-0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"http-" + std::string(63, 'a') + "g", false},
        {"https" + kDigest, false},
        {kDigest, false},
        {"", false},
    };
    for (const auto& [gid, managed] : cases) {
        EXPECT_EQ(ManagedUpdateDownloadTransport::IsManagedGid(gid), managed) << gid;
        if (managed) {
            EXPECT_EQ(ManagedUpdateDownloadTransport::DigestFromGid(gid), kDigest);
        } else {
            EXPECT_EQ(MessageOf<DownloadStateException>([&] { ManagedUpdateDownloadTransport::DigestFromGid(gid); }),
                      "Not a managed update task.")
                << gid;
        }
    }
}

TEST_F(ManagedTransportTest, RequestsWithoutTheirIdentityOrDestinationAreRefused) {
    UsePackage(testing::MakePackage(1000));
    ServePackage();
    auto transport = MakeTransport();
    const std::string upper = platform::AsciiUpper(digest_);
    const platform::Uri uri = platform::Uri::ParseAbsolute(PackageUrl());

    struct Case {
        const char* what;
        agent::TransportAddRequest request;
    };
    std::vector<Case> cases;
    auto base = [&] { return Request(); };
    cases.push_back({"upper-case digest", base()});
    cases.back().request.OutputFileName = upper + ".hupd.part";
    cases.push_back({"other suffix", base()});
    cases.back().request.OutputFileName = digest_ + ".hupd.prt";
    cases.push_back({"extra character", base()});
    cases.back().request.OutputFileName = digest_ + ".hupd.part0";
    cases.push_back({"bare digest", base()});
    cases.back().request.OutputFileName = digest_;
    cases.push_back({"other directory", base()});
    cases.back().request.DestinationDirectory = paths_.ObjectsDirectory();
    cases.push_back({"trailing separator", base()});
    cases.back().request.DestinationDirectory = paths_.PartialsDirectory() + "\\";
    cases.push_back({"empty directory", base()});
    cases.back().request.DestinationDirectory.clear();
    cases.push_back({"no size", base()});
    cases.back().request.ExpectedSize.reset();
    cases.push_back({"negative size", base()});
    cases.back().request.ExpectedSize = -1;
    cases.push_back({"two URIs", base()});
    cases.back().request.Uris.push_back(uri);
    cases.push_back({"no URI", base()});
    cases.back().request.Uris.clear();
    for (const Case& c : cases) {
        EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->AddAsync(c.request, {}); }), kRequestRefused)
            << c.what;
    }
    EXPECT_EQ(server_.RequestCount(), 0u);

    // The destination is compared as a full path, ignoring case.
    agent::TransportAddRequest spelled = base();
    spelled.DestinationDirectory = platform::AsciiUpper(paths_.Root()) + "\\partials\\.\\SHA256";
    EXPECT_EQ(transport->AddAsync(spelled, {}).Gid, Gid());
    EXPECT_EQ(WaitForFinal(*transport).State, TransportState::Complete);
}

TEST_F(ManagedTransportTest, AnEmptyPackageIsAccepted) {
    UsePackage("");
    ServePackage();
    auto transport = MakeTransport();
    EXPECT_EQ(transport->AddAsync(Request(), {}).Gid, Gid());
    const agent::TransportStatus status = WaitForFinal(*transport);
    EXPECT_EQ(status.State, TransportState::Complete);
    EXPECT_EQ(status.TotalLength, 0);
    EXPECT_TRUE(platform::FileExists(PartialPath()));
}

TEST_F(ManagedTransportTest, TheUriRuleOrThePolicyDecidesBeforeAnythingIsCreated) {
    UsePackage(testing::MakePackage(100));
    // Without a policy only https package URLs pass; the server's URL is http.
    ManagedUpdateDownloadTransport builtIn(paths_);
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { builtIn.AddAsync(Request(), {}); }),
              "Managed download URI must match the HTTPS package digest.");

    std::string seenDigest;
    ManagedUpdateDownloadTransport refusing(paths_, nullptr, [&](const platform::Uri&, std::string_view digest) {
        seenDigest = std::string(digest);
        return false;
    });
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { refusing.AddAsync(Request(), {}); }),
              "Download URI is outside the selected release origin.");
    EXPECT_EQ(seenDigest, digest_);
    EXPECT_FALSE(platform::DirectoryExists(paths_.Root()));
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ManagedTransportTest, AddingALiveGidAgainKeepsTheRunningJob) {
    UsePackage(testing::MakePackage(2000));
    server_.SetHandler([this](const test::TestHttpRequest& request) {
        test::TestHttpResponse response = test::ServeContent(request, package_, "\"v1\"");
        response.HeaderDelayMs = 1500;
        return response;
    });
    auto transport = MakeTransport();
    EXPECT_EQ(transport->AddAsync(Request(), {}).Gid, Gid());
    agent::TransportAddRequest other = Request(999);
    other.Uris = {platform::Uri::ParseAbsolute(server_.Url("/elsewhere"))};
    EXPECT_EQ(transport->AddAsync(other, {}).Gid, Gid());

    const agent::TransportStatus status = WaitForFinal(*transport);
    EXPECT_EQ(status.State, TransportState::Complete);
    EXPECT_EQ(status.TotalLength, 2000);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].Target, "/packages/sha256/" + digest_);
    EXPECT_EQ(ReadPartial(), package_);
}

TEST_F(ManagedTransportTest, AFinishedJobIsReplacedByTheNextAddFromTheDisk) {
    UsePackage(testing::MakePackage(3000));
    ServePackage();
    auto transport = MakeTransport();
    transport->AddAsync(Request(), {});
    ASSERT_EQ(WaitForFinal(*transport).State, TransportState::Complete);
    // The next job starts from the complete checkpoint and sends nothing.
    transport->AddAsync(Request(), {});
    const agent::TransportStatus status = WaitForFinal(*transport);
    EXPECT_EQ(status.State, TransportState::Complete);
    EXPECT_EQ(status.CompletedLength, 3000);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ManagedTransportTest, ACheckpointOfAnotherSizeRefusesTheAddEvenWhileAnotherProcessWrites) {
    UsePackage(testing::MakePackage(1000));
    ServePackage();
    WriteCheckpoint(10, "\"v1\"", false, 2000);
    auto transport = MakeTransport();
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->AddAsync(Request(), {}); }),
              "Equivalent content has a conflicting signed size.");
    {
        ForeignWriter writer(LockPath());
        ASSERT_TRUE(writer.Holding());
        EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->AddAsync(Request(), {}); }),
                  "Equivalent content has a conflicting signed size.");
    }
    EXPECT_EQ(transport->GetStatusAsync(Gid(), {}).State, TransportState::Removed);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ManagedTransportTest, AWriterInAnotherProcessOwnsThePackage) {
    UsePackage(testing::MakePackage(1000));
    ServePackage();
    paths_.EnsureCreated();
    auto transport = MakeTransport();
    {
        ForeignWriter writer(LockPath());
        ASSERT_TRUE(writer.Holding());

        EXPECT_EQ(transport->AddAsync(Request(), {}).Gid, Gid());
        agent::TransportStatus status = transport->GetStatusAsync(Gid(), {});
        EXPECT_EQ(status.State, TransportState::Removed);
        EXPECT_EQ(status.CompletedLength, 0);
        EXPECT_EQ(status.TotalLength, 0);

        // The other writer's progress is read from its checkpoint file.
        WriteCheckpoint(400, "\"v1\"", false);
        status = transport->GetStatusAsync(Gid(), {});
        EXPECT_EQ(status.State, TransportState::Active);
        EXPECT_EQ(status.CompletedLength, 400);
        EXPECT_EQ(status.TotalLength, 1000);
        EXPECT_FALSE(status.ErrorCode);

        EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->PauseAsync(Gid(), {}); }), kOwnedElsewhere);
        EXPECT_TRUE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
    }
    // Once that writer is gone nothing here owns the package.
    const agent::TransportStatus status = transport->GetStatusAsync(Gid(), {});
    EXPECT_EQ(status.State, TransportState::Removed);
    EXPECT_EQ(status.CompletedLength, 0);
    EXPECT_EQ(status.TotalLength, 1000);
    EXPECT_NO_THROW(transport->PauseAsync(Gid(), {}));
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ManagedTransportTest, TwoTransportsNeverBothWriteOnePackage) {
    UsePackage(testing::MakePackage(256 * 1024));
    server_.SetHandler([this](const test::TestHttpRequest& request) {
        test::TestHttpResponse response = test::ServeContent(request, package_, "\"v1\"");
        response.ChunkSize = 16 * 1024;
        response.ChunkDelayMs = 50;
        return response;
    });
    TransferTimings timings = testing::FastTimings();
    timings.CheckpointIntervalMs = 50;
    auto first = MakeTransport(timings);
    auto second = MakeTransport(timings);
    first->AddAsync(Request(), {});
    // Wait until the first job holds the lock and has saved some progress.
    const uint64_t end = platform::TickCountMs() + 10000;
    while (first->GetStatusAsync(Gid(), {}).State != TransportState::Active && platform::TickCountMs() < end) {
        platform::SleepMs(5);
    }
    platform::SleepMs(200);
    EXPECT_EQ(second->AddAsync(Request(), {}).Gid, Gid());
    const agent::TransportStatus seen = second->GetStatusAsync(Gid(), {});
    EXPECT_EQ(seen.State, TransportState::Active);
    EXPECT_EQ(seen.TotalLength, 256 * 1024);
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { second->PauseAsync(Gid(), {}); }), kOwnedElsewhere);

    EXPECT_EQ(WaitForFinal(*first).State, TransportState::Complete);
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(second->GetStatusAsync(Gid(), {}).State, TransportState::Complete);
    EXPECT_EQ(ReadPartial(), package_);
}

TEST_F(ManagedTransportTest, StatusWithoutAJobComesFromTheDisk) {
    UsePackage(testing::MakePackage(500));
    auto transport = MakeTransport();
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->GetStatusAsync("http-" + kDigest + "x", {}); }),
              "Not a managed update task.");
    EXPECT_EQ(MessageOf<DownloadStateException>([&] { transport->PauseAsync("gid", {}); }),
              "Not a managed update task.");
    platform::CancellationSource cancelled;
    cancelled.Cancel();
    EXPECT_THROW(transport->GetStatusAsync(Gid(), cancelled.Token()), OperationCanceledException);

    WriteCheckpoint(500, "\"v1\"", true);
    WritePartial(package_);
    agent::TransportStatus status = transport->GetStatusAsync(Gid(), {});
    EXPECT_EQ(status.State, TransportState::Complete);
    EXPECT_EQ(status.CompletedLength, 500);
    EXPECT_EQ(status.TotalLength, 500);

    platform::DeleteFileIfExists(PartialPath());
    status = transport->GetStatusAsync(Gid(), {});
    EXPECT_EQ(status.State, TransportState::Removed);
    EXPECT_EQ(status.CompletedLength, 0);
    EXPECT_EQ(status.TotalLength, 500);
}

TEST_F(ManagedTransportTest, PausingAGidWithoutJobOrWriterReturnsAndCreatesTheLockFile) {
    UsePackage(testing::MakePackage(10));
    paths_.EnsureCreated();
    auto transport = MakeTransport();
    EXPECT_FALSE(platform::FileExists(LockPath()));
    transport->PauseAsync(Gid(), {});
    EXPECT_TRUE(platform::FileExists(LockPath()));
    EXPECT_EQ(transport->GetStatusAsync(Gid(), {}).State, TransportState::Removed);
}

TEST_F(ManagedTransportTest, ACancelledCallerGetsNoJob) {
    UsePackage(testing::MakePackage(10));
    ServePackage();
    auto transport = MakeTransport();
    platform::CancellationSource cancelled;
    cancelled.Cancel();
    EXPECT_THROW(transport->AddAsync(Request(), cancelled.Token()), OperationCanceledException);
    EXPECT_EQ(transport->GetStatusAsync(Gid(), {}).State, TransportState::Removed);
    EXPECT_THROW(transport->PauseAsync(Gid(), cancelled.Token()), OperationCanceledException);
    platform::SleepMs(100);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ManagedTransportTest, HasCheckpointFileTakesOnlyBareNamesOfValidCheckpoints) {
    UsePackage(testing::MakePackage(10));
    auto transport = MakeTransport();
    const std::string name = agent::UpdateRuntimePaths::PartialFileName(digest_);
    EXPECT_FALSE(transport->HasCheckpointFile(name));
    WriteCheckpoint(0, std::nullopt, false);
    EXPECT_TRUE(transport->HasCheckpointFile(name));
    EXPECT_FALSE(transport->HasCheckpointFile("sha256\\" + name));
    EXPECT_FALSE(transport->HasCheckpointFile(paths_.PartialsDirectory() + "\\" + name));
    platform::WriteAllBytes(CheckpointPath(), "{\"schema\":2}");
    EXPECT_FALSE(transport->HasCheckpointFile(name));
}

TEST_F(ManagedTransportTest, DisposalPausesLiveJobsOnceAndRefusesLaterAdds) {
    UsePackage(testing::MakePackage(1000));
    server_.SetHandler([](const test::TestHttpRequest&) {
        test::TestHttpResponse response;
        response.StallBeforeHeaders = true;
        return response;
    });
    TransferTimings timings = testing::FastTimings();
    timings.ResponseHeadersTimeoutMs = 60000;
    auto transport = MakeTransport(timings);
    transport->AddAsync(Request(), {});
    const uint64_t end = platform::TickCountMs() + 10000;
    while (server_.RequestCount() == 0 && platform::TickCountMs() < end) platform::SleepMs(5);

    const uint64_t start = platform::TickCountMs();
    transport->DisposeAsync();
    EXPECT_LT(platform::TickCountMs() - start, 5000u);
    EXPECT_EQ(transport->GetStatusAsync(Gid(), {}).State, TransportState::Paused);
    EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
    EXPECT_NO_THROW(transport->DisposeAsync());
    EXPECT_THROW(transport->AddAsync(Request(), {}), ObjectDisposedException);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace halvern::aria2
