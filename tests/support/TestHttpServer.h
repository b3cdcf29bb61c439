#pragma once
// A scriptable HTTP/1.1 server for the tests, on Winsock in the test process,
// listening on 127.0.0.1 at an ephemeral port, optionally behind TLS with the
// test CA's server certificate: Wine's Schannel cannot accept TLS, so the TLS
// front that scripts/test-ca.sh runs on the Linux side ends TLS and forwards
// each connection here. Every request is recorded with its headers so a test
// can assert what the client sent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::test {

struct TestHttpRequest {
    std::string Method;
    std::string Target;  // path and query as sent
    std::string Version;
    std::vector<std::pair<std::string, std::string>> Headers;
    int ConnectionId = 0;  // requests on one connection share it

    // The values of a header joined with ", ", or none.
    std::optional<std::string> Header(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
};

// What the server answers, and how it misbehaves.
struct TestHttpResponse {
    int Status = 200;
    std::string Reason;  // a standard phrase when empty
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Adds "Content-Length: <Body size>" unless Headers hold one or Chunked.
    bool AutoContentLength = true;
    bool Chunked = false;
    // The body goes out in pieces of this size (0: one piece).
    size_t ChunkSize = 0;
    uint32_t HeaderDelayMs = 0;  // before the status line
    uint32_t ChunkDelayMs = 0;   // before each piece after the first
    // Faults, counted in body bytes sent: stop sending and hold the connection
    // (for StallMs, or until the server stops when 0), close it cleanly, or
    // reset it.
    std::optional<size_t> StallAfterBytes;
    uint32_t StallMs = 0;
    std::optional<size_t> CloseAfterBytes;
    std::optional<size_t> ResetAfterBytes;
    // Hold the connection before sending anything.
    bool StallBeforeHeaders = false;
    bool CloseConnection = false;  // "Connection: close" and close after it

    static TestHttpResponse Text(int status, std::string body, std::string contentType = "text/plain");
};

enum class TestTls {
    None,
    Trusted,   // certificate of the installed test CA
    Untrusted  // certificate of a CA nobody trusts
};

class TestHttpServer {
public:
    using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

    explicit TestHttpServer(TestTls tls = TestTls::None);
    ~TestHttpServer();  // ends every connection, stalls included
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int Port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS), without a final "/".
    std::string BaseUrl() const;
    std::string Url(const std::string& pathAndQuery) const { return BaseUrl() + pathAndQuery; }

    void SetHandler(Handler handler);
    std::vector<TestHttpRequest> Requests() const;
    size_t RequestCount() const;
    int ConnectionCount() const;
    // Ends every open connection now (stalled ones included).
    void DropConnections();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
    TestTls tls_;
};

// A range-capable answer for content: "Range: bytes=N-" or "bytes=N-M" gets
// 206 with Content-Range when If-Range is absent or equals a strong etag; a
// weak etag never satisfies If-Range, and a mismatch gets the whole content
// with 200; a start at or past the end gets 416.
TestHttpResponse ServeContent(const TestHttpRequest& request, const std::string& content,
                              const std::string& etag = {});

// Encoders for compressed bodies.
std::string GzipCompress(std::string_view data);
std::string ZlibCompress(std::string_view data);
std::string RawDeflateCompress(std::string_view data);
// A valid br stream made of uncompressed meta-blocks (no encoder needed).
std::string BrotliStoredEncode(std::string_view data);

// Path of a file made by scripts/test-ca.sh for this build tree ("ca.crt").
std::string TestCaFile(const std::string& name);

}  // namespace halvern::test
