// The validation and the copy against responses of a real HTTP server, read
// through the platform's WinHTTP client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HalvernBrowser.Transfers/HttpRangeDownload.h"
#include "Platform/BufferPool.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace halvern::transfers {
namespace {

std::string Content(size_t size) {
    std::string content(size, '\0');
    uint32_t state = 12345;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

class HttpRangeAgainstServer : public ::testing::Test {
protected:
    std::unique_ptr<platform::HttpResponse> Get(int64_t from = 0, const std::string& ifRange = {}) {
        platform::HttpRequest request("GET", platform::Uri::ParseAbsolute(server_.Url("/package")));
        request.Headers().Set("Accept-Encoding", "identity");
        if (from > 0) {
            request.SetRangeFrom(from);
            request.Headers().Set("If-Range", ifRange);
        }
        return client_.SendAsync(std::move(request));
    }

    platform::File Destination(const std::string& initial = {}) {
        platform::WriteAllBytes(path_, initial);
        platform::File file = platform::File::Open(path_, platform::FileMode::Open, platform::FileAccess::ReadWrite,
                                                   platform::FileShare::Read);
        file.Seek(static_cast<int64_t>(initial.size()));
        return file;
    }

    std::string Written() const { return platform::ReadAllBytes(path_, platform::FileShare::ReadWrite); }

    test::TestHttpServer server_;
    platform::HttpClient client_{platform::WinHttpHandlerSettings{}};
    test::TempDirectory temp_;
    std::string path_ = temp_ / "package.part";
};

TEST_F(HttpRangeAgainstServer, AFreshBodyAndAResumeRebuildTheContent) {
    const std::string content = Content(3 * 1024 * 1024 + 17);
    const std::string etag = "\"build-42\"";
    server_.SetHandler([&](const test::TestHttpRequest& r) { return test::ServeContent(r, content, etag); });
    const auto size = static_cast<int64_t>(content.size());

    auto first = Get();
    const HttpDownloadResponse fresh = HttpRangeDownload::ValidateResponse(*first, 0, std::nullopt, size);
    EXPECT_EQ(fresh.Validator, etag);
    EXPECT_EQ(fresh.BodyLength, size);
    {
        platform::File file = Destination();
        EXPECT_EQ(HttpRangeDownload::CopyResponseAsync(*first, fresh, file, 0, size, nullptr, nullptr, {}), size);
    }
    EXPECT_EQ(Written(), content);

    const int64_t offset = 1000003;
    auto second = Get(offset, etag);
    ASSERT_EQ(second->StatusCode(), 206);
    const HttpDownloadResponse resumed = HttpRangeDownload::ValidateResponse(*second, offset, etag, size);
    EXPECT_EQ(resumed.Total, size);
    EXPECT_EQ(resumed.BodyLength, size - offset);
    {
        platform::File file = Destination(content.substr(0, offset));
        EXPECT_EQ(HttpRangeDownload::CopyResponseAsync(*second, resumed, file, offset, size, nullptr, nullptr, {}),
                  size);
    }
    EXPECT_EQ(Written(), content);
}

TEST_F(HttpRangeAgainstServer, AResumeAgainstChangedContentIsRefused) {
    const std::string content = Content(5000);
    server_.SetHandler([&](const test::TestHttpRequest& r) { return test::ServeContent(r, content, "\"new\""); });
    // If-Range fails on the server, which answers the whole content with 200.
    auto response = Get(100, "\"old\"");
    ASSERT_EQ(response->StatusCode(), 200);
    try {
        (void)HttpRangeDownload::ValidateResponse(*response, 100, "\"old\"", 5000);
        FAIL() << "a 200 continued a resume";
    } catch (const HttpDownloadException& e) {
        EXPECT_STREQ(e.what(), "RANGE_NOT_HONORED");
    }
}

TEST_F(HttpRangeAgainstServer, TheLimitAndTheTotalHoldBeforeAnyByteIsWritten) {
    const std::string content = Content(400000);
    // No length announced: only the expected total and the limit bound it.
    server_.SetHandler([&](const test::TestHttpRequest&) {
        test::TestHttpResponse response;
        response.Body = content;
        response.Chunked = true;
        response.ChunkSize = 65536;
        return response;
    });
    struct Bound {
        std::optional<int64_t> expectedTotal;
        int64_t limit;
    };
    for (const Bound bound : {Bound{150000, 400000}, Bound{std::nullopt, 150000}}) {
        auto response = Get();
        const HttpDownloadResponse validated =
            HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, bound.expectedTotal);
        EXPECT_EQ(validated.BodyLength, std::nullopt);
        platform::File file = Destination();
        int64_t highest = 0;
        auto beforeWrite = [&](int64_t position, const platform::CancellationToken&) { highest = position; };
        try {
            HttpRangeDownload::CopyResponseAsync(*response, validated, file, 0, bound.limit, beforeWrite, nullptr, {});
            ADD_FAILURE() << "the copy passed its bound";
        } catch (const HttpDownloadException& e) {
            EXPECT_STREQ(e.what(), "SIZE_MISMATCH");
        }
        EXPECT_LE(highest, 150000);
        EXPECT_LE(file.Length(), 150000);
        file.Close();
        const std::string written = Written();
        EXPECT_EQ(written, content.substr(0, written.size()));
    }
}

TEST_F(HttpRangeAgainstServer, AShortBodyIsRemoteTruncatedAndItsBytesStay) {
    const std::string content = Content(200000);
    // A 206 whose length comes from Content-Range alone, cut off by the server.
    server_.SetHandler([&](const test::TestHttpRequest&) {
        test::TestHttpResponse response;
        response.Status = 206;
        response.Headers.emplace_back("Content-Range", "bytes 0-199999/200000");
        response.Headers.emplace_back("ETag", "\"t\"");
        response.Body = content;
        response.AutoContentLength = false;
        response.CloseConnection = true;
        response.CloseAfterBytes = 60000;
        return response;
    });
    auto response = Get();
    const HttpDownloadResponse validated = HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, 200000);
    EXPECT_EQ(validated.BodyLength, 200000);
    platform::File file = Destination();
    try {
        HttpRangeDownload::CopyResponseAsync(*response, validated, file, 0, 200000, nullptr, nullptr, {});
        FAIL() << "a short body ended cleanly";
    } catch (const HttpDownloadException& e) {
        EXPECT_STREQ(e.what(), "REMOTE_TRUNCATED");
    }
    file.Close();
    EXPECT_EQ(Written(), content.substr(0, 60000));
}

