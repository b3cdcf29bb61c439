#pragma once
// The HTTP client on WinHTTP. A send completes when the response headers have
// arrived; the body is read afterwards as a stream in the caller's buffer
// sizes. Requests pass through a chain of handler stages whose innermost stage
// is the WinHTTP connection handler.
//
// Time budgets belong to the callers: they use a CancellationSource armed with
// CancelAfter (or HttpTimeoutBudget below). WinHTTP's own receive and send
// time-outs are left infinite so that they never cut in before a budget; only
// the connect time-out of the settings is WinHTTP's.
//
// Failures: a connection refused, reset or dropped before the headers is an
// HttpRequestException without status; a failure while reading the body (a
// reset, a truncated body, a broken compressed stream) is an IOException; a
// cancelled token is OperationCanceledException; a budget of
// HttpTimeoutBudget, a client's Timeout or the connect time-out is
// TimeoutException.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Cancellation.h"
#include "Platform/DateTime.h"
#include "Platform/Uri.h"

namespace halvern::platform {

// Header fields in arrival order; names compared ignoring ASCII case.
class HttpHeaders {
public:
    // Adds a field. Names must be HTTP tokens and values free of CR, LF and
    // NUL (ArgumentException otherwise), so that no caller's text can add
    // header lines of its own.
    void Add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void Set(std::string name, std::string value);
    bool Remove(std::string_view name);
    bool Contains(std::string_view name) const;
    // All values of a name, in order.
    std::vector<std::string> Values(std::string_view name) const;
    // The values of a name joined with ", ", or none when absent.
    std::optional<std::string> Get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Fields() const noexcept { return fields_; }

    // Adds without validation; used for fields the server sent.
    void AddReceived(std::string name, std::string value);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

class HttpRequest {
public:
    HttpRequest() = default;
    HttpRequest(std::string method, Uri uri) : method_(std::move(method)), uri_(std::move(uri)) {}

    const std::string& Method() const noexcept { return method_; }
    void SetMethod(std::string method) { method_ = std::move(method); }
    const Uri& RequestUri() const noexcept { return uri_; }
    void SetRequestUri(Uri uri) { uri_ = std::move(uri); }
    HttpHeaders& Headers() noexcept { return headers_; }
    const HttpHeaders& Headers() const noexcept { return headers_; }

    // "Range: bytes=<from>-".
    void SetRangeFrom(int64_t from);

private:
    std::string method_ = "GET";
    Uri uri_;
    HttpHeaders headers_;
};

// A response body, read in the caller's buffer sizes.
class HttpBodyStream {
public:
    virtual ~HttpBodyStream() = default;
    // Reads up to size bytes; 0 only at a clean end of the body. A body that
    // ends before its announced length raises IOException, never 0.
    virtual size_t Read(void* buffer, size_t size, const CancellationToken& token) = 0;
    // Releases the connection; later reads raise ObjectDisposedException.
    virtual void Close() noexcept = 0;
    // True when the protocol gives this body no bytes (the answer to HEAD,
    // 204, 304) whatever its Content-Length says.
    virtual bool IsKnownEmpty() const noexcept { return false; }
    // Calls observer, on any thread, whenever bytes of the body arrive from the
    // peer; an empty one stops the calls, and none come once the body is
    // closed. Without an observer a read answers as soon as some data has
    // arrived; with one it may wait to fill the buffer (fewer, larger reads),
    // and the observer is the sign of arrival meanwhile. A stream that cannot
    // tell ignores it and keeps answering early.
    virtual void SetArrivalObserver(std::function<void()> observer) { (void)observer; }
};

// A body held in memory (buffered bodies, tests).
class MemoryBodyStream final : public HttpBodyStream {
public:
    explicit MemoryBodyStream(std::string bytes) : bytes_(std::move(bytes)) {}
    size_t Read(void* buffer, size_t size, const CancellationToken& token) override;
    void Close() noexcept override { closed_ = true; }

private:
    std::string bytes_;
    size_t position_ = 0;
    bool closed_ = false;
};

// The Retry-After header in either of its forms.
struct HttpRetryAfter {
    std::optional<int64_t> DeltaSeconds;
    std::optional<DateTimeOffset> Date;
};

class HttpResponse {
public:
    HttpResponse(int statusCode, std::string reasonPhrase, HttpHeaders headers,
                 std::unique_ptr<HttpBodyStream> body, std::optional<Uri> requestUri = std::nullopt);
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int StatusCode() const noexcept { return statusCode_; }
    const std::string& ReasonPhrase() const noexcept { return reasonPhrase_; }
    bool IsSuccessStatusCode() const noexcept { return statusCode_ >= 200 && statusCode_ <= 299; }
    // HttpRequestException carrying the status unless it is 200 to 299.
    void EnsureSuccessStatusCode() const;
    // The URI the request was sent to.
    const std::optional<Uri>& RequestUri() const noexcept { return requestUri_; }

