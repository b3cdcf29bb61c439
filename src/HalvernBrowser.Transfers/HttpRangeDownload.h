#pragma once
// Judging one response to a (possibly ranged) download request, and copying
// its body into the partial file within the bounds that the judgement set.
// Every refusal is an HttpDownloadException carrying a TransferErrorCodes code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Cancellation.h"
#include "Platform/Files.h"
#include "Platform/Http.h"

namespace halvern::transfers {

struct HttpDownloadResponse {
    // The strong entity tag exactly as sent, quotes included.
    std::optional<std::string> Validator;
    // The full length of the remote object, when known (else the expected one).
    std::optional<int64_t> Total;
    // What this body must deliver, when known.
    std::optional<int64_t> BodyLength;
};

namespace HttpRangeResponseValidation {

// True when every listed content coding is "identity" (any letter case); an
// absent or empty header is true.
bool HasIdentityEncoding(const platform::HttpResponse& response);
// The ETag as sent when it is one well-formed strong tag other than "*".
std::optional<std::string> GetStrongValidator(const platform::HttpResponse& response);
// Reads "bytes first-last/complete" with first equal to offset and a
// Content-Length, when present, matching the range.
bool TryReadContentRange(const platform::HttpHeaders& headers, int64_t offset, int64_t& lastBytePosition,
                         int64_t& completeLength);

}  // namespace HttpRangeResponseValidation

namespace HttpRangeDownload {

// Called with a position and the copy's token; errors end the copy.
using PositionCallback = std::function<void(int64_t position, const platform::CancellationToken& token)>;

HttpDownloadResponse ValidateResponse(const platform::HttpResponse& response, int64_t offset,
                                      const std::optional<std::string>& expectedValidator,
                                      std::optional<int64_t> expectedTotal);

// Copies the body into destination at its current position and returns the
// position reached. Each chunk is checked against the body length, the limit
// and the total before any byte of it is written. The body is closed on every
// way out; the destination is not flushed.
int64_t CopyResponseAsync(platform::HttpResponse& response, const HttpDownloadResponse& validated,
                          platform::File& destination, int64_t startPosition, int64_t limit,
                          const PositionCallback& beforeWrite, const PositionCallback& progress,
                          const platform::CancellationToken& token);

// The size of the pooled buffer the copy reads through.
inline constexpr size_t kCopyBufferSize = 131072;

}  // namespace HttpRangeDownload

}  // namespace halvern::transfers