TEST_F(HttpRangeAgainstServer, ABodyCutShortOfItsContentLengthIsARetryableIoError) {
    const std::string content = Content(200000);
    server_.SetHandler([&](const test::TestHttpRequest&) {
        test::TestHttpResponse response;
        response.Body = content;
        response.CloseConnection = true;
        response.CloseAfterBytes = 60000;
        return response;
    });
    auto response = Get();
    const HttpDownloadResponse validated = HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, 200000);
    platform::File file = Destination();
    try {
        HttpRangeDownload::CopyResponseAsync(*response, validated, file, 0, 200000, nullptr, nullptr, {});
        FAIL() << "a short body ended cleanly";
    } catch (const HttpDownloadException& e) {
        FAIL() << "the client's own error became a transfer code: " << e.what();
    } catch (const IOException&) {
        // The client tells a body shorter than its Content-Length itself; the
        // transfer loop retries such an I/O error.
    }
    file.Close();
    EXPECT_EQ(Written(), content.substr(0, 60000));
}

TEST_F(HttpRangeAgainstServer, ALargeBodyGoesThroughOnePooledBuffer) {
    const std::string content = Content(8 * 1024 * 1024);
    server_.SetHandler([&](const test::TestHttpRequest& r) { return test::ServeContent(r, content, "\"t\""); });
    const auto size = static_cast<int64_t>(content.size());
    auto& pool = platform::BufferPool::Shared();
    for (int round = 0; round < 2; ++round) {
        auto response = Get();
        const HttpDownloadResponse validated = HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, size);
        platform::File file = Destination();
        int chunks = 0;
        auto progress = [&](int64_t, const platform::CancellationToken&) { ++chunks; };
        const uint64_t before = pool.AllocationCount();
        EXPECT_EQ(HttpRangeDownload::CopyResponseAsync(*response, validated, file, 0, size, nullptr, progress, {}),
                  size);
        EXPECT_GE(chunks, 64);  // at least one chunk per 128 KiB
        EXPECT_LE(pool.AllocationCount() - before, round == 0 ? 1u : 0u);
    }
    EXPECT_EQ(Written(), content);
}

}  // namespace
}  // namespace halvern::transfers
