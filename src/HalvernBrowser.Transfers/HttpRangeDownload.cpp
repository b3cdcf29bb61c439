#include "HalvernBrowser.Transfers/HttpRangeDownload.h"

#include <limits>
#include <string_view>

#include "HalvernBrowser.Transfers/EntityTag.h"
#include "HalvernBrowser.Transfers/TransferErrorCodes.h"
#include "Platform/BufferPool.h"
#include "Platform/Errors.h"
#include "Platform/Ownership.h"
#include "Platform/Text.h"

namespace halvern::transfers {

namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && IsOws(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsOws(text.back())) text.remove_suffix(1);
    return text;
}

bool IsTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A non-negative decimal count that fits 64 bits.
bool ParseCount(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    int64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (result > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

struct ContentRange {
    std::string unit;
    bool hasRange = false;
    int64_t first = 0;
    int64_t last = 0;
    bool hasLength = false;
    int64_t length = 0;
};

// unit SP ( first "-" last | "*" ) "/" ( complete | "*" ), blanks allowed
// around the separators. A "*/*" header is not parsable.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
    text = TrimOws(text);
    size_t i = 0;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    if (i == 0 || i == text.size() || !IsOws(text[i])) return std::nullopt;
    ContentRange range;
    range.unit = std::string(text.substr(0, i));
    std::string_view rest = TrimOws(text.substr(i));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view rangePart = TrimOws(rest.substr(0, slash));
    const std::string_view lengthPart = TrimOws(rest.substr(slash + 1));
    if (rangePart != "*") {
        const size_t dash = rangePart.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        if (!ParseCount(TrimOws(rangePart.substr(0, dash)), range.first) ||
            !ParseCount(TrimOws(rangePart.substr(dash + 1)), range.last)) {
            return std::nullopt;
        }
        range.hasRange = true;
    }
    if (lengthPart != "*") {
        if (!ParseCount(lengthPart, range.length)) return std::nullopt;
        range.hasLength = true;
    }
    if (!range.hasRange && !range.hasLength) return std::nullopt;
    return range;
}

[[noreturn]] void Fail(const char* code) { throw HttpDownloadException(code); }

}  // namespace

namespace HttpRangeResponseValidation {

bool HasIdentityEncoding(const platform::HttpResponse& response) {
    for (const std::string& coding : response.ContentEncodings()) {
        if (!platform::EqualsIgnoreAsciiCase(coding, "identity")) return false;
    }
    return true;
}

std::optional<std::string> GetStrongValidator(const platform::HttpResponse& response) {
    const std::optional<std::string> header = response.ETag();
    if (!header) return std::nullopt;
    const std::string_view tag = TrimOws(*header);
    // A weak tag, "*", a list or anything malformed proves nothing.
    if (!IsWellFormedStrongEntityTag(tag)) return std::nullopt;
    return std::string(tag);
}

bool TryReadContentRange(const platform::HttpHeaders& headers, int64_t offset, int64_t& lastBytePosition,
                         int64_t& completeLength) {
    const std::optional<std::string> header = headers.Get("Content-Range");
    if (!header) return false;
    const std::optional<ContentRange> range = ParseContentRange(*header);
    if (!range) return false;
    if (range->unit != "bytes") return false;
    if (!range->hasRange || !range->hasLength) return false;
    if (range->first != offset) return false;
    if (range->last < range->first) return false;
    if (range->last >= range->length) return false;
    if (range->last == std::numeric_limits<int64_t>::max()) return false;
    // Every Content-Length field must be a count matching the range.
    for (const std::string& lengthText : headers.Values("Content-Length")) {
        int64_t contentLength = 0;
        if (!ParseCount(TrimOws(lengthText), contentLength)) return false;
        if (contentLength != range->last - offset + 1) return false;
    }
    lastBytePosition = range->last;
    completeLength = range->length;
    return true;
}

}  // namespace HttpRangeResponseValidation

namespace HttpRangeDownload {

HttpDownloadResponse ValidateResponse(const platform::HttpResponse& response, int64_t offset,
                                      const std::optional<std::string>& expectedValidator,
                                      std::optional<int64_t> expectedTotal) {
    using namespace HttpRangeResponseValidation;
    if (!HasIdentityEncoding(response)) Fail(TransferErrorCodes::ContentEncodingUnsupported);

    std::optional<std::string> validator = GetStrongValidator(response);
    const bool hasExpectedValidator = expectedValidator && !expectedValidator->empty();
    const int status = response.StatusCode();
    if (offset > 0) {
        if (!hasExpectedValidator) Fail(TransferErrorCodes::ResumeValidatorRequired);
        if (status != 206) Fail(TransferErrorCodes::RangeNotHonored);
    }
    if (hasExpectedValidator && validator != expectedValidator) Fail(TransferErrorCodes::RemoteChanged);

    const std::optional<int64_t> contentLength = response.ContentLength();
    std::optional<int64_t> total;
    std::optional<int64_t> bodyLength;
    if (status == 206) {
        int64_t last = 0;
        int64_t complete = 0;
        if (!TryReadContentRange(response.Headers(), offset, last, complete)) Fail(TransferErrorCodes::RangeInvalid);
        total = complete;
        bodyLength = last - offset + 1;
    } else if (status == 200) {
        if (response.Headers().Contains("Content-Range")) Fail(TransferErrorCodes::RangeInvalid);
        total = contentLength;
        bodyLength = contentLength;
    } else {
        Fail(TransferErrorCodes::HttpError);
    }

    if (total) {
        if (expectedTotal && *expectedTotal != *total) Fail(TransferErrorCodes::RemoteChanged);
    } else {
        total = expectedTotal;
    }
    return HttpDownloadResponse{std::move(validator), total, bodyLength};
}

int64_t CopyResponseAsync(platform::HttpResponse& response, const HttpDownloadResponse& validated,
                          platform::File& destination, int64_t startPosition, int64_t limit,
                          const PositionCallback& beforeWrite, const PositionCallback& progress,
                          const platform::CancellationToken& token) {
    if (startPosition < 0 || startPosition > limit) Fail(TransferErrorCodes::SizeMismatch);

    // Closes the body however the copy ends; the lease goes back unclared.
    const platform::ScopeExit closeBody([&response] { response.Close(); });
    platform::BufferLease buffer = platform::BufferPool::Shared().Rent(kCopyBufferSize);

    int64_t position = startPosition;
    int64_t copied = 0;
    while (true) {
        const size_t read = response.ReadBody(buffer.Data(), kCopyBufferSize, token);
        if (read == 0) break;
        const auto n = static_cast<int64_t>(read);
        // Checked before writing, so no header or body can push the file past
        // what was announced or allowed.
        if (validated.BodyLength && n > *validated.BodyLength - copied) Fail(TransferErrorCodes::SizeMismatch);
        if (n > limit - position) Fail(TransferErrorCodes::SizeMismatch);
        if (validated.Total && n > *validated.Total - position) Fail(TransferErrorCodes::SizeMismatch);
        if (beforeWrite) beforeWrite(position + n, token);
        destination.Write(buffer.Data(), read);
        position += n;
        copied += n;
        if (progress) progress(position, token);
    }

    if (validated.BodyLength && *validated.BodyLength != copied) Fail(TransferErrorCodes::RemoteTruncated);
    if (copied == 0 && response.StatusCode() == 206 && !(validated.Total && *validated.Total == position)) {
        Fail(TransferErrorCodes::RangeInvalid);
    }
    return position;
}

}  // namespace HttpRangeDownload

}  // namespace halvern::transfers