    const HttpHeaders& Headers() const noexcept { return headers_; }
    std::optional<std::string> Header(std::string_view name) const { return headers_.Get(name); }
    // The entity tag exactly as sent (quotes and W/ kept).
    std::optional<std::string> ETag() const;
    // The Content-Length when present and a valid decimal count; a decoded
    // response has none.
    std::optional<int64_t> ContentLength() const;
    std::optional<std::string> ContentRange() const;
    // The content codings listed in Content-Encoding, trimmed, in order.
    std::vector<std::string> ContentEncodings() const;
    std::optional<HttpRetryAfter> RetryAfter() const;
    std::optional<std::string> Location() const;

    // Reads up to size bytes of the body into buffer; 0 at a clean end.
    size_t ReadBody(void* buffer, size_t size, const CancellationToken& token = {});
    // Reads the whole body; HttpRequestException when it grows past maxBytes
    // or a Content-Length above it is declared.
    std::string ReadBodyToEnd(size_t maxBytes, const CancellationToken& token = {});
    // See HttpBodyStream::SetArrivalObserver.
    void SetBodyArrivalObserver(std::function<void()> observer) { body_->SetArrivalObserver(std::move(observer)); }
    // Releases the body and its connection (also done by the destructor).
    void Close() noexcept;

private:
    int statusCode_;
    std::string reasonPhrase_;
    HttpHeaders headers_;
    std::unique_ptr<HttpBodyStream> body_;
    std::optional<Uri> requestUri_;
};

// One stage of the request chain.
class HttpMessageHandler {
public:
    virtual ~HttpMessageHandler() = default;
    // Sends the request and answers once the response headers have arrived.
    virtual std::unique_ptr<HttpResponse> SendAsync(const HttpRequest& request, const CancellationToken& token) = 0;
};

// A stage that owns an inner stage and passes requests to it; derived stages
// may send further requests before they answer.
class DelegatingHandler : public HttpMessageHandler {
public:
    explicit DelegatingHandler(std::unique_ptr<HttpMessageHandler> inner = nullptr) : inner_(std::move(inner)) {}
    // Set by the builder before first use.
    void SetInnerHandler(std::unique_ptr<HttpMessageHandler> inner) { inner_ = std::move(inner); }
    HttpMessageHandler* InnerHandler() const noexcept { return inner_.get(); }
    // InvalidOperationException when no inner stage is set.
    std::unique_ptr<HttpResponse> SendAsync(const HttpRequest& request, const CancellationToken& token) override;

private:
    std::unique_ptr<HttpMessageHandler> inner_;
};

enum class HttpCookies {
    Off,             // no cookie is stored or sent
    KeptWithinClient // cookies live in this handler's session only
};

struct WinHttpHandlerSettings {
    // A 3xx goes back to the caller unless this is set.
    bool FollowRedirects = false;
    HttpCookies Cookies = HttpCookies::Off;
    // WinHTTP's connection set-up time-out (TCP and TLS); infinite when
    // kInfiniteTimeout.
    uint32_t ConnectTimeoutMs = 60000;
    // Pooled connections are not used for new requests once they are this
    // old; infinite when kInfiniteTimeout.
    uint32_t PooledConnectionLifetimeMs = kInfiniteTimeout;
    // Offer gzip, deflate and br and decode the body.
    bool AutomaticDecompression = false;
};

// The connection stage: WinHTTP, https checked against the system trust store.
class WinHttpHandler final : public HttpMessageHandler {
public:
    explicit WinHttpHandler(WinHttpHandlerSettings settings = {});
    ~WinHttpHandler() override;
    WinHttpHandler(const WinHttpHandler&) = delete;
    WinHttpHandler& operator=(const WinHttpHandler&) = delete;
    const WinHttpHandlerSettings& Settings() const noexcept { return settings_; }
    std::unique_ptr<HttpResponse> SendAsync(const HttpRequest& request, const CancellationToken& token) override;

