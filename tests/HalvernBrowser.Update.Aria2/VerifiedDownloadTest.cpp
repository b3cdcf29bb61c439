/*
 * Checks the download call that fetches a package, proves its size and SHA-256, and returns the
 * path of the proven file. The tests prepare a runtime directory with partial, checkpoint and lock
 * files named after the digest, call Download, and then look at the result or exception, the files
 * left behind and the requests the server saw. A failed proof must remove the package and its
 * checkpoint, while a failed or cancelled transfer must leave the checkpoint for a resume. Where
 * another process has to own a package, a helper process really holds its lock file. Its HOLDING
 * and RELEASED lines keep both sides in step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HalvernBrowser.Update.Agent/UpdateRuntimePaths.h"
#include "HalvernBrowser.Update.Aria2/DownloadCheckpoint.h"
#include "HalvernBrowser.Update.Aria2/VerifiedFileDownload.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Sha256.h"
#include "Platform/Text.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace halvern::aria2 {
namespace {

using test::TestHttpRequest;
using test::TestHttpResponse;

// Makes repeatable pseudo-random bytes with a xorshift generator: the same seed gives the same
// content, and thus the same digest, on each run. The state must not be zero, since shifts and
// XORs would keep it there; the added one prevents that for seed 0.
std::string Content(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes the top eight bits of the 32-bit state for each byte.
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Lowercase is the form in which digests appear in the package address and the file names.
std::string Sha(const std::string& bytes) { return platform::ToLowerHex(platform::Sha256Of(bytes)); }

// Lets each address through, so a failure in these tests does not come from the address policy.
bool AcceptAll(const platform::Uri&, std::string_view) { return true; }

class VerifiedDownload : public ::testing::Test {
protected:
    // This names the directory but does not create it. Tests that plant files must call
    // EnsureCreated first, and the test of bad arguments relies on the directory being absent.
    VerifiedDownload() : paths_(temp_ / "runtime") {}

    void Serve(std::string content, std::string etag = "\"v1\"") {
        // The handler owns a copy of the content, so a test can switch to other bytes by calling
        // Serve again.
        server_.SetHandler([content = std::move(content), etag](const TestHttpRequest& request) {
            return test::ServeContent(request, content, etag);
        });
    }

    platform::Uri PackageUri(const std::string& digest) const {
        return platform::Uri::ParseAbsolute(server_.Url("/packages/sha256/" + digest));
    }

    std::string Download(const std::string& sha256, int64_t size,
                         const VerifiedFileDownload::ProgressCallback& progress = [](int64_t, int64_t) {},
                         const platform::CancellationToken& token = {},
                         const VerifiedFileDownload::VerifyingCallback& verifying = nullptr) {
        // The digest is lowered for the address but passed on as given, so an upper-case digest
        // reaches the code under test unchanged.
        return VerifiedFileDownload::DownloadAsync(paths_, nullptr, PackageUri(platform::AsciiLower(sha256)), sha256,
                                                   size, progress, AcceptAll, token, verifying);
    }

    // A checkpoint file as the transfer loop writes it.
    void WriteCheckpoint(const std::string& digestOrName, int64_t size, int64_t confirmed, bool complete,
                         std::optional<std::string> validator = "\"v1\"", bool asFileName = false) {
        Checkpoint c{1, std::string("managed-http"), PackageUri(digestOrName), size, confirmed, validator, complete};
        // With asFileName the path is put together by hand, so a name that is not a lowercase
        // digest lands on the disk exactly as written.
        const std::string path = asFileName ? paths_.PartialsDirectory() + "\\" + digestOrName + ".hupd.part.aria2"
                                            : paths_.CheckpointPath(digestOrName);
        platform::WriteAllBytes(path, ManagedDownloadJson::Serialize(c));
    }

    std::string Partial(const std::string& digest) const { return paths_.PartialPath(digest); }
    std::string Lock(const std::string& digest) const { return paths_.WriterLockPath(digest); }

    // Declared first because paths_ is built from it. Destruction runs in reverse order, so the
    // server goes first and the directory last.
    test::TempDirectory temp_;
    agent::UpdateRuntimePaths paths_;
    test::TestHttpServer server_;
};

// The arguments must be checked before anything else happens: no directory may appear and no
// request may go out.
TEST_F(VerifiedDownload, RefusesBadDigestOrSizeBeforeTouchingTheDisk) {
    const std::string good(64, 'a');
    struct Case {
        std::string sha;
        int64_t size;
    };
    // The digests are one character short, one too long, of the right length with a letter outside
    // hex, of the right length with a trailing space, and empty. The last two rows pair a good
    // digest with a size of zero and of minus one.
    const Case cases[] = {
        {std::string(63, 'a'), 10}, {std::string(65, 'a'), 10}, {std::string(63, 'a') + "g", 10},
        {std::string(63, 'a') + " ", 10}, {"", 10}, {good, 0}, {good, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sha + " / " + std::to_string(c.size));
        try {
            // The address is built from the good digest, so the digest or size of the case is the
            // one thing wrong with the call.
            VerifiedFileDownload::DownloadAsync(paths_, nullptr, PackageUri(good), c.sha, c.size,
                                                [](int64_t, int64_t) {}, AcceptAll, {});
            FAIL() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.Message(), "A file download requires its release size and SHA256.");
        }
        EXPECT_FALSE(platform::DirectoryExists(paths_.Root()));
    }
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(VerifiedDownload, UpperCaseDigestIsProvenUnderTheLowercaseName) {
    const std::string content = Content(300000, 1);
    const std::string digest = Sha(content);
    Serve(content);

    // Successive progress calls are folded into one entry. A progress call after the proof had
    // begun would add a third entry and fail the comparison below.
    std::vector<std::string> events;
    int64_t lastCompleted = -1;
    const std::string path = Download(
        platform::AsciiUpper(digest), static_cast<int64_t>(content.size()),
        [&](int64_t completed, int64_t size) {
            EXPECT_EQ(size, static_cast<int64_t>(content.size()));
            lastCompleted = completed;
            if (events.empty() || events.back() != "progress") events.push_back("progress");
        },
        {}, [&] { events.push_back("verifying"); });

    EXPECT_EQ(path, Partial(digest));
    EXPECT_EQ(platform::ReadAllBytes(path), content);
    // The last poll before the proof saw the whole package, then the proof ran.
    EXPECT_EQ(lastCompleted, static_cast<int64_t>(content.size()));
    EXPECT_EQ(events, (std::vector<std::string>{"progress", "verifying"}));
    // The caller takes the package; the checkpoint and the lock stay for it.
    EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(digest)));
    EXPECT_TRUE(platform::FileExists(Lock(digest)));
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].Target, "/packages/sha256/" + digest);
    // No handle of the transfer stays open on the package.
    platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::ReadWrite, platform::FileShare::None);
    // Opening with no sharing fails if any other handle is open, which makes it a test for
    // leftover handles. The file object is a temporary and closes again at the end of the
    // statement.
    platform::File::Open(Lock(digest), platform::FileMode::Open, platform::FileAccess::ReadWrite,
                         platform::FileShare::None);
}

// A download clears away packages of other digests, but a file is removed only if its name is a
// proper lowercase digest and a valid checkpoint lies beside it. Anything else in the directory
// might not belong to the downloader and has to stay as it is.
TEST_F(VerifiedDownload, PrunesOnlyForeignPackagesWithAValidCheckpoint) {
    const std::string content = Content(200000, 2);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Serve(content);
    paths_.EnsureCreated();

    // One name qualifies for removal. The others each break one condition: no checkpoint, a
    // checkpoint that does not parse as valid, a name of 65 characters, and a name in upper case.
    const std::string dropped = Sha("dropped");
    const std::string noCheckpoint = Sha("no checkpoint");
    const std::string invalid = Sha("invalid");
    const std::string longName = Sha("long name") + "0";
    const std::string upper = platform::AsciiUpper(Sha("upper"));
    for (const auto& name : {dropped, noCheckpoint, invalid, longName, upper}) {
        platform::WriteAllBytes(paths_.PartialsDirectory() + "\\" + name + ".hupd.part", "old bytes");
    }
    // The nine bytes match the length of "old bytes", so this pair is consistent and complete.
    WriteCheckpoint(dropped, 9, 9, true);
    platform::WriteAllBytes(Lock(dropped), "");
    platform::WriteAllBytes(paths_.CheckpointPath(invalid), "{\"schema\":2,\"backend\":\"managed-http\"}");
    // These two checkpoints are valid in content, so the name alone has to protect the package.
    WriteCheckpoint(longName, 9, 9, true, "\"v1\"", true);
    WriteCheckpoint(upper, 9, 9, true, "\"v1\"", true);
    // The package's own half-done transfer resumes instead of being pruned.
    platform::WriteAllBytes(Partial(digest), content.substr(0, 100000));
    // Half of the 200000 bytes are confirmed, so the resume must ask for the rest from 100000.
    WriteCheckpoint(digest, size, 100000, false);

    EXPECT_EQ(Download(digest, size), Partial(digest));
    EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), content);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("Range"), "bytes=100000-");
    EXPECT_EQ(server_.Requests()[0].Header("If-Range"), "\"v1\"");

    EXPECT_FALSE(platform::FileExists(Partial(dropped)));
    EXPECT_FALSE(platform::FileExists(paths_.CheckpointPath(dropped)));
    // Pruning takes the package and its checkpoint but leaves the lock file, as a failed proof
    // does too.
    EXPECT_TRUE(platform::FileExists(Lock(dropped)));
    for (const auto& name : {noCheckpoint, invalid, longName, upper}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform::ReadAllBytes(paths_.PartialsDirectory() + "\\" + name + ".hupd.part"), "old bytes");
    }
    EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(invalid)));
    EXPECT_TRUE(platform::FileExists(paths_.PartialsDirectory() + "\\" + longName + ".hupd.part.aria2"));
    EXPECT_TRUE(platform::FileExists(paths_.PartialsDirectory() + "\\" + upper + ".hupd.part.aria2"));
}

// A valid checkpoint alone is not enough to prune a foreign package: its writer lock must be free
// as well. Deleting under a running writer would destroy that process's progress.
TEST_F(VerifiedDownload, ForeignPackageWhoseWriterRunsElsewhereIsNotPruned) {
    const std::string content = Content(50000, 3);
    const std::string digest = Sha(content);
    Serve(content);
    paths_.EnsureCreated();
    const std::string foreign = Sha("foreign");
    platform::WriteAllBytes(Partial(foreign), "their bytes");
    WriteCheckpoint(foreign, 100, 11, false);

    // The lock is held by a separate process, opened for reading and writing with no sharing, as a
    // second downloader would hold it.
    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {Lock(foreign), "rw", "none", "60000"});
    // Waits until the lock is really taken; otherwise the download could start first and find the
    // package free.
    ASSERT_EQ(holder.ReadLine(), "HOLDING");
    EXPECT_EQ(Download(digest, static_cast<int64_t>(content.size())), Partial(digest));
    holder.WriteLine("");
    EXPECT_EQ(holder.ReadLine(), "RELEASED");

    EXPECT_EQ(platform::ReadAllBytes(Partial(foreign)), "their bytes");
    EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(foreign)));
}

// Changes one bit at the start, in the middle or at the very end, so a hash that skipped either
// edge of the file would be noticed. The size of 262151 puts the last byte in a short tail behind
// 256 KiB.
TEST_F(VerifiedDownload, CorruptedByteIsAlwaysCaughtAndTheNextCallStartsFromZero) {
    const std::string content = Content(262144 + 7, 4);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    for (size_t position : {size_t{0}, content.size() / 2, content.size() - 1}) {
        SCOPED_TRACE(position);
        std::string corrupted = content;
        // Flipping the lowest bit keeps the length the same, so the digest is the one check that
        // can tell the difference.
        corrupted[position] = static_cast<char>(corrupted[position] ^ 0x01);
        Serve(corrupted);
        const size_t before = server_.RequestCount();
        try {
            Download(digest, size);
            FAIL() << "accepted a corrupted package";
        } catch (const DataException& e) {
            EXPECT_EQ(e.Message(), "package_sha256_mismatch");
        }
        // The bad bytes and their checkpoint must both go. A complete checkpoint left behind would
        // make the next call accept the same file as downloaded and fail again.
        EXPECT_FALSE(platform::FileExists(Partial(digest)));
        EXPECT_FALSE(platform::FileExists(paths_.CheckpointPath(digest)));
        EXPECT_TRUE(platform::FileExists(Lock(digest)));

        Serve(content);
        EXPECT_EQ(Download(digest, size), Partial(digest));
        const auto requests = server_.Requests();
        // One request for the corrupted body and one for the good one; a failed proof does not
        // start another transfer by itself.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_FALSE(requests.back().Header("Range").has_value());
        EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), content);
        // Clears the good package, so the next position has to download again instead of finding a
        // finished file.
        platform::DeleteFileIfExists(Partial(digest));
        platform::DeleteFileIfExists(paths_.CheckpointPath(digest));
    }
}

// The size is checked on the file itself at the time of the proof, not taken over from the
// transfer's count.
TEST_F(VerifiedDownload, PackageOfAnotherLengthIsDroppedAsSizeMismatch) {
    const std::string content = Content(70000, 5);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Serve(content);
    // The package changes on disk between the transfer and the proof.
    try {
        Download(digest, size, [](int64_t, int64_t) {}, {},
                 [&] { platform::AppendAllBytes(Partial(digest), "x"); });
        FAIL() << "accepted";
    } catch (const DataException& e) {
        EXPECT_EQ(e.Message(), "package_size_mismatch");
    }
    EXPECT_FALSE(platform::FileExists(Partial(digest)));
    EXPECT_FALSE(platform::FileExists(paths_.CheckpointPath(digest)));

    EXPECT_EQ(Download(digest, size), Partial(digest));
    ASSERT_EQ(server_.RequestCount(), 2u);
    EXPECT_FALSE(server_.Requests()[1].Header("Range").has_value());
}

// The code that the transport reports becomes the message of the exception, so callers can tell
// the causes apart.
TEST_F(VerifiedDownload, TransferFailuresSurfaceAsIoErrorsWithTheirCode) {
    const std::string content = Content(40000, 6);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    struct Case {
        const char* name;
        TestHttpResponse response;
        const char* code;
    };
    TestHttpResponse truncated;
    truncated.Body = content.substr(0, content.size() - 10);
    // A chunked body carries no length up front, so the ten missing bytes show only at its end.
    truncated.Chunked = true;
    TestHttpResponse gzip;
    gzip.Body = content;
    // The body is the plain package; the header alone is enough for the refusal.
    gzip.Headers = {{"Content-Encoding", "gzip"}};
    const Case cases[] = {
        {"short 200 body", truncated, "REMOTE_TRUNCATED"},
        {"compressed body", gzip, "CONTENT_ENCODING_UNSUPPORTED"},
        {"not found", TestHttpResponse::Text(404, "gone"), "managed_download_failed"},
    };
    // The cases share one digest, so the second and third start with the files that the case
    // before left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.SetHandler([response = c.response](const TestHttpRequest&) { return response; });
        try {
            Download(digest, size);
            FAIL() << "accepted";
        } catch (const IOException& e) {
            EXPECT_EQ(e.Message(), c.code);
        }
        // A failed transfer is no failed proof: its files stay for a resume.
        EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(digest)));
    }
}

// If another process is writing the same package, the call follows that writer's saved progress
// instead of starting a second transfer. When the writer goes away before the package is complete,
// the call fails rather than take over.
TEST_F(VerifiedDownload, OtherProcessWritingThePackageIsWaitedForAndNeverJoined) {
    const std::string content = Content(60000, 7);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Serve(content);
    paths_.EnsureCreated();
    // The planted file and checkpoint agree on 20000 of 60000 bytes, which is the count the polls
    // should report.
    platform::WriteAllBytes(Partial(digest), content.substr(0, 20000));
    WriteCheckpoint(digest, size, 20000, false);

    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {Lock(digest), "rw", "none", "60000"});
    ASSERT_EQ(holder.ReadLine(), "HOLDING");
    std::vector<int64_t> seen;
    try {
        Download(digest, size, [&](int64_t completed, int64_t) {
            seen.push_back(completed);
            // The other writer stops after a few polls.
            if (seen.size() == 5) {
                // The callback asks the helper to let go and waits for its answer, so the lock is
                // certainly free before the next poll looks at it.
                holder.WriteLine("");
                EXPECT_EQ(holder.ReadLine(), "RELEASED");
            }
        });
        FAIL() << "accepted";
    } catch (const IOException& e) {
        EXPECT_EQ(e.Message(), "managed_download_failed");
    }
    // Its saved count while it writes; nothing once it has gone.
    ASSERT_GE(seen.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], 20000);
    EXPECT_EQ(seen.back(), 0);
    // Nothing was fetched and the other process's bytes were left alone, so a later call can still
    // resume from them.
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), content.substr(0, 20000));
}

// All bytes are present and the checkpoint says complete, yet the package must not be handed over
// while another process can still write to it.
TEST_F(VerifiedDownload, CompletePackageStillLockedElsewhereIsNotTaken) {
    const std::string content = Content(30000, 8);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Serve(content);
    paths_.EnsureCreated();
    platform::WriteAllBytes(Partial(digest), content);
    WriteCheckpoint(digest, size, size, true);

    test::ChildProcess holder(test::HelperPath("file-holder.exe"), {Lock(digest), "rw", "none", "60000"});
    ASSERT_EQ(holder.ReadLine(), "HOLDING");
    try {
        Download(digest, size);
        FAIL() << "accepted";
    } catch (const DownloadStateException& e) {
        EXPECT_EQ(e.Message(), "The transfer is owned by another process; its writer must stop first.");
    }
    holder.WriteLine("");
    // Released before the last checks, which then show that the refusal did not cost the finished
    // package.
    EXPECT_EQ(holder.ReadLine(), "RELEASED");
    EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), content);
    EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(digest)));
}

// The same digest with two different sizes cannot both be right. If nobody holds the lock, the
// leftover is thrown away; if a writer is active, the call refuses and changes nothing.
TEST_F(VerifiedDownload, StaleCheckpointOfAnotherSizeIsDroppedUnlessItsWriterRunsElsewhere) {
    const std::string content = Content(90000, 11);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    Serve(content);
    paths_.EnsureCreated();
    // An interrupted download of the same digest that expected another size.
    platform::WriteAllBytes(Partial(digest), std::string(4000, 'x'));
    // The checkpoint expects 90500 bytes where this download expects 90000.
    WriteCheckpoint(digest, size + 500, 4000, false);

    {
        // The inner block ends the helper's life before the second half, which needs the lock to
        // be free.
        test::ChildProcess holder(test::HelperPath("file-holder.exe"), {Lock(digest), "rw", "none", "60000"});
        ASSERT_EQ(holder.ReadLine(), "HOLDING");
        try {
            Download(digest, size);
            FAIL() << "accepted while another process writes the package";
        } catch (const DownloadStateException& e) {
            EXPECT_EQ(e.Message(), "Equivalent content has a conflicting signed size.");
        }
        holder.WriteLine("");
        EXPECT_EQ(holder.ReadLine(), "RELEASED");
        EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), std::string(4000, 'x'));
        EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(digest)));
        EXPECT_EQ(server_.RequestCount(), 0u);
    }

    // Once nobody writes it, the stale package gives way and the download starts over.
    EXPECT_EQ(Download(digest, size), Partial(digest));
    EXPECT_EQ(platform::ReadAllBytes(Partial(digest)), content);
    ASSERT_EQ(server_.RequestCount(), 1u);
    // The 4000 old bytes must not be built upon, so the new request starts from the beginning
    // without a range.
    EXPECT_FALSE(server_.Requests()[0].Header("Range").has_value());
}

// Dropping has to be repeatable: neither a missing package nor a digest in upper case may raise an
// error.
TEST_F(VerifiedDownload, DropOfAPackageThatIsGoneDoesNothing) {
    paths_.EnsureCreated();
    ManagedUpdateDownloadTransport transport(paths_, nullptr, AcceptAll);
    const std::string digest = Sha("gone");
    VerifiedFileDownload::DropAsync(transport, paths_, digest);
    VerifiedFileDownload::DropAsync(transport, paths_, platform::AsciiUpper(digest));
    EXPECT_FALSE(platform::FileExists(Partial(digest)));
    transport.DisposeAsync();
}

// A slow body: 64 KiB pieces every 40 ms, resumable with a strong tag.
void ServeSlowly(test::TestHttpServer& server, const std::string& content) {
    server.SetHandler([content](const TestHttpRequest& request) {
        TestHttpResponse response = test::ServeContent(request, content, "\"v1\"");
        // Only a request without a range is slowed down, so a resume after an interruption
        // finishes quickly. At this pace 8 MiB take 128 pieces, about five seconds, and 4 MiB
        // about two and a half.
        if (!request.Header("Range")) {
            response.ChunkSize = 65536;
            response.ChunkDelayMs = 40;
        }
        return response;
    });
}

TEST_F(VerifiedDownload, CancellationStopsTheTransferAndLeavesItResumable) {
    const std::string content = Content(8 * 1024 * 1024, 9);
    const std::string digest = Sha(content);
    const int64_t size = static_cast<int64_t>(content.size());
    ServeSlowly(server_, content);

    // The source is cancelled from inside the progress callback, at a moment when the body is
    // known to be under way.
    platform::CancellationSource source;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point cancelledAt;
    try {
        Download(digest, size,
                 [&](int64_t completed, int64_t) {
                     // Past the first one-second checkpoint of the body.
                     if (completed > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1600) &&
                         !source.IsCancellationRequested()) {
                         cancelledAt = std::chrono::steady_clock::now();
                         source.Cancel();
                     }
                 },
                 source.Token());
        FAIL() << "not cancelled";
    } catch (const OperationCanceledException& e) {
        // The exact type is required; an exception derived from it would not pass.
        EXPECT_TRUE(IsExactly<OperationCanceledException>(e));
    }
    // About three and a half seconds of body are still to come at the cancellation, so ending
    // within two shows that the transfer was stopped and not merely left to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(2));

    EXPECT_EQ(Download(digest, size), Partial(digest));
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto range = requests[1].Header("Range");
    ASSERT_TRUE(range.has_value());
    // A range from zero would mean that nothing had been saved before the cancellation.
    EXPECT_NE(*range, "bytes=0-");
}

// An exception from the caller's own callback must come out of the download with its type
// unchanged, after the transfer behind it has been stopped.
TEST_F(VerifiedDownload, ProgressCallbackFailureEndsTheDownload) {
    const std::string content = Content(4 * 1024 * 1024, 10);
    const std::string digest = Sha(content);
    ServeSlowly(server_, content);
    int calls = 0;
    EXPECT_THROW(Download(digest, static_cast<int64_t>(content.size()),
                          [&](int64_t, int64_t) {
                              // The first two calls return normally, so the failure strikes while
                              // polling is in progress.
                              if (++calls == 3) throw UpdateCancelledException();
                          }),
                 UpdateCancelledException);
    // The transfer has stopped: its writer lock is free.
    platform::File::Open(Lock(digest), platform::FileMode::Open, platform::FileAccess::ReadWrite,
                         platform::FileShare::None);
    // As with a cancellation, the checkpoint stays so that the transfer can be taken up again.
    EXPECT_TRUE(platform::FileExists(paths_.CheckpointPath(digest)));
}

}  // namespace
}  // namespace halvern::aria2
