#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HalvernBrowser.Transfers/HttpRangeDownload.h"
#include "Platform/BufferPool.h"
#include "Platform/Errors.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "support/TestSupport.h"

namespace halvern::transfers {
namespace {

// What the copy did to the body it was given.
struct BodyLog {
    int reads = 0;
    bool closed = false;
    std::vector<const void*> buffers;
    std::vector<size_t> sizes;
};

// Serves the scripted chunks one per read, then a clean end.
class ScriptedBody final : public platform::HttpBodyStream {
public:
    ScriptedBody(std::vector<size_t> chunks, std::shared_ptr<BodyLog> log) : chunks_(std::move(chunks)), log_(log) {}
    size_t Read(void* buffer, size_t size, const platform::CancellationToken& token) override {
        if (log_->closed) throw ObjectDisposedException("closed");
        ++log_->reads;
        log_->buffers.push_back(buffer);
        log_->sizes.push_back(size);
        token.ThrowIfCancellationRequested();
        if (next_ == chunks_.size()) return 0;
        const size_t n = chunks_[next_++];
        if (n > size) throw InvalidOperationException("chunk larger than the read");
        std::memset(buffer, static_cast<int>('a' + (next_ % 26)), n);
        return n;
    }
    void Close() noexcept override { log_->closed = true; }

private:
    std::vector<size_t> chunks_;
    size_t next_ = 0;
    std::shared_ptr<BodyLog> log_;
};

std::unique_ptr<platform::HttpResponse> ScriptedResponse(int status, std::vector<size_t> chunks,
                                                         std::shared_ptr<BodyLog> log) {
    return std::make_unique<platform::HttpResponse>(status, "", platform::HttpHeaders(),
                                                    std::make_unique<ScriptedBody>(std::move(chunks), log));
}

class HttpRangeCopy : public ::testing::Test {
protected:
    test::TempDirectory temp_;

