// Header parsing helpers, and the loopback throughput measurement (run it by
// hand: --gtest_also_run_disabled_tests --gtest_filter=*Throughput*).

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "Platform/BufferPool.h"
#include "Platform/Errors.h"
#include "Platform/Http.h"
#include "support/TestHttpServer.h"

namespace halvern::platform {
namespace {

// The forms are the fixed-length one, the older one with a two-digit year, where 94 must become
// 1994, and the asctime one, which pads the day with a space. Comparing ticks with an ISO 8601
// value keeps the expectation independent of the parser under test.
TEST(HttpDates, TheThreeFormsReadAsTheSameInstantAndOthersAreRefused) {
    const int64_t expected = DateTimeOffset::TryParseIso8601("1994-11-06T08:49:37Z")->UtcTicks();
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        auto parsed = ParseHttpDate(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->UtcTicks(), expected) << text;
    }
    // Each text breaks one rule: empty, a bare number, a zone other than GMT, a day that February
    // lacks, an hour past 23, no weekday, a one-digit day. Refusing "120" matters to Retry-After,
    // where such a text is a number of seconds.
    for (const char* text : {"", "120", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 25:49:37 GMT", "06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
    }
}

TEST(HttpDates, RetryAfterTakesEitherForm) {
    // Builds a response straight from its headers. The null body source is enough because these
    // tests never read a body.
    auto make = [](std::string value) {
        HttpHeaders headers;
        headers.AddReceived("Retry-After", std::move(value));
        return HttpResponse(503, "", std::move(headers), nullptr);
    };
    EXPECT_EQ(make("2").RetryAfter()->DeltaSeconds, 2);
    EXPECT_EQ(make("172800").RetryAfter()->DeltaSeconds, 172800);
    auto dated = make("Wed, 21 Oct 2015 07:28:00 GMT").RetryAfter();
    ASSERT_TRUE(dated.has_value());
    // The two forms exclude each other: a date leaves the seconds unset, so a caller can tell
    // which one the server sent.
    EXPECT_FALSE(dated->DeltaSeconds.has_value());
    EXPECT_EQ(dated->Date->UtcTicks(), DateTimeOffset::TryParseIso8601("2015-10-21T07:28:00Z")->UtcTicks());
    EXPECT_FALSE(make("-5").RetryAfter().has_value());
    EXPECT_FALSE(make("soon").RetryAfter().has_value());
}

// The largest accepted value is 2^63 - 1; one more gives no length instead of wrapping to a
// negative one. Repeated fields count as one if they agree, so 5 and 5 give 5, while 5 and 6 leave
// the length unknown.
TEST(HttpHeaderValues, ContentLengthMustBeOneDecimalCount) {
    struct Case {
        std::vector<std::string> values;
        std::optional<int64_t> length;
    };
    const Case cases[] = {
        {{"0"}, 0}, {{"12345"}, 12345}, {{"9223372036854775807"}, INT64_MAX}, {{"9223372036854775808"}, std::nullopt},
        {{"-1"}, std::nullopt}, {{"1e3"}, std::nullopt}, {{""}, std::nullopt}, {{"5", "5"}, 5}, {{"5", "6"}, std::nullopt},
    };
    for (const auto& c : cases) {
        HttpHeaders headers;
        // Each value is added as a field of its own, the way repeated headers arrive.
        for (const auto& v : c.values) headers.AddReceived("Content-Length", v);
        HttpResponse response(200, "", std::move(headers), nullptr);
        EXPECT_EQ(response.ContentLength(), c.length) << c.values.front();
    }
}

TEST(HttpBufferPool, ABufferIsReusedAfterItsReturn) {
    BufferPool pool;
    // Kept past the end of its lease purely as an address to compare; the memory isn't read
    // through it.
    uint8_t* first;
    {
        BufferLease lease = pool.Rent(131072);
        EXPECT_EQ(lease.Size(), 131072u);
        first = lease.Data();
    }
    // Each lease ends with its iteration and hands the buffer back before the next Rent, so 101
    // rents in all need one allocation.
    for (int i = 0; i < 100; ++i) {
        BufferLease lease = pool.Rent(131072);
        EXPECT_EQ(lease.Data(), first);
    }
    EXPECT_EQ(pool.AllocationCount(), 1u);
    BufferLease a = pool.Rent(131072);
    // The first lease is still held here, so the pool can't hand out the same buffer and has to
    // allocate a second one.
    BufferLease b = pool.Rent(131072);
    EXPECT_NE(a.Data(), b.Data());
    EXPECT_EQ(pool.AllocationCount(), 2u);
}

// 256 MiB through the client in 128 KiB reads, against a bare synchronous
// WinHTTP loop over the same server in the same run.
TEST(HttpClientMeasure, DISABLED_ThroughputOnLoopback) {
    const size_t size = size_t{256} << 20;
    const std::string body(size, 'T');
    test::TestHttpServer server;
    server.SetHandler([&](const test::TestHttpRequest&) {
        test::TestHttpResponse response;
        response.Body = body;
        response.ChunkSize = 1 << 20;
        return response;
    });
    std::vector<char> buffer(131072);
    auto seconds = [](auto start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    HttpClient client(WinHttpHandlerSettings{});
    auto start = std::chrono::steady_clock::now();
    auto response = client.GetAsync(Uri::ParseAbsolute(server.Url("/big")));
    size_t total = 0;
    size_t reads = 0;
    while (size_t n = response->ReadBody(buffer.data(), buffer.size())) {
        total += n;
        // Counts reads that returned data. Full buffers would take 2048 of them, so a higher count
        // shows how often a read came back part-filled.
        ++reads;
    }
    double client_s = seconds(start);
    ASSERT_EQ(total, size);

    // Without the asynchronous flag the calls block, so the byte count is valid as soon as
    // WinHttpReadData returns.
    HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(server.Port()), 0);
    HINTERNET request = WinHttpOpenRequest(connect, L"GET", L"/big", nullptr, nullptr, nullptr, 0);
    // The clock restarts after the handles are set up, as the client's clock starts after its
    // construction. Both spans include sending the request and waiting for the headers.
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    size_t bare = 0;
    DWORD n = 0;
    while (WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n) && n > 0) bare += n;
    double bare_s = seconds(start);
    // The handles are closed in the reverse order of their creation, the request before the
    // connection and session it came from.
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    // The loop above ends on a failed read as well as at the end of the body, and this comparison
    // tells the two apart.
    ASSERT_EQ(bare, size);
    // The rates use megabytes of 10^6 bytes, so 256 MiB in 2 s is printed as 134.2 MB/s.
    printf("client: %.1f MB/s (%.2f s, %zu reads of 128 KiB asked); bare synchronous WinHTTP: %.1f MB/s (%.2f s)\n",
           size / 1e6 / client_s, client_s, reads, size / 1e6 / bare_s, bare_s);
}

}  // namespace
}  // namespace halvern::platform