    struct State;

private:
    WinHttpHandlerSettings settings_;
    std::unique_ptr<State> state_;
};

// Whether a send completes with the headers or with the whole body buffered.
enum class HttpCompletionOption { ResponseHeadersRead, ResponseContentRead };

struct HttpClientOptions {
    // Bounds one send: until the headers (ResponseHeadersRead) or until the
    // whole body is buffered (ResponseContentRead); TimeoutException when it
    // runs out. kInfiniteTimeout schedules nothing.
    uint32_t TimeoutMs = kInfiniteTimeout;
    // Added to every request that does not carry a field of the same name
    // ("User-Agent", for example).
    HttpHeaders DefaultRequestHeaders;
    // Largest body that ResponseContentRead buffers.
    size_t MaxResponseContentBufferSize = size_t{2} * 1024 * 1024 * 1024 - 1;
};

// A client over a handler chain, which it owns.
class HttpClient {
public:
    explicit HttpClient(std::unique_ptr<HttpMessageHandler> handler, HttpClientOptions options = {});
    // A client over a WinHttpHandler with these settings.
    explicit HttpClient(WinHttpHandlerSettings settings, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    uint32_t TimeoutMs() const noexcept { return options_.TimeoutMs; }
    HttpHeaders& DefaultRequestHeaders() noexcept { return options_.DefaultRequestHeaders; }
    HttpMessageHandler& Handler() noexcept { return *handler_; }

    std::unique_ptr<HttpResponse> SendAsync(
        HttpRequest request, HttpCompletionOption completion, const CancellationToken& token = {});
    std::unique_ptr<HttpResponse> SendAsync(HttpRequest request, const CancellationToken& token = {}) {
        return SendAsync(std::move(request), HttpCompletionOption::ResponseHeadersRead, token);
    }
    // GET completing with the headers.
    std::unique_ptr<HttpResponse> GetAsync(const Uri& uri, const CancellationToken& token = {});

private:
    std::unique_ptr<HttpMessageHandler> handler_;
    HttpClientOptions options_;
};

// A time budget linked to an outer token: its Token() is cancelled by the
// outer token or when the budget runs out; Rearm restarts the budget. Failures
// caused by the budget become TimeoutException through Translate.
class HttpTimeoutBudget {
public:
    HttpTimeoutBudget(uint32_t milliseconds, const CancellationToken& outer = {});
    CancellationToken Token() const { return source_.Token(); }
    void Rearm(uint32_t milliseconds);
    // True when the budget ran out (the outer token was not cancelled).
    bool Expired() const noexcept;
    // Rethrows the current exception; an OperationCanceledException caused by
    // the budget becomes TimeoutException. Call inside a catch block.
    [[noreturn]] void RethrowTranslated(const std::string& what) const;

private:
    CancellationToken outer_;
    CancellationSource source_;
};

// RFC 9110 HTTP-date (IMF-fixdate, RFC 850 and asctime forms), in UTC.
std::optional<DateTimeOffset> ParseHttpDate(std::string_view text);

// Decoding of a body in the given coding ("gzip", "deflate" zlib-wrapped or
// raw, "br") over a raw body stream. NotSupportedException for other codings.
std::unique_ptr<HttpBodyStream> MakeDecodingBodyStream(std::string_view coding, std::unique_ptr<HttpBodyStream> raw);

}  // namespace halvern::platform