    // A destination already holding `existing` bytes, placed at their end.
    platform::File Destination(int64_t existing) {
        const std::string path = temp_ / ("part-" + std::to_string(++files_));
        platform::WriteAllBytes(path, std::string(static_cast<size_t>(existing), 'x'));
        platform::File file = platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::ReadWrite,
                                                   platform::FileShare::Read);
        file.Seek(existing);
        return file;
    }

private:
    int files_ = 0;
};

constexpr const char* kOk = nullptr;

struct CopyCase {
    const char* name;
    int status;
    const char* validator;  // nullptr: none
    std::optional<int64_t> total;
    std::optional<int64_t> bodyLength;
    std::vector<size_t> chunks;
    int64_t start;
    int64_t limit;
    const char* code;
    int64_t fileLength;  // what the destination holds afterwards
    int reads;           // body reads made
};

TEST_F(HttpRangeCopy, HoldsEveryChunkInsideItsBoundsBeforeWritingIt) {
    const CopyCase cases[] = {
        {"whole body", 200, nullptr, 300, 300, {100, 100, 100}, 0, 300, kOk, 300, 4},
        {"resume from 100", 206, "\"t\"", 300, 200, {150, 50}, 100, 300, kOk, 300, 3},
        {"first chunk past the body length", 206, "\"t\"", 1000, 100, {150}, 100, 1000, "SIZE_MISMATCH", 100, 1},
        {"second chunk past the body length", 200, nullptr, 100, 100, {60, 60}, 0, 100, "SIZE_MISMATCH", 60, 2},
        {"chunk past the limit", 200, nullptr, std::nullopt, std::nullopt, {4096, 4096}, 0, 5000,
         "SIZE_MISMATCH", 4096, 2},
        {"chunk past the expected total", 200, nullptr, 5000, std::nullopt, {4096, 4096}, 0, 10000,
         "SIZE_MISMATCH", 4096, 2},
        {"chunk past the total on a resume", 206, "\"t\"", 300, std::nullopt, {250}, 100, 1000, "SIZE_MISMATCH",
         100, 1},
        {"shorter body of unknown length", 200, nullptr, 5000, std::nullopt, {1000, 2000}, 0, 5000, kOk, 3000,
         3},
        {"body ends before its length", 206, "\"t\"", 1000, 100, {60}, 0, 1000, "REMOTE_TRUNCATED", 60, 2},
        {"empty 206 short of the total", 206, "\"t\"", 1000, std::nullopt, {}, 100, 1000, "RANGE_INVALID", 100, 1},
        {"empty 206 at the total", 206, "\"t\"", 1000, std::nullopt, {}, 1000, 1000, kOk, 1000, 1},
        {"empty 200", 200, nullptr, std::nullopt, std::nullopt, {}, 0, 10, kOk, 0, 1},
        {"start above the limit", 200, nullptr, 5, 5, {5}, 10, 5, "SIZE_MISMATCH", 10, 0},
        {"negative start", 200, nullptr, 5, 5, {5}, -1, 5, "SIZE_MISMATCH", 0, 0},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<BodyLog>();
        auto response = ScriptedResponse(c.status, c.chunks, log);
        platform::File destination = Destination(c.start > 0 ? c.start : 0);
        HttpDownloadResponse validated;
        if (c.validator) validated.Validator = c.validator;
        validated.Total = c.total;
        validated.BodyLength = c.bodyLength;
        try {
            const int64_t end = HttpRangeDownload::CopyResponseAsync(*response, validated, destination, c.start,
                                                                     c.limit, nullptr, nullptr, {});
            EXPECT_EQ(c.code, kOk) << "copied; expected " << c.code;
            EXPECT_EQ(end, c.fileLength);
        } catch (const HttpDownloadException& e) {
            ASSERT_NE(c.code, kOk) << "refused with " << e.what();
            EXPECT_STREQ(e.what(), c.code);
        }
        EXPECT_EQ(destination.Length(), c.fileLength);
        EXPECT_EQ(log->reads, c.reads);
        // The body is released on every way out once it was opened.
        EXPECT_EQ(log->closed, c.reads > 0);
    }
}

TEST_F(HttpRangeCopy, ReadsEveryChunkIntoTheSamePooledBuffer) {
    auto& pool = platform::BufferPool::Shared();
    const std::vector<size_t> chunks(40, HttpRangeDownload::kCopyBufferSize);
    const int64_t total = static_cast<int64_t>(chunks.size() * HttpRangeDownload::kCopyBufferSize);
    for (int round = 0; round < 2; ++round) {
        auto log = std::make_shared<BodyLog>();
        auto response = ScriptedResponse(200, chunks, log);
        platform::File destination = Destination(0);
        const uint64_t allocationsBefore = pool.AllocationCount();
        EXPECT_EQ(HttpRangeDownload::CopyResponseAsync(*response, {std::nullopt, total, total}, destination, 0, total,
                                                       nullptr, nullptr, {}),
                  total);
        const uint64_t allocated = pool.AllocationCount() - allocationsBefore;
        // At most the first copy allocates its one buffer; none per chunk.
        EXPECT_LE(allocated, round == 0 ? 1u : 0u);
        EXPECT_EQ(std::set<const void*>(log->buffers.begin(), log->buffers.end()).size(), 1u);
        for (const size_t size : log->sizes) EXPECT_EQ(size, 131072u);
    }
}

TEST_F(HttpRangeCopy, CallbacksSeeThePositionBeforeAndAfterEachWrite) {
    auto log = std::make_shared<BodyLog>();
    auto response = ScriptedResponse(206, {100, 50}, log);
    platform::File destination = Destination(10);
    std::vector<std::string> calls;
    auto beforeWrite = [&](int64_t position, const platform::CancellationToken&) {
        calls.push_back("before " + std::to_string(position) + " file " + std::to_string(destination.Length()));
    };
    auto progress = [&](int64_t position, const platform::CancellationToken&) {
        calls.push_back("after " + std::to_string(position) + " file " + std::to_string(destination.Length()));
    };
    EXPECT_EQ(HttpRangeDownload::CopyResponseAsync(*response, {"\"t\"", 160, 150}, destination, 10, 160, beforeWrite,
                                                   progress, {}),
              160);
    const std::vector<std::string> expected = {"before 110 file 10", "after 110 file 110", "before 160 file 110",
                                               "after 160 file 160"};
    EXPECT_EQ(calls, expected);
}

TEST_F(HttpRangeCopy, ACallbackErrorOrCancellationEndsTheCopyKeepingWrittenBytes) {
    {
        auto log = std::make_shared<BodyLog>();
        auto response = ScriptedResponse(200, {100, 100, 100}, log);
        platform::File destination = Destination(0);
        auto progress = [](int64_t position, const platform::CancellationToken&) {
            if (position == 200) throw DataException("progress failed");
        };
        EXPECT_THROW(HttpRangeDownload::CopyResponseAsync(*response, {std::nullopt, 300, 300}, destination, 0, 300,
                                                          nullptr, progress, {}),
                     DataException);
        EXPECT_EQ(destination.Length(), 200);
        EXPECT_TRUE(log->closed);
    }
    {
        auto log = std::make_shared<BodyLog>();
        auto response = ScriptedResponse(200, {100, 100, 100}, log);
        platform::File destination = Destination(0);
        platform::CancellationSource source;
        auto progress = [&](int64_t, const platform::CancellationToken&) { source.Cancel(); };
        EXPECT_THROW(HttpRangeDownload::CopyResponseAsync(*response, {std::nullopt, 300, 300}, destination, 0, 300,
                                                          nullptr, progress, source.Token()),
                     OperationCanceledException);
        EXPECT_EQ(destination.Length(), 100);
        EXPECT_TRUE(log->closed);
    }
}

TEST_F(HttpRangeCopy, ADestinationErrorPassesThroughUnchanged) {
    const std::string path = temp_ / "read-only-destination";
    platform::WriteAllBytes(path, "");
    platform::File destination =
        platform::File::Open(path, platform::FileMode::Open, platform::FileAccess::Read, platform::FileShare::ReadWrite);
    auto log = std::make_shared<BodyLog>();
    auto response = ScriptedResponse(200, {10}, log);
    try {
        HttpRangeDownload::CopyResponseAsync(*response, {std::nullopt, 10, 10}, destination, 0, 10, nullptr, nullptr,
                                             {});
        FAIL() << "wrote into a read-only handle";
    } catch (const HttpDownloadException& e) {
        FAIL() << "turned into a transfer code: " << e.what();
    } catch (const Exception&) {
    }
    EXPECT_TRUE(log->closed);
}

}  // namespace
}  // namespace halvern::transfers
