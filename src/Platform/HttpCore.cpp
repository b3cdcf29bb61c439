// Headers, requests, responses, the client and its budgets: the parts of the
// HTTP client that do not talk to WinHTTP.

#include <algorithm>
#include <cstring>

#include "Platform/Errors.h"
#include "Platform/Http.h"
#include "Platform/Text.h"

namespace halvern::platform {

namespace {

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

void ValidateField(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
        throw ArgumentException("The header name \"" + std::string(name) + "\" is not valid.");
    }
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            throw ArgumentException("The value of the header \"" + std::string(name) + "\" holds a line break or NUL.");
        }
    }
}

std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int MonthIndex(std::string_view name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == months[i]) return i + 1;
    }
    return 0;
}

bool IsWeekday(std::string_view name, bool longForm) {
    static const char* const shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const longNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i) {
        if (name == (longForm ? longNames[i] : shortNames[i])) return true;
    }
    return false;
}

std::optional<int> Digits(std::string_view text, size_t count) {
    if (text.size() != count) return std::nullopt;
    auto value = ParseDecimal(text);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<DateTimeOffset> MakeDate(int year, int month, int day, std::string_view clock) {
    // clock: "hh:mm:ss"
    if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
    auto h = Digits(clock.substr(0, 2), 2), mi = Digits(clock.substr(3, 2), 2), s = Digits(clock.substr(6, 2), 2);
    if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || year < 1 || year > 9999) return std::nullopt;
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > monthDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t seconds = days * 86400 + *h * 3600 + *mi * 60 + std::min(*s, 59);
    return DateTimeOffset::FromUtcTicks(kUnixEpochTicks + seconds * kTicksPerSecond, 0);
}

std::vector<std::string_view> SplitSpaces(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

}  // namespace

// --- HttpHeaders ---------------------------------------------------------

void HttpHeaders::Add(std::string name, std::string value) {
    ValidateField(name, value);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::AddReceived(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
    ValidateField(name, value);
    Remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

bool HttpHeaders::Remove(std::string_view name) {
    auto end = std::remove_if(fields_.begin(), fields_.end(),
                              [&](const auto& field) { return EqualsIgnoreAsciiCase(field.first, name); });
    bool removed = end != fields_.end();
    fields_.erase(end, fields_.end());
    return removed;
}

bool HttpHeaders::Contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto& field) { return EqualsIgnoreAsciiCase(field.first, name); });
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& field : fields_) {
        if (EqualsIgnoreAsciiCase(field.first, name)) values.push_back(field.second);
    }
    return values;
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& field : fields_) {
        if (!EqualsIgnoreAsciiCase(field.first, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += field.second;
        } else {
            joined = field.second;
        }
    }
    return joined;
}

// --- HttpRequest ---------------------------------------------------------

void HttpRequest::SetRangeFrom(int64_t from) {
    if (from < 0) throw ArgumentException("A range cannot start below 0.");
    headers_.Set("Range", "bytes=" + std::to_string(from) + "-");
}

// --- MemoryBodyStream ----------------------------------------------------

