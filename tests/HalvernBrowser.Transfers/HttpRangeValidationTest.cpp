#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HalvernBrowser.Transfers/EntityTag.h"
#include "HalvernBrowser.Transfers/HttpRangeDownload.h"
#include "Platform/Errors.h"
#include "Platform/Http.h"

namespace halvern::transfers {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<platform::HttpResponse> Response(int status, const Headers& fields) {
    platform::HttpHeaders headers;
    for (const auto& [name, value] : fields) headers.AddReceived(name, value);
    return std::make_unique<platform::HttpResponse>(status, "", std::move(headers), nullptr);
}

constexpr const char* kOk = nullptr;

struct ValidationCase {
    const char* name;
    int status;
    Headers headers;
    int64_t offset;
    std::optional<std::string> expectedValidator;
    std::optional<int64_t> expectedTotal;
    const char* code;  // kOk when the response is accepted
    std::optional<std::string> validator = std::nullopt;
    std::optional<int64_t> total = std::nullopt;
    std::optional<int64_t> bodyLength = std::nullopt;
};

const std::string kTag = "\"v1\"";

TEST(HttpRangeDownloadValidateResponse, JudgesEachResponseByTheRulesInOrder) {
    const ValidationCase cases[] = {
        {"resume 206 without length", 206, {{"Content-Range", "bytes 100-199/1000"}, {"ETag", kTag}}, 100, kTag,
         1000, kOk, kTag, 1000, 100},
        {"resume 206 with matching length", 206,
         {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "100"}, {"ETag", kTag}}, 100, kTag, 1000, kOk,
         kTag, 1000, 100},
        {"resume 206 with a length one short", 206,
         {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "99"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_INVALID"},
        {"complete length is *", 206, {{"Content-Range", "bytes 100-199/*"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_INVALID"},
        {"range is *", 206, {{"Content-Range", "bytes */1000"}, {"ETag", kTag}}, 100, kTag, 1000, "RANGE_INVALID"},
        {"unit with a capital B", 206, {{"Content-Range", "Bytes 100-199/1000"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_INVALID"},
        {"range starts after the offset", 206, {{"Content-Range", "bytes 101-199/1000"}, {"ETag", kTag}}, 100, kTag,
         1000, "RANGE_INVALID"},
        {"last before first", 206, {{"Content-Range", "bytes 100-99/1000"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_INVALID"},
        {"last at the complete length", 206, {{"Content-Range", "bytes 100-1000/1000"}, {"ETag", kTag}}, 100, kTag,
         1000, "RANGE_INVALID"},
        {"206 without Content-Range", 206, {{"ETag", kTag}}, 100, kTag, 1000, "RANGE_INVALID"},
        {"unparsable Content-Range", 206, {{"Content-Range", "bytes 100-x/1000"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_INVALID"},
        {"206 of another total", 206, {{"Content-Range", "bytes 100-199/2000"}, {"ETag", kTag}}, 100, kTag, 1000,
         "REMOTE_CHANGED"},
        {"206 from byte 0 at offset 0", 206, {{"Content-Range", "bytes 0-99/100"}}, 0, std::nullopt, 100, kOk,
         std::nullopt, 100, 100},
        {"206 from byte 100 at offset 0", 206, {{"Content-Range", "bytes 100-199/1000"}}, 0, std::nullopt, 1000,
         "RANGE_INVALID"},
        {"resume answered 200", 200, {{"Content-Length", "1000"}, {"ETag", kTag}}, 100, kTag, 1000,
         "RANGE_NOT_HONORED"},
        {"resume without validator, 206", 206, {{"Content-Range", "bytes 100-199/1000"}}, 100, std::nullopt, 1000,
         "RESUME_VALIDATOR_REQUIRED"},
        {"resume without validator, 200", 200, {{"Content-Length", "1000"}}, 100, std::nullopt, 1000,
         "RESUME_VALIDATOR_REQUIRED"},
        {"resume with an empty validator", 206, {{"Content-Range", "bytes 100-199/1000"}}, 100, "", 1000,
         "RESUME_VALIDATOR_REQUIRED"},
        {"resume answered with a weak tag", 206, {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "W/\"v1\""}}, 100,
         kTag, 1000, "REMOTE_CHANGED"},
        {"resume answered without a tag", 206, {{"Content-Range", "bytes 100-199/1000"}}, 100, kTag, 1000,
         "REMOTE_CHANGED"},
        {"tag compared with letter case", 206, {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "\"V1\""}}, 100,
         kTag, 1000, "REMOTE_CHANGED"},
        {"gzip on a fresh 200", 200, {{"Content-Length", "10"}, {"Content-Encoding", "gzip"}}, 0, std::nullopt, 10,
         "CONTENT_ENCODING_UNSUPPORTED"},
        {"identity and gzip", 200, {{"Content-Length", "10"}, {"Content-Encoding", "identity, gzip"}}, 0,
         std::nullopt, 10, "CONTENT_ENCODING_UNSUPPORTED"},
        {"IDENTITY in capitals", 200, {{"Content-Length", "10"}, {"Content-Encoding", "IDENTITY"}}, 0, std::nullopt,
         10, kOk, std::nullopt, 10, 10},
        {"empty Content-Encoding", 200, {{"Content-Length", "10"}, {"Content-Encoding", ""}}, 0, std::nullopt, 10,
         kOk, std::nullopt, 10, 10},
        {"encoding checked before the status", 404, {{"Content-Encoding", "br"}}, 0, std::nullopt, 10,
         "CONTENT_ENCODING_UNSUPPORTED"},
        {"200 without length takes the expected total", 200, {}, 0, std::nullopt, 5000, kOk, std::nullopt, 5000,
         std::nullopt},
        {"200 without length or expected total", 200, {}, 0, std::nullopt, std::nullopt, kOk},
        {"200 with its own length", 200, {{"Content-Length", "1000"}, {"ETag", kTag}}, 0, std::nullopt,
         std::nullopt, kOk, kTag, 1000, 1000},
        {"200 larger than expected", 200, {{"Content-Length", "2000"}}, 0, std::nullopt, 1000, "REMOTE_CHANGED"},
        {"200 carrying a Content-Range", 200, {{"Content-Length", "1000"}, {"Content-Range", "bytes 0-999/1000"}}, 0,
         std::nullopt, 1000, "RANGE_INVALID"},
        {"fresh 200 with a changed tag", 200, {{"Content-Length", "1000"}, {"ETag", "\"v2\""}}, 0, kTag, 1000,
         "REMOTE_CHANGED"},
        {"404 at offset 0", 404, {}, 0, std::nullopt, 1000, "HTTP_ERROR"},
        {"304 at offset 0", 304, {}, 0, std::nullopt, 1000, "HTTP_ERROR"},
        {"404 on a resume", 404, {}, 100, kTag, 1000, "RANGE_NOT_HONORED"},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = Response(c.status, c.headers);
        try {
            const HttpDownloadResponse result =
                HttpRangeDownload::ValidateResponse(*response, c.offset, c.expectedValidator, c.expectedTotal);
            EXPECT_EQ(c.code, kOk) << "accepted; expected " << c.code;
            EXPECT_EQ(result.Validator, c.validator);
            EXPECT_EQ(result.Total, c.total);
            EXPECT_EQ(result.BodyLength, c.bodyLength);
        } catch (const HttpDownloadException& e) {
            ASSERT_NE(c.code, kOk) << "refused with " << e.what();
            EXPECT_STREQ(e.what(), c.code);
        }
    }
}

TEST(HttpRangeDownloadValidateResponse, RefusalsAreHttpDownloadExceptionsOfTheIoKind) {
    const auto response = Response(500, {});
    try {
        (void)HttpRangeDownload::ValidateResponse(*response, 0, std::nullopt, std::nullopt);
        FAIL() << "accepted a 500";
    } catch (const IOException& e) {
        ASSERT_TRUE(IsExactly<HttpDownloadException>(e));
        EXPECT_STREQ(e.what(), "HTTP_ERROR");
    }
}

TEST(HttpRangeResponseValidationStrongValidator, TakesOnlyOneWellFormedStrongTag) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"\"abc\"", "\"abc\""},
        {"\"\"", "\"\""},
        {" \"abc\" ", "\"abc\""},
        {"W/\"abc\"", std::nullopt},
        {"*", std::nullopt},
        {"abc", std::nullopt},
        {"\"abc", std::nullopt},
        {"\"a\"b\"", std::nullopt},
        {"\"a b\"", std::nullopt},
        {"\"a\", \"b\"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        Headers fields;
        if (header) fields.emplace_back("ETag", *header);
        EXPECT_EQ(HttpRangeResponseValidation::GetStrongValidator(*Response(200, fields)), expected)
            << header.value_or("(none)");
    }
}

TEST(EntityTagForm, RefusesControlCharactersAnywhere) {
    EXPECT_TRUE(IsWellFormedEntityTag("\"abc\""));
    EXPECT_TRUE(IsWellFormedEntityTag("W/\"abc\""));
    EXPECT_TRUE(IsWellFormedStrongEntityTag("\"caf\xC3\xA9\""));
    EXPECT_FALSE(IsWellFormedStrongEntityTag("W/\"abc\""));
    for (const std::string& bad : {std::string("\"a\r\nX-Injected: 1\""), std::string("\"a\nb\""),
                                  std::string("\"a\tb\""), std::string("\"a\x7F\""), std::string("\"a\0b\"", 5),
                                  std::string("\"a\xC2\x85\""), std::string("\"\xFF\""), std::string("\"abc\"\r\n"),
                                  std::string("")}) {
        EXPECT_FALSE(IsWellFormedEntityTag(bad)) << bad;
    }
}

TEST(HttpRangeResponseValidationContentRange, ReadsTheRangeOnlyWhenItFitsTheOffset) {
    struct Case {
        Headers headers;
        int64_t offset;
        bool ok;
        int64_t last = 0;
        int64_t complete = 0;
    };
    const Case cases[] = {
        {{{"Content-Range", "bytes 0-0/1"}}, 0, true, 0, 1},
        {{{"Content-Range", "bytes 5-9/10"}, {"Content-Length", "5"}}, 5, true, 9, 10},
        {{{"Content-Range", "bytes 5-9/10"}, {"Content-Length", "4"}}, 5, false},
        {{{"Content-Range", "bytes 5-9/10"}, {"Content-Length", "five"}}, 5, false},
        {{{"Content-Range", "bytes 0-9223372036854775806/9223372036854775807"}}, 0, true, 9223372036854775806LL,
         9223372036854775807LL},
        {{{"Content-Range", "bytes 0-1/99999999999999999999"}}, 0, false},
        {{{"Content-Range", "bytes 5-9/10"}}, 4, false},
        {{{"Content-Range", "items 5-9/10"}}, 5, false},
        {{{"Content-Range", "bytes=5-9/10"}}, 5, false},
        {{{"Content-Range", "bytes -5-9/10"}}, 5, false},
        {{}, 0, false},
    };
    for (const Case& c : cases) {
        platform::HttpHeaders headers;
        for (const auto& [name, value] : c.headers) headers.AddReceived(name, value);
        int64_t last = -1;
        int64_t complete = -1;
        const bool ok = HttpRangeResponseValidation::TryReadContentRange(headers, c.offset, last, complete);
        EXPECT_EQ(ok, c.ok) << (c.headers.empty() ? "(none)" : c.headers.front().second);
        if (ok && c.ok) {
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(complete, c.complete);
        }
    }
}

}  // namespace
}  // namespace halvern::transfers
