/*
 * Runs whole download jobs against a scripted HTTP server and judges them by the final status, the
 * requests the server logged, and the partial file and checkpoint left on disk. A test picks the
 * package, installs a handler, may plant a checkpoint and a partial file, and then starts the job;
 * the handlers read package_ when a request arrives, so the package must be in place before the
 * job starts. The request log keeps growing through a test, so the table-driven tests compare it
 * with a count taken before each job. Waits are checked as ranges, with slack for a busy machine.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HalvernBrowser.Update.Aria2/ManagedTransportFixture.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace halvern::aria2 {
namespace {

using agent::TransportState;
using test::TestHttpRequest;
using test::TestHttpResponse;

constexpr size_t kMiB = 1024 * 1024;

// An HTTP-date this many seconds from now.
std::string HttpDateFromNow(int seconds) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME is a pair of 32-bit halves; the union joins them into one 64-bit count that can be
    // added to without handling the carry.
    ULARGE_INTEGER ticks{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts units of 100 ns, so one second is 10,000,000. A negative argument works too:
    // -30 adds -300,000,000, and the unsigned sum wraps round to the earlier time.
    ticks.QuadPart += static_cast<int64_t>(seconds) * 10000000LL;
    FILETIME then{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME t;
    FileTimeToSystemTime(&then, &t);
    // The names come from fixed tables because an HTTP-date is English whatever the system locale.
    // wDayOfWeek counts from 0 for Sunday and indexes directly, while wMonth counts from 1 and
    // needs the - 1 below.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The milliseconds are dropped, so the date lies up to one second earlier than asked for. A
    // test that waits for such a date must allow for that second.
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", days[t.wDayOfWeek], t.wDay,
                  months[t.wMonth - 1], t.wYear, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Adds scripted answers, arrival times and job runners to the shared fixture. Each helper that
// builds a responder returns a closure that does its work per request, so a table of responders
// can be built before the package it will serve.
class TransferLoopTest : public testing::ManagedTransportTest {
protected:
    // Answers request i with the i-th responder; the last one answers the rest.
    using Responder = std::function<TestHttpResponse(const TestHttpRequest&)>;
    // Needs at least one responder, since the last index is size() - 1 and would wrap for an empty
    // list. Each call starts with a new counter and a new arrival record, so gaps from an earlier
    // sequence never mix with these.
    void ServeSequence(std::vector<Responder> responders) {
        // Shared through a pointer because std::function copies its target: all copies of the
        // handler must advance the same counter.
        auto index = std::make_shared<std::atomic<size_t>>(0);
        arrivals_ = std::make_shared<Arrivals>();
        server_.SetHandler([responders, index, arrivals = arrivals_](const TestHttpRequest& request) {
            arrivals->Note();
            // With three responders, requests 0, 1, 2 and 3 get responders 0, 1, 2 and 2. The
            // atomic increment gives each request its own number even if two arrive together.
            const size_t i = std::min(index->fetch_add(1), responders.size() - 1);
            return responders[i](request);
        });
    }
    // When each request of the current handler reached the server. A wait
    // the client makes between two answers lies wholly between two arrivals,
    // so their gap shows the wait without the job's start and end around it.
    struct Arrivals {
        // The lock lets a request be recorded while the test reads the gaps.
        void Note() {
            std::lock_guard lock(mutex);
            ticks.push_back(platform::TickCountMs());
        }
        std::vector<uint64_t> Gaps() {
            std::lock_guard lock(mutex);
            std::vector<uint64_t> gaps;
            // Starts at 1 so that n arrivals give n - 1 gaps; none or a single arrival gives an
            // empty list. Callers must check the size before they index it.
            for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back(ticks[i] - ticks[i - 1]);
            return gaps;
        }
        std::mutex mutex;
        std::vector<uint64_t> ticks;
    };
    std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
    // Captures this rather than a copy of the package, so it serves whatever package_ holds when
    // the request comes. The default tag includes its quotes, which are part of a strong ETag.
    Responder Content(std::string etag = "\"v1\"") {
        return [this, etag](const TestHttpRequest& request) { return test::ServeContent(request, package_, etag); };
    }
    // Without a retryAfter the header is left out altogether, which makes the client use its own
    // delay. The value is sent as given, so it can be any text, such as "1" for one second.
    static Responder Status(int status, std::optional<std::string> retryAfter = std::nullopt) {
        return [status, retryAfter](const TestHttpRequest&) {
            TestHttpResponse response = TestHttpResponse::Text(status, "busy");
            if (retryAfter) response.Headers.emplace_back("Retry-After", *retryAfter);
            return response;
        };
    }
    // Retry-After as an HTTP-date this many seconds after the answer.
    static Responder StatusUntil(int status, int seconds) {
        return [status, seconds](const TestHttpRequest&) {
            TestHttpResponse response = TestHttpResponse::Text(status, "busy");
            // The date is worked out inside the closure, at the moment of the answer. Computed
            // when the case table is built, it would already be partly used up by the cases that
            // run before it.
            response.Headers.emplace_back("Retry-After", HttpDateFromNow(seconds));
            return response;
        };
    }

    // Tells three outcomes apart: the header's value, nullopt for a request without that header,
    // and a marker text for a request that never came. The marker keeps a check for an absent
    // header from passing when there was no request at all.
    std::optional<std::string> RequestHeader(size_t index, const char* name) const {
        const std::vector<TestHttpRequest> requests = server_.Requests();
        if (index >= requests.size()) return std::string("(no request)");
        return requests[index].Header(name);
    }

    // Runs one job to its end; the elapsed milliseconds go to elapsedMs.
    agent::TransportStatus RunJob(TransferTimings timings, uint64_t* elapsedMs = nullptr) {
        auto transport = MakeTransport(timings);
        // The clock starts after the transport is built, so the elapsed time covers the job from
        // being added to its final state being seen.
        const uint64_t start = platform::TickCountMs();
        transport->AddAsync(Request(), {});
        const agent::TransportStatus status = WaitForFinal(*transport);
        if (elapsedMs) *elapsedMs = platform::TickCountMs() - start;
        // Files are closed before the final state is published.
        EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
        return status;
    }
    // A 2 MiB body in 32 KiB pieces 20 ms apart, saved every 50 ms; returns
    // once 300 KiB of it have arrived, with well over a second to go.
    std::unique_ptr<ManagedUpdateDownloadTransport> StartSlowBody(uint32_t seed) {
        // 2 MiB in 32 KiB pieces is 64 pieces, about 1.28 s at 20 ms each. The 300 KiB waited for
        // below are there after ten pieces, which leaves 54, or some 1.08 s, for the caller to act
        // in.
        UsePackage(testing::MakePackage(2 * kMiB, seed));
        server_.SetHandler([this](const TestHttpRequest& request) {
            TestHttpResponse response = test::ServeContent(request, package_, "\"v1\"");
            response.ChunkSize = 32 * 1024;
            response.ChunkDelayMs = 20;
            return response;
        });
        TransferTimings timings = testing::FastTimings();
        timings.CheckpointIntervalMs = 50;
        auto transport = MakeTransport(timings);
        transport->AddAsync(Request(), {});
        const uint64_t end = platform::TickCountMs() + 10000;
        // The deadline keeps a stuck job from hanging the test run. When it passes, the transport
        // is returned all the same and the caller's own checks have to show the failure.
        while (transport->GetStatusAsync(Gid(), {}).CompletedLength < 300 * 1024 && platform::TickCountMs() < end) {
            platform::SleepMs(5);
        }
        return transport;
    }
};

TEST_F(TransferLoopTest, AFreshDownloadAsksForTheIdentityBodyAndCheckpointsItsEnd) {
    UsePackage(testing::MakePackage(300 * 1024));
    ServePackage();
    const agent::TransportStatus status = RunJob(testing::FastTimings());
    EXPECT_EQ(status.State, TransportState::Complete);
    EXPECT_EQ(status.CompletedLength, 300 * 1024);
    EXPECT_EQ(status.TotalLength, 300 * 1024);
    EXPECT_FALSE(status.ErrorCode);
    ASSERT_EQ(server_.RequestCount(), 1u);
    // Saved positions are byte offsets into the package itself, so the body has to come
    // uncompressed for offsets and lengths to agree.
    EXPECT_EQ(RequestHeader(0, "Accept-Encoding"), "identity");
    EXPECT_EQ(RequestHeader(0, "Range"), std::nullopt);
    EXPECT_EQ(RequestHeader(0, "If-Range"), std::nullopt);
    EXPECT_EQ(ReadPartial(), package_);

    const std::optional<Checkpoint> checkpoint = DiskCheckpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_TRUE(checkpoint->Complete);
    EXPECT_EQ(checkpoint->Confirmed, 300 * 1024);
    EXPECT_EQ(checkpoint->Validator, "\"v1\"");
    // The lock file stays behind after the run, although RunJob has just seen that the lock is not
    // held. Its presence alone therefore does not mean that a writer is active.
    EXPECT_TRUE(platform::FileExists(LockPath()));
}

// Plants each mix of saved progress and file length and checks which request follows. Progress is
// trusted only if the file holds at least the confirmed bytes and, for a resume, a validator was
// saved; otherwise the download starts again from zero.
TEST_F(TransferLoopTest, TheCheckpointIsReconciledWithThePartialFile) {
    struct Case {
        const char* what;
        int64_t confirmed;
        std::optional<std::string> validator;
        bool complete;
        size_t partialBytes;
        // A nullopt here means one request without a Range header, that is, a full download. That
        // is why the case without any request needs a value of its own.
        std::optional<std::string> expectedRange;  // "none" when no request is expected
    };
    const size_t size = 200000;
    const Case cases[] = {
        {"complete and whole", 200000, "\"v1\"", true, 200000, "none"},
        {"complete but short", 200000, "\"v1\"", true, 150000, std::nullopt},
        {"every byte confirmed, not yet marked complete", 200000, "\"v1\"", false, 200000, "none"},
        {"ahead of the file", 120000, "\"v1\"", false, 100000, std::nullopt},
        {"progress without validator", 100000, std::nullopt, false, 100000, std::nullopt},
        {"file longer than confirmed", 80000, "\"v1\"", false, 190000, "bytes=80000-"},
        {"resumable", 50000, "\"v1\"", false, 50000, "bytes=50000-"},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The seed changes for each case, so that package bytes left by the previous case do not
        // pass for this one's.
        UsePackage(testing::MakePackage(size, ++seed));
        ServePackage();
        WriteCheckpoint(c.confirmed, c.validator, c.complete);
        // Bytes past the confirmed part are garbage that must be cut off.
        std::string partial = package_.substr(0, std::min<size_t>(c.partialBytes, c.confirmed));
        // For 80000 confirmed and 190000 on disk, this gives 80000 real bytes followed by 110000
        // 'x'. Resuming at 190000, or not cutting the tail before appending, would leave some 'x'
        // in the result.
        partial.resize(c.partialBytes, 'x');
        WritePartial(partial);

        const size_t before = server_.RequestCount();
        const agent::TransportStatus status = RunJob(testing::FastTimings());
        EXPECT_EQ(status.State, TransportState::Complete);
        EXPECT_EQ(status.CompletedLength, static_cast<int64_t>(size));
        EXPECT_EQ(ReadPartial(), package_);
        // Here the file on disk already has every byte, so the job finishes without the server.
        // The case not yet marked complete also shows that the run itself sets the mark and saves
        // it.
        if (c.expectedRange == std::optional<std::string>("none")) {
            EXPECT_EQ(server_.RequestCount(), before);
            const std::optional<Checkpoint> saved = DiskCheckpoint();
            ASSERT_TRUE(saved);
            EXPECT_TRUE(saved->Complete);
            continue;
        }
        ASSERT_EQ(server_.RequestCount(), before + 1);
        EXPECT_EQ(RequestHeader(before, "Range"), c.expectedRange);
        // If-Range goes with Range or not at all. It carries the saved validator, so the server
        // can send the whole body if its content has changed since.
        EXPECT_EQ(RequestHeader(before, "If-Range"), c.expectedRange ? std::optional<std::string>("\"v1\"")
                                                                     : std::nullopt);
    }
}

// A server whose content changed answers the range request with the full new body. The client must
// use that same answer from offset 0 instead of asking again, and save the new tag with it.
TEST_F(TransferLoopTest, AResumeAnsweredWithTheWholeBodyRewritesTheFileInOneAttempt) {
    UsePackage(testing::MakePackage(500000));
    ServeSequence({[this](const TestHttpRequest&) {
        TestHttpResponse response;
        response.Headers.emplace_back("ETag", "\"v2\"");
        response.Body = package_;
        return response;
    }});
    WriteCheckpoint(100000, "\"v1\"", false);
    // The old bytes differ from the package, so one that survived the rewrite would show in the
    // comparison of the whole file below.
    WritePartial(std::string(100000, 'o'));
    const agent::TransportStatus status = RunJob(testing::FastTimings());
    EXPECT_EQ(status.State, TransportState::Complete);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(RequestHeader(0, "Range"), "bytes=100000-");
    EXPECT_EQ(ReadPartial(), package_);
    EXPECT_EQ(DiskCheckpoint()->Validator, "\"v2\"");
}

// The client has to refuse these answers before it cuts the partial file or resets the checkpoint.
// If it truncated first and checked later, 120000 good bytes would be lost to a maintenance page.
TEST_F(TransferLoopTest, ABadWholeBodyAnswerToAResumeKeepsTheSavedProgress) {
    struct Case {
        const char* what;
        // Turns a plain answer into the bad one and gets the package as an argument, because the
        // table is built before the package of the case exists.
        std::function<void(TestHttpResponse&, const std::string& package)> shape;
        const char* code;
    };
    const Case cases[] = {
        {"another length",
         [](TestHttpResponse& r, const std::string& p) { r.Body = "<html>maintenance</html>" + p.substr(0, 10); },
         "REMOTE_CHANGED"},
        {"compressed",
         [](TestHttpResponse& r, const std::string& p) {
             r.Body = test::GzipCompress(p);
             r.Headers.emplace_back("Content-Encoding", "gzip");
         },
         "CONTENT_ENCODING_UNSUPPORTED"},
        {"with a Content-Range",
         [](TestHttpResponse& r, const std::string& p) {
             r.Body = p;
             // For 300000 bytes this reads "bytes 0-299999/300000". The range fits the body
             // exactly; what is refused is its presence on a whole-body answer.
             r.Headers.emplace_back("Content-Range", "bytes 0-" + std::to_string(p.size() - 1) + "/" +
                                                         std::to_string(p.size()));
         },
         "RANGE_INVALID"},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsePackage(testing::MakePackage(300000, ++seed));
        ServeSequence({[&](const TestHttpRequest&) {
            TestHttpResponse response;
            response.Headers.emplace_back("ETag", "\"v1\"");
            c.shape(response, package_);
            return response;
        }});
        WriteCheckpoint(120000, "\"v1\"", false);
        WritePartial(package_.substr(0, 120000));
        const size_t before = server_.RequestCount();

        const agent::TransportStatus status = RunJob(testing::FastTimings());
        EXPECT_EQ(status.State, TransportState::Error);
        EXPECT_EQ(status.ErrorCode, c.code);
        // The reported length stays at the saved position too, so a later job can resume from
        // 120000.
        EXPECT_EQ(status.CompletedLength, 120000);
        EXPECT_EQ(server_.RequestCount(), before + 1);
        const std::optional<Checkpoint> checkpoint = DiskCheckpoint();
        ASSERT_TRUE(checkpoint);
        EXPECT_EQ(checkpoint->Confirmed, 120000);
        EXPECT_EQ(checkpoint->Validator, "\"v1\"");
        EXPECT_EQ(ReadPartial(), package_.substr(0, 120000));
    }
}

// The server never sends more than 1 MiB, so 3.5 MiB take four requests. That is more than the
// three a failing job gets in the retry tests, so each finished piece must count as progress and
// not as a failed attempt.
TEST_F(TransferLoopTest, RangesThatEndBeforeTheTotalContinueWithoutUsingAttempts) {
    UsePackage(testing::MakePackage(3 * kMiB + kMiB / 2));
    server_.SetHandler([this](const TestHttpRequest& request) {
        size_t first = 0;
        // substr(6) skips "bytes=", and stoull stops at the dash, so "bytes=1048576-" gives
        // 1048576. Without a Range header the piece starts at 0.
        if (auto range = request.Header("Range")) first = std::stoull(range->substr(6));
        // The end is inclusive, hence both - 1. For the last piece, 3145728 + 1048576 - 1 is past
        // the package and is cut to 3670015, which leaves 524288 bytes.
        const size_t last = std::min(first + kMiB - 1, package_.size() - 1);
        TestHttpResponse response;
        response.Status = 206;
        response.Headers.emplace_back("ETag", "\"piece\"");
        response.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                           "/" + std::to_string(package_.size()));
        response.Body = package_.substr(first, last - first + 1);
        return response;
    });
    const agent::TransportStatus status = RunJob(testing::FastTimings());
    EXPECT_EQ(status.State, TransportState::Complete);
    ASSERT_EQ(server_.RequestCount(), 4u);
    EXPECT_EQ(RequestHeader(0, "Range"), std::nullopt);
    for (size_t i = 1; i < 4; ++i) {
        // Each request starts exactly where the piece before it ended: at 1, 2 and 3 MiB.
        EXPECT_EQ(RequestHeader(i, "Range"), "bytes=" + std::to_string(i * kMiB) + "-");
        EXPECT_EQ(RequestHeader(i, "If-Range"), "\"piece\"");
    }
    EXPECT_EQ(testing::DigestOf(ReadPartial()), digest_);
}

TEST_F(TransferLoopTest, AChangedRemoteRestartsFromZeroAtOnce) {
    UsePackage(testing::MakePackage(400000));
    // The server ignores If-Range and answers the range from other content.
    server_.SetHandler([this](const TestHttpRequest& request) {
        TestHttpRequest unconditional = request;
        // With the condition gone, the reply is a part of the "v2" content from byte 100000 on.
        // Appending it would join two different files, so the client has to notice the changed tag
        // itself.
        std::erase_if(unconditional.Headers, [](const auto& h) { return platform::EqualsIgnoreAsciiCase(h.first, "If-Range"); });
        return test::ServeContent(unconditional, package_, "\"v2\"");
    });
    WriteCheckpoint(100000, "\"v1\"", false);
    WritePartial(std::string(100000, 'o'));
    uint64_t elapsed = 0;
    const agent::TransportStatus status = RunJob(testing::FastTimings(), &elapsed);
    EXPECT_EQ(status.State, TransportState::Complete);
    ASSERT_EQ(server_.RequestCount(), 2u);
    EXPECT_EQ(RequestHeader(0, "Range"), "bytes=100000-");
    // The second request has neither Range nor If-Range: the old position and the old tag are both
    // dropped before the restart.
    EXPECT_EQ(RequestHeader(1, "Range"), std::nullopt);
    EXPECT_EQ(RequestHeader(1, "If-Range"), std::nullopt);
    EXPECT_LT(elapsed, 2000u);
    EXPECT_EQ(ReadPartial(), package_);
}

// These answers will not get better by asking again, so one request ends the job with an error.
// The code tells the caller what was wrong.
TEST_F(TransferLoopTest, RefusedAnswersEndTheRunWithTheirCode) {
    struct Case {
        const char* what;
        Responder responder;
        const char* code;
    };
    // The responders read package_ only when called, so this table can be built before the loop
    // chooses a package for each case.
    const std::vector<Case> cases = {
        {"not found", Status(404), "managed_download_failed"},
        {"another total",
         [this](const TestHttpRequest&) {
             TestHttpResponse response;
             response.Body = package_ + package_;
             return response;
         },
         "REMOTE_CHANGED"},
        {"whole body ten bytes short",
         [this](const TestHttpRequest&) {
             TestHttpResponse response;
             // A chunked answer does not announce its length, so the missing ten bytes show only
             // when the body ends at 990 of 1000.
             response.Chunked = true;
             response.Body = package_.substr(0, package_.size() - 10);
             return response;
         },
         "REMOTE_TRUNCATED"},
        {"compressed",
         [this](const TestHttpRequest&) {
             TestHttpResponse response;
             response.Headers.emplace_back("Content-Encoding", "gzip");
             response.Body = test::GzipCompress(package_);
             return response;
         },
         "CONTENT_ENCODING_UNSUPPORTED"},
    };
    uint32_t seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsePackage(testing::MakePackage(1000, ++seed));
        ServeSequence({c.responder});
        const size_t before = server_.RequestCount();
        const agent::TransportStatus status = RunJob(testing::FastTimings());
        EXPECT_EQ(status.State, TransportState::Error);
        EXPECT_EQ(status.ErrorCode, c.code);
        // The total is the expected 1000 even when the server offers 2000, so a refused answer
        // does not change it.
        EXPECT_EQ(status.TotalLength, 1000);
        EXPECT_EQ(server_.RequestCount(), before + 1) << "not retried";
        // A refused job leaves its files where they are and does not clean up after itself.
        EXPECT_TRUE(platform::FileExists(PartialPath()));
        EXPECT_TRUE(platform::FileExists(CheckpointPath()));
        EXPECT_TRUE(platform::FileExists(LockPath()));
    }
}

// The wait without Retry-After is the configured delay times the attempt number: with 250 ms,
// first 250 and then 500. A named wait, in seconds or as a date, replaces it, and the third failed
// attempt ends the job.
TEST_F(TransferLoopTest, RetryableStatusesWaitAsTheServerAsks) {
    // Each wait is judged between the arrivals of the answer that asked for
    // it and of the next request: at least the wait asked for, and at most
    // that plus one answer and one new request, which took up to 140 ms with
    // every core busy.
    constexpr uint64_t kRoundTripMs = 400;
    struct Wait {
        uint64_t atLeastMs;
        uint64_t atMostMs;
    };
    struct Case {
        const char* what;
        std::vector<Responder> answers;
        uint32_t perAttemptMs;  // the wait without Retry-After, times the attempt
        TransportState state;
        // Holds one entry for each wait between two requests. The case that fails on its third
        // attempt has two, so its fourth answer must never be asked for.
        std::vector<Wait> waits;
    };
    UsePackage(testing::MakePackage(5000));
    // Where the server names a wait, the per-attempt one is long, so that a
    // client falling back to it shows.
    const std::vector<Case> cases = {
        {"no Retry-After", {Status(503), Status(599), Content()}, 250, TransportState::Complete, {{250, 250}, {500, 500}}},
        {"delta seconds", {Status(503, "1"), Content()}, 5000, TransportState::Complete, {{1000, 1000}}},
        {"date in the past", {StatusUntil(503, -30), Content()}, 5000, TransportState::Complete, {{0, 0}}},
        // The date has whole seconds: 3 s from the answer is 2 to 3 s.
        {"future date", {StatusUntil(429, 3), Content()}, 5000, TransportState::Complete, {{2000, 3000}}},
        {"request time-out then server error", {Status(408), Status(500), Content()}, 250, TransportState::Complete,
         {{250, 250}, {500, 500}}},
        {"third attempt", {Status(503), Status(503), Status(503), Content()}, 250, TransportState::Error,
         {{250, 250}, {500, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one package, so the checkpoint of a finished case would let the next job
        // complete without a request.
        platform::DeleteFileIfExists(CheckpointPath());
        ServeSequence(c.answers);
        const size_t before = server_.RequestCount();
        TransferTimings timings = testing::FastTimings();
        timings.RetryDelayPerAttemptMs = c.perAttemptMs;
        const agent::TransportStatus status = RunJob(timings);
        EXPECT_EQ(status.State, c.state);
        if (c.state == TransportState::Error) {
            EXPECT_EQ(status.ErrorCode, "managed_download_failed");
        }
        EXPECT_EQ(server_.RequestCount() - before, c.waits.size() + 1);
        const std::vector<uint64_t> gaps = arrivals_->Gaps();
        // Must stop the test on a mismatch, since the loop below indexes waits by the position of
        // the gap.
        ASSERT_EQ(gaps.size(), c.waits.size());
        for (size_t i = 0; i < gaps.size(); ++i) {
            EXPECT_GE(gaps[i], c.waits[i].atLeastMs) << "wait " << i;
            // For the future date the gap may be 2000 to 3400 ms: the upper bound of 3000 plus the
            // round trip.
            EXPECT_LE(gaps[i], c.waits[i].atMostMs + kRoundTripMs) << "wait " << i;
        }
    }
}

TEST_F(TransferLoopTest, LongRetryAfterDelaysAreWaitedInPiecesAndEndAtAPause) {
    UsePackage(testing::MakePackage(5000));
    TransferTimings timings = testing::FastTimings();
    // One second is then waited as 300 + 300 + 300 + 100 ms. A client that stopped after the first
    // piece would be done well before the 1000 ms checked below.
    timings.LongestRetryAfterPieceMs = 300;
    ServeSequence({Status(503, "1"), Content()});
    uint64_t elapsed = 0;
    EXPECT_EQ(RunJob(timings, &elapsed).State, TransportState::Complete);
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LE(elapsed, 2500u);

    // Two days with the product's one-day pieces: a pause ends the wait.
    platform::DeleteFileIfExists(CheckpointPath());
    // 172800 seconds are two days, longer than a single piece, and no test could sit them out.
    // Only the pause can end this wait in time.
    ServeSequence({Status(503, "172800"), Content()});
    auto transport = MakeTransport();
    const size_t before = server_.RequestCount();
    transport->AddAsync(Request(), {});
    const uint64_t end = platform::TickCountMs() + 10000;
    while (server_.RequestCount() == before && platform::TickCountMs() < end) platform::SleepMs(5);
    // The request has been counted, but its answer may still be on the way. This gives the client
    // time to read it and enter the long wait before the pause comes.
    platform::SleepMs(200);
    const uint64_t start = platform::TickCountMs();
    transport->PauseAsync(Gid(), {});
    EXPECT_LT(platform::TickCountMs() - start, 1000u);
    EXPECT_EQ(transport->GetStatusAsync(Gid(), {}).State, TransportState::Paused);
    // The pause ended the wait without setting off the request that the wait was holding back.
    EXPECT_EQ(server_.RequestCount(), before + 1);
}

TEST_F(TransferLoopTest, MissingHeadersAreRetriedAfterRandomWaitsThenFail) {
    UsePackage(testing::MakePackage(5000));
    server_.SetHandler([](const TestHttpRequest&) {
        TestHttpResponse response;
        response.StallBeforeHeaders = true;
        return response;
    });
    TransferTimings timings;  // the product's random waits
    // Only the header time-out is shortened; the retry waits stay as they are by default, because
    // they are what is measured here.
    timings.ResponseHeadersTimeoutMs = 300;
    uint64_t elapsed = 0;
    const agent::TransportStatus status = RunJob(timings, &elapsed);
    EXPECT_EQ(status.State, TransportState::Error);
    EXPECT_EQ(status.ErrorCode, "managed_download_failed");
    EXPECT_EQ(server_.RequestCount(), 3u);
    // Three 300 ms time-outs, then waits of 100-350 ms and 200-700 ms.
    EXPECT_GE(elapsed, 900u + 300u);
    // The last 1000 ms are slack for connecting and scheduling, so the whole job may take from
    // 1200 to 2950 ms.
    EXPECT_LE(elapsed, 900u + 1050u + 1000u);
}

// If-Range needs a strong validator, because a weak tag does not promise identical bytes. After a
// break, a body with a weak tag is therefore fetched again from zero, even though part of it was
// saved.
TEST_F(TransferLoopTest, ABrokenBodyResumesOnlyWithAStrongValidator) {
    struct Case {
        const char* what;
        std::string etag;
        bool stall;  // stall (idle time-out) instead of closing the connection
        bool resumes;
    };
    const Case cases[] = {
        {"strong tag, connection closed", "\"v1\"", false, true},
        {"weak tag, connection closed", "W/\"v1\"", false, false},
        {"strong tag, idle time-out", "\"v1\"", true, true},
    };
    const size_t breakAt = 1200 * 1024;
    uint32_t seed = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsePackage(testing::MakePackage(2 * kMiB, ++seed));
        // Only the first request is broken: exchange(false) returns true once. The flag is shared
        // so that copies of the handler agree on which request was the first.
        auto first = std::make_shared<std::atomic<bool>>(true);
        server_.SetHandler([this, c, first, breakAt](const TestHttpRequest& request) {
            TestHttpResponse response = test::ServeContent(request, package_, c.etag);
            response.ChunkSize = 64 * 1024;
            if (first->exchange(false)) {
                // 1200 KiB in 64 KiB chunks 10 ms apart take nearly 200 ms. With a save every 30
                // ms, progress is on disk before the break.
                response.ChunkDelayMs = 10;
                if (c.stall) {
                    response.StallAfterBytes = breakAt;
                } else {
                    response.CloseAfterBytes = breakAt;
                }
            }
            return response;
        });
        TransferTimings timings = testing::FastTimings();
        timings.IdleTimeoutMs = 400;
        timings.CheckpointIntervalMs = 30;
        const size_t before = server_.RequestCount();
        const agent::TransportStatus status = RunJob(timings);
        EXPECT_EQ(status.State, TransportState::Complete);
        ASSERT_EQ(server_.RequestCount(), before + 2);
        const std::optional<std::string> range = RequestHeader(before + 1, "Range");
        if (c.resumes) {
            ASSERT_TRUE(range);
            const int64_t from = std::stoll(range->substr(6));
            EXPECT_GT(from, 0);
            // The resume point is the last saved position, which depends on timing, so only its
            // range is fixed: after 0 and not beyond the 1200 KiB sent.
            EXPECT_LE(from, static_cast<int64_t>(breakAt));
            EXPECT_EQ(RequestHeader(before + 1, "If-Range"), c.etag);
        } else {
            EXPECT_EQ(range, std::nullopt);
        }
        EXPECT_EQ(testing::DigestOf(ReadPartial()), digest_);
    }
}

// Any byte that arrives counts as activity, even while a read waits for more;
// only a body that stays silent for the whole idle budget is given up.
TEST_F(TransferLoopTest, OnlyABodySilentForTheIdleBudgetIsGivenUp) {
    constexpr uint32_t kIdleMs = 1000;
    // A silent body is given up between the budget and the budget plus one
    // renewal interval (a quarter of it) after its last byte; the retry's
    // random wait and one new request come on top (the whole gap was at
    // most 140 ms past the budget with every core busy).
    constexpr uint64_t kGiveUpMs = kIdleMs + kIdleMs / 4 + 20;
    constexpr uint64_t kRoundTripMs = 500;
    struct Case {
        const char* what;
        size_t size;
        size_t chunk;
        uint32_t chunkDelayMs;
        // Zero and nullopt differ: zero goes silent before the first body byte, nullopt never
        // stalls.
        std::optional<size_t> stallAfter;  // on the first request only
        size_t requests;
    };
    const Case cases[] = {
        // A byte every 600 ms: 5.4 s in all, far past the budget, one request.
        {"a trickle of single bytes", 10, 1, 600, std::nullopt, 1},
        {"silent from the first byte", 96 * 1024, 0, 0, 0, 2},
        {"silent after 32 KiB", 96 * 1024, 8 * 1024, 5, 32 * 1024, 2},
    };
    uint32_t seed = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsePackage(testing::MakePackage(c.size, ++seed));
        auto first = std::make_shared<std::atomic<bool>>(true);
        auto arrivals = std::make_shared<Arrivals>();
        server_.SetHandler([this, c, first, arrivals](const TestHttpRequest& request) {
            arrivals->Note();
            TestHttpResponse response = test::ServeContent(request, package_, "\"v1\"");
            // The retry gets a body without delay or stall, so a second request is enough to
            // finish and a third would show up in the count.
            if (first->exchange(false)) {
                response.ChunkSize = c.chunk;
                response.ChunkDelayMs = c.chunkDelayMs;
                response.StallAfterBytes = c.stallAfter;
            }
            return response;
        });
        TransferTimings timings = testing::FastTimings();
        timings.IdleTimeoutMs = kIdleMs;
        const size_t before = server_.RequestCount();
        uint64_t elapsed = 0;
        const agent::TransportStatus status = RunJob(timings, &elapsed);
        EXPECT_EQ(status.State, TransportState::Complete);
        EXPECT_EQ(server_.RequestCount(), before + c.requests);
        EXPECT_EQ(testing::DigestOf(ReadPartial()), digest_);
        const std::vector<uint64_t> gaps = arrivals->Gaps();
        // A wrong number of requests has already been reported above; going on to the next case
        // keeps gaps[0] from being read from an empty list.
        if (gaps.size() != c.requests - 1) continue;
        if (c.requests == 1) {
            // The trickle really outlasted the budget several times over.
            EXPECT_GE(elapsed, 5400u);
            continue;
        }
        // The stall began within a few milliseconds of the first arrival.
        EXPECT_GE(gaps[0], kIdleMs);
        EXPECT_LE(gaps[0], kGiveUpMs + kRoundTripMs);
    }
}

// The copy runs ahead of the saves, so at a pause the file may be longer than the checkpoint says.
// The status must report the saved position, since that is what a resume can rely on.
TEST_F(TransferLoopTest, APauseDuringTheBodyKeepsTheLastSavedPosition) {
    auto transport = StartSlowBody(1);
    transport->PauseAsync(Gid(), {});
    // Checked straight after the call: PauseAsync returns only once the writer has let go of the
    // lock, so another writer can take over at once.
    EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
    const agent::TransportStatus status = transport->GetStatusAsync(Gid(), {});
    EXPECT_EQ(status.State, TransportState::Paused);
    const std::optional<Checkpoint> checkpoint = DiskCheckpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_GT(checkpoint->Confirmed, 0);
    EXPECT_EQ(status.CompletedLength, checkpoint->Confirmed);
    EXPECT_EQ(status.TotalLength, static_cast<int64_t>(2 * kMiB));
    const std::string partial = ReadPartial();
    // Keeps the two substr calls below from comparing a part shorter than the confirmed one.
    ASSERT_GE(partial.size(), static_cast<size_t>(checkpoint->Confirmed));
    EXPECT_EQ(partial.substr(0, checkpoint->Confirmed), package_.substr(0, checkpoint->Confirmed));
    // Shows that the pause really fell inside the body and not after its end.
    EXPECT_LT(checkpoint->Confirmed, static_cast<int64_t>(2 * kMiB));
}

// The body's saves run beside the copy; one that fails must still end the
// body soon after, as it would have done inline, and never pass as success.
TEST_F(TransferLoopTest, ACheckpointThatCannotBeSavedDuringTheBodyEndsTheRun) {
    auto transport = StartSlowBody(120);
    // A directory where the checkpoint file was: every later save fails to
    // move its temp file into place. A save may recreate the file between
    // the delete and the directory; try again then.
    bool blocked = false;
    for (int i = 0; i < 50 && !blocked; ++i) {
        platform::DeleteFileIfExists(CheckpointPath());
        // CreateDirectoryW fails if a file of that name exists, so success proves that no
        // checkpoint file slipped in after the delete.
        blocked = CreateDirectoryW(platform::ToWide(CheckpointPath()).c_str(), nullptr) != FALSE;
    }
    ASSERT_TRUE(blocked);
    // Read after the directory is in place, so the growth of the file measured below starts from
    // the moment saves began to fail.
    const int64_t blockedAt = transport->GetStatusAsync(Gid(), {}).CompletedLength;

    const agent::TransportStatus status = WaitForFinal(*transport);
    EXPECT_EQ(status.State, TransportState::Error);
    EXPECT_EQ(status.ErrorCode, "managed_download_failed");
    // A failed save is a local fault and not a broken transfer, so the job ends without asking the
    // server again.
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
    // The next save came within 50 ms and the copy stopped at the chunk after
    // it; the body still had well over a second to go.
    const std::string partial = ReadPartial();
    // 512 KiB are 16 chunks, or about 320 ms of body, which is ample for a save due every 50 ms. A
    // job that ignored the failure would go on to 2 MiB.
    EXPECT_LT(partial.size(), static_cast<size_t>(blockedAt) + 512 * 1024);
    EXPECT_LE(status.CompletedLength, static_cast<int64_t>(partial.size()));
    EXPECT_EQ(partial.substr(0, status.CompletedLength), package_.substr(0, status.CompletedLength));
    // Each failed save took its temp file away.
    for (const platform::DirectoryEntry& entry : platform::ListDirectory(paths_.PartialsDirectory())) {
        EXPECT_EQ(entry.name.find(".tmp-"), std::string::npos) << entry.name;
    }
    // The blocking directory stands where the checkpoint file belongs, so it is taken away once
    // the checks are done.
    platform::DeleteDirectory(CheckpointPath(), false);
}

// An exception thrown inside the run must become a final error state with the lock released. If it
// escaped instead, WaitForFinal would have no end to wait for.
TEST_F(TransferLoopTest, AnUnexpectedFailureStillEndsTheJob) {
    UsePackage(testing::MakePackage(1000));
    ServePackage();
    // Gives the run a checkpoint to read, with nothing confirmed and no validator.
    WriteCheckpoint(0, std::nullopt, false);
    // The policy passes the add's checks and then breaks while the run reads
    // the checkpoint.
    auto calls = std::make_shared<std::atomic<int>>(0);
    ManagedUpdateDownloadTransport transport(paths_, nullptr, [calls](const platform::Uri&, std::string_view) {
        // fetch_add returns 0 and 1 for the first two calls, which pass; the third and all later
        // ones throw. The limit depends on how often AddAsync asks the policy, so it has to change
        // if that number does.
        if (calls->fetch_add(1) >= 2) throw InvalidOperationException("policy store unavailable");
        return true;
    });
    // Must come before AddAsync, which starts the job.
    transport.SetTransferTimings(testing::FastTimings());
    transport.AddAsync(Request(), {});
    const agent::TransportStatus status = WaitForFinal(transport);
    EXPECT_EQ(status.State, TransportState::Error);
    EXPECT_EQ(status.ErrorCode, "managed_download_failed");
    EXPECT_FALSE(ManagedUpdateDownloadTransport::IsWriterLockHeld(LockPath()));
    // Pausing and disposing a job that has already failed must not bring the stored failure back
    // as an exception.
    EXPECT_NO_THROW(transport.PauseAsync(Gid(), {}));
    EXPECT_NO_THROW(transport.DisposeAsync());
    // The failure came before the first request, so the error state cannot stem from anything the
    // server sent.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace halvern::aria2