size_t MemoryBodyStream::Read(void* buffer, size_t size, const CancellationToken& token) {
    if (closed_) throw ObjectDisposedException("The response body is closed.");
    token.ThrowIfCancellationRequested();
    size_t n = std::min(size, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

// --- HttpResponse --------------------------------------------------------

HttpResponse::HttpResponse(int statusCode, std::string reasonPhrase, HttpHeaders headers,
                           std::unique_ptr<HttpBodyStream> body, std::optional<Uri> requestUri)
    : statusCode_(statusCode),
      reasonPhrase_(std::move(reasonPhrase)),
      headers_(std::move(headers)),
      body_(body ? std::move(body) : std::make_unique<MemoryBodyStream>(std::string())),
      requestUri_(std::move(requestUri)) {}

HttpResponse::~HttpResponse() { Close(); }

void HttpResponse::Close() noexcept {
    if (body_) body_->Close();
}

void HttpResponse::EnsureSuccessStatusCode() const {
    if (!IsSuccessStatusCode()) {
        std::string message = "Response status code does not indicate success: " + std::to_string(statusCode_);
        if (!reasonPhrase_.empty()) message += " (" + reasonPhrase_ + ")";
        throw HttpRequestException(message + ".", statusCode_);
    }
}

std::optional<std::string> HttpResponse::ETag() const { return headers_.Get("ETag"); }

std::optional<int64_t> HttpResponse::ContentLength() const {
    auto values = headers_.Values("Content-Length");
    if (values.empty()) return std::nullopt;
    // Repeated fields must agree.
    std::optional<int64_t> length;
    for (const auto& value : values) {
        auto parsed = ParseDecimal(TrimOws(value));
        if (!parsed || (length && *length != *parsed)) return std::nullopt;
        length = parsed;
    }
    return length;
}

std::optional<std::string> HttpResponse::ContentRange() const { return headers_.Get("Content-Range"); }

std::vector<std::string> HttpResponse::ContentEncodings() const {
    std::vector<std::string> codings;
    for (const auto& value : headers_.Values("Content-Encoding")) {
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view item = TrimOws(rest.substr(0, comma));
            if (!item.empty()) codings.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return codings;
}

std::optional<HttpRetryAfter> HttpResponse::RetryAfter() const {
    auto value = headers_.Get("Retry-After");
    if (!value) return std::nullopt;
    std::string_view text = TrimOws(*value);
    if (auto seconds = ParseDecimal(text)) return HttpRetryAfter{seconds, std::nullopt};
    if (auto date = ParseHttpDate(text)) return HttpRetryAfter{std::nullopt, date};
    return std::nullopt;
}

std::optional<std::string> HttpResponse::Location() const {
    auto values = headers_.Values("Location");
    if (values.empty()) return std::nullopt;
    return std::string(TrimOws(values.front()));
}

size_t HttpResponse::ReadBody(void* buffer, size_t size, const CancellationToken& token) {
    if (size == 0) return 0;
    return body_->Read(buffer, size, token);
}

std::string HttpResponse::ReadBodyToEnd(size_t maxBytes, const CancellationToken& token) {
    auto declared = body_->IsKnownEmpty() ? std::nullopt : ContentLength();
    if (declared && static_cast<uint64_t>(*declared) > maxBytes) {
        throw HttpRequestException("The response body is larger than " + std::to_string(maxBytes) + " bytes.");
    }
    std::string bytes;
    if (declared) bytes.reserve(static_cast<size_t>(*declared));
    char chunk[65536];
    for (;;) {
        size_t n = ReadBody(chunk, sizeof chunk, token);
        if (n == 0) break;
        if (n > maxBytes - bytes.size()) {
            throw HttpRequestException("The response body is larger than " + std::to_string(maxBytes) + " bytes.");
        }
        bytes.append(chunk, n);
    }
    return bytes;
}

// --- DelegatingHandler ---------------------------------------------------

std::unique_ptr<HttpResponse> DelegatingHandler::SendAsync(const HttpRequest& request, const CancellationToken& token) {
    if (!inner_) throw InvalidOperationException("The handler has no inner handler.");
    return inner_->SendAsync(request, token);
}

// --- HttpTimeoutBudget ---------------------------------------------------

HttpTimeoutBudget::HttpTimeoutBudget(uint32_t milliseconds, const CancellationToken& outer)
    : outer_(outer), source_(CancellationSource::CreateLinked(outer)) {
    if (milliseconds != kInfiniteTimeout) source_.CancelAfter(milliseconds);
}

void HttpTimeoutBudget::Rearm(uint32_t milliseconds) {
    if (milliseconds != kInfiniteTimeout) source_.CancelAfter(milliseconds);
}

bool HttpTimeoutBudget::Expired() const noexcept {
    return source_.IsCancellationRequested() && !outer_.IsCancellationRequested();
}

void HttpTimeoutBudget::RethrowTranslated(const std::string& what) const {
    try {
        throw;
    } catch (const TimeoutException&) {
        throw;
    } catch (const OperationCanceledException&) {
        if (Expired()) {
            throw TimeoutException(what, std::current_exception());
        }
        throw;
    }
}

// --- HttpClient ----------------------------------------------------------

HttpClient::HttpClient(std::unique_ptr<HttpMessageHandler> handler, HttpClientOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    if (!handler_) throw ArgumentException("An HTTP client needs a handler.");
}

HttpClient::HttpClient(WinHttpHandlerSettings settings, HttpClientOptions options)
    : HttpClient(std::make_unique<WinHttpHandler>(settings), std::move(options)) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpResponse> HttpClient::SendAsync(HttpRequest request, HttpCompletionOption completion,
                                                    const CancellationToken& token) {
    for (const auto& [name, value] : options_.DefaultRequestHeaders.Fields()) {
        if (!request.Headers().Contains(name)) request.Headers().Add(name, value);
    }
    token.ThrowIfCancellationRequested();
    HttpTimeoutBudget budget(options_.TimeoutMs, token);
    std::string what = "The request to " + request.RequestUri().Origin() + " did not complete within " +
                       std::to_string(options_.TimeoutMs) + " ms.";
    try {
        auto response = handler_->SendAsync(request, budget.Token());
        if (completion == HttpCompletionOption::ResponseContentRead) {
            std::string body = response->ReadBodyToEnd(options_.MaxResponseContentBufferSize, budget.Token());
            response->Close();
            HttpHeaders headers = response->Headers();
            auto buffered = std::make_unique<HttpResponse>(response->StatusCode(), response->ReasonPhrase(),
                                                           std::move(headers),
                                                           std::make_unique<MemoryBodyStream>(std::move(body)),
                                                           response->RequestUri());
            return buffered;
        }
        return response;
    } catch (const OperationCanceledException&) {
        budget.RethrowTranslated(what);
    }
}

std::unique_ptr<HttpResponse> HttpClient::GetAsync(const Uri& uri, const CancellationToken& token) {
    return SendAsync(HttpRequest("GET", uri), HttpCompletionOption::ResponseHeadersRead, token);
}

// --- HTTP dates ----------------------------------------------------------

std::optional<DateTimeOffset> ParseHttpDate(std::string_view text) {
    auto parts = SplitSpaces(text);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',' && IsWeekday(parts[0].substr(0, 3), false) &&
        parts[5] == "GMT") {
        auto day = Digits(parts[1], 2);
        auto year = Digits(parts[3], 4);
        int month = MonthIndex(parts[2]);
        if (!day || !year || month == 0) return std::nullopt;
        return MakeDate(*year, month, *day, parts[4]);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (parts.size() == 4 && parts[0].size() > 1 && parts[0].back() == ',' &&
        IsWeekday(parts[0].substr(0, parts[0].size() - 1), true) && parts[3] == "GMT" && parts[1].size() == 9 &&
        parts[1][2] == '-' && parts[1][6] == '-') {
        auto day = Digits(parts[1].substr(0, 2), 2);
        int month = MonthIndex(parts[1].substr(3, 3));
        auto yy = Digits(parts[1].substr(7, 2), 2);
        if (!day || !yy || month == 0) return std::nullopt;
        // Two-digit years more than 50 years ahead belong to the past century.
        int year = 2000 + *yy;
        int thisYear = static_cast<int>((DateTimeOffset::UtcNow().UtcTicks() / kTicksPerSecond / 86400) / 365.2425) + 1;
        if (year > thisYear + 50) year -= 100;
        return MakeDate(year, month, *day, parts[2]);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (parts.size() == 5 && IsWeekday(parts[0], false)) {
        int month = MonthIndex(parts[1]);
        auto day = parts[2].size() == 1 ? Digits(parts[2], 1) : Digits(parts[2], 2);
        auto year = Digits(parts[4], 4);
        if (!day || !year || month == 0) return std::nullopt;
        return MakeDate(*year, month, *day, parts[3]);
    }
    return std::nullopt;
}

}  // namespace halvern::platform
