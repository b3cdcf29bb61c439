#include "Platform/Uri.h"

#include "Platform/Errors.h"
#include "Platform/Text.h"

#include <vector>

namespace halvern::platform {
namespace {

bool IsAlpha(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) noexcept { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
int HexValue(unsigned char c) noexcept {
    if (IsDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
bool IsUnreserved(unsigned char c) noexcept {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(unsigned char c) noexcept {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}
bool IsSchemeChar(unsigned char c) noexcept { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

enum class Part { UserInfo, Host, Path, Query, Fragment };

bool IsAllowed(unsigned char c, Part part) noexcept {
    if (IsUnreserved(c) || IsSubDelim(c)) return true;
    switch (c) {
        case ':': return part != Part::Host;
        case '@':
        case '/': return part == Part::Path || part == Part::Query || part == Part::Fragment;
        case '?': return part == Part::Query || part == Part::Fragment;
        default: return false;
    }
}

void AppendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

// Percent-escapes in canonical form: escapes of unreserved characters decoded,
// the others with upper-case digits; a stray "%" and characters the component
// may not hold are escaped. In strict mode those characters fail instead.
bool Canonicalise(std::string_view in, Part part, bool strict, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '%') {
            if (i + 2 < in.size() && IsHex(static_cast<unsigned char>(in[i + 1])) &&
                IsHex(static_cast<unsigned char>(in[i + 2]))) {
                const auto value = static_cast<unsigned char>(HexValue(static_cast<unsigned char>(in[i + 1])) * 16 +
                                                              HexValue(static_cast<unsigned char>(in[i + 2])));
                if (IsUnreserved(value)) {
                    out += static_cast<char>(value);
                } else {
                    AppendEscaped(out, value);
                }
                i += 2;
                continue;
            }
            if (strict) return false;
            AppendEscaped(out, c);
            continue;
        }
        if (IsAllowed(c, part)) {
            out += static_cast<char>(c);
            continue;
        }
        if (strict) return false;
        AppendEscaped(out, c);
    }
    return true;
}

int DefaultPortOf(std::string_view scheme) noexcept {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool IsHttpScheme(std::string_view scheme) noexcept { return scheme == "http" || scheme == "https"; }

// Schemes whose URIs name a server: without a host they are not valid.
bool NeedsHost(std::string_view scheme) noexcept { return IsHttpScheme(scheme) || scheme == "ftp"; }

bool StartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

void PopLastSegment(std::string& output) {
    const size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
    std::string input(path);
    std::string output;
    while (!input.empty()) {
        if (StartsWith(input, "../")) {
            input.erase(0, 3);
        } else if (StartsWith(input, "./")) {
            input.erase(0, 2);
        } else if (StartsWith(input, "/./")) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (StartsWith(input, "/../")) {
            input.erase(0, 3);
            PopLastSegment(output);
        } else if (input == "/..") {
            input = "/";
            PopLastSegment(output);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const size_t end = input.find('/', input[0] == '/' ? 1 : 0);
            const size_t length = end == std::string::npos ? input.size() : end;
            output.append(input, 0, length);
            input.erase(0, length);
        }
    }
    return output;
}

bool ParseHexGroup(std::string_view text, uint16_t& value) noexcept {
    if (text.empty() || text.size() > 4) return false;
    value = 0;
    for (char c : text) {
        if (!IsHex(static_cast<unsigned char>(c))) return false;
        value = static_cast<uint16_t>(value * 16 + HexValue(static_cast<unsigned char>(c)));
    }
    return true;
}

// Groups of "h16 *( ":" h16 )"; the last may be a dotted IPv4 address.
bool ParseGroups(std::string_view text, bool allowIPv4Tail, std::vector<uint16_t>& groups) {
    if (text.empty()) return true;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        const std::string_view piece = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
        const bool last = colon == std::string_view::npos;
        if (last && allowIPv4Tail && piece.find('.') != std::string_view::npos) {
            const auto v4 = ParseIPv4(piece);
            if (!v4) return false;
            groups.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
            groups.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
            return true;
        }
        uint16_t value = 0;
        if (!ParseHexGroup(piece, value)) return false;
        groups.push_back(value);
        if (last) return true;
        start = colon + 1;
    }
}

std::optional<std::array<uint16_t, 8>> ParseIPv6(std::string_view text) {
    std::vector<uint16_t> head, tail;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ParseGroups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        if (!ParseGroups(text.substr(0, gap), false, head) || !ParseGroups(text.substr(gap + 2), true, tail)) {
            return std::nullopt;
        }
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<uint16_t, 8> groups{};
    for (size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
    for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
    return groups;
}

[[noreturn]] void ThrowInvalid() { throw UriFormatException("Invalid URI: the format of the URI could not be determined."); }

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
    std::array<uint8_t, 4> bytes{};
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t start = at;
        int value = 0;
        while (at < text.size() && IsDigit(static_cast<unsigned char>(text[at])) && at - start < 3) {
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        const size_t length = at - start;
        // A leading zero would read as octal to inet_addr-style parsers.
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
        bytes[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return bytes;
}

bool IsIPv6Address(std::string_view text) { return ParseIPv6(text).has_value(); }

namespace {

struct Parser {
    // Fills the authority of uri from "userinfo@host:port"; false when invalid.
    static bool Authority(std::string_view text, std::string& userInfo, bool& hasUserInfo, std::string& host,
                          UriHostKind& kind, std::optional<int>& port) {
        const size_t at = text.find('@');
        hasUserInfo = at != std::string_view::npos;
        if (hasUserInfo) {
            if (!Canonicalise(text.substr(0, at), Part::UserInfo, true, userInfo)) return false;
            text.remove_prefix(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        if (!text.empty() && text[0] == '[') {
            const size_t close = text.find(']');
            if (close == std::string_view::npos) return false;
            const std::string_view literal = text.substr(1, close - 1);
            // Zone identifiers and future address forms are not accepted.
            if (!IsIPv6Address(literal)) return false;
            host = "[" + AsciiLower(literal) + "]";
            kind = UriHostKind::IPv6;
            const std::string_view after = text.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return false;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            const size_t colon = text.find(':');
            std::string_view hostText = text;
            if (colon != std::string_view::npos) {
                hostText = text.substr(0, colon);
                hasPort = true;
                portText = text.substr(colon + 1);
            }
            std::string decoded;
            // Only escapes of unreserved characters are taken in a host name.
            if (!Canonicalise(hostText, Part::Host, true, decoded) || decoded.find('%') != std::string::npos) {
                return false;
            }
            host = AsciiLower(decoded);
            if (host.empty()) {
                kind = UriHostKind::None;
            } else {
                kind = ParseIPv4(host) ? UriHostKind::IPv4 : UriHostKind::Dns;
            }
        }
        if (hasPort && !portText.empty()) {
            int value = 0;
            for (char c : portText) {
                if (!IsDigit(static_cast<unsigned char>(c))) return false;
                value = value * 10 + (c - '0');
                if (value > 65535) return false;
            }
            port = value;
        }
        return true;
    }
};

}  // namespace

std::optional<Uri> Uri::TryParseReference(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return std::nullopt;

    Uri uri;
    std::string_view rest = text;
    const size_t delimiter = text.find_first_of(":/?#");
    if (delimiter != std::string_view::npos && text[delimiter] == ':' && delimiter > 0 &&
        IsAlpha(static_cast<unsigned char>(text[0]))) {
        bool valid = true;
        for (size_t i = 1; i < delimiter; ++i) valid = valid && IsSchemeChar(static_cast<unsigned char>(text[i]));
        if (valid) {
            // "C:\x" and "C:/x" are Windows paths, not URIs.
            if (delimiter == 1) return std::nullopt;
            uri.scheme_ = AsciiLower(text.substr(0, delimiter));
            rest = text.substr(delimiter + 1);
        }
    }

    if (StartsWith(rest, "//")) {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, end);
        if (!Parser::Authority(authority, uri.userInfo_, uri.hasUserInfo_, uri.host_, uri.hostKind_, uri.port_)) {
            return std::nullopt;
        }
        uri.hasAuthority_ = true;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }

    const size_t hash = rest.find('#');
    std::string_view fragment;
    if (hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    const size_t question = rest.find('?');
    std::string_view query;
    if (question != std::string_view::npos) {
        query = rest.substr(question);
        rest = rest.substr(0, question);
    }
    const std::string_view path = rest;

    // A colon in the first segment of a relative path would read as a scheme.
    if (!uri.IsAbsolute() && !uri.hasAuthority_ && path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;
    }

    Canonicalise(path, Part::Path, false, uri.path_);
    if (!query.empty()) {
        std::string body;
        Canonicalise(query.substr(1), Part::Query, false, body);
        uri.query_ = "?" + body;
    }
    if (!fragment.empty()) {
        std::string body;
        Canonicalise(fragment.substr(1), Part::Fragment, false, body);
        uri.fragment_ = "#" + body;
    }

    if (uri.IsAbsolute()) {
        if (NeedsHost(uri.scheme_) && (!uri.hasAuthority_ || uri.host_.empty())) return std::nullopt;
        if (!uri.path_.empty() && uri.path_[0] == '/') uri.path_ = RemoveDotSegments(uri.path_);
        if (uri.hasAuthority_ && uri.path_.empty() && IsHttpScheme(uri.scheme_)) uri.path_ = "/";
    }
    return uri;
}

std::optional<Uri> Uri::TryParseAbsolute(std::string_view text) {
    auto uri = TryParseReference(text);
    if (!uri || !uri->IsAbsolute()) return std::nullopt;
    return uri;
}

Uri Uri::ParseAbsolute(std::string_view text) {
    auto uri = TryParseAbsolute(text);
    if (!uri) ThrowInvalid();
    return *std::move(uri);
}

Uri Uri::Resolve(const Uri& base, const Uri& reference) {
    if (!base.IsAbsolute()) throw ArgumentException("The base URI must be absolute.");
    if (reference.IsAbsolute()) return reference;

    Uri target;
    target.scheme_ = base.scheme_;
    if (reference.hasAuthority_) {
        target.hasAuthority_ = true;
        target.hasUserInfo_ = reference.hasUserInfo_;
        target.userInfo_ = reference.userInfo_;
        target.host_ = reference.host_;
        target.hostKind_ = reference.hostKind_;
        target.port_ = reference.port_;
        target.path_ = RemoveDotSegments(reference.path_);
        target.query_ = reference.query_;
    } else {
        target.hasAuthority_ = base.hasAuthority_;
        target.hasUserInfo_ = base.hasUserInfo_;
        target.userInfo_ = base.userInfo_;
        target.host_ = base.host_;
        target.hostKind_ = base.hostKind_;
        target.port_ = base.port_;
        if (reference.path_.empty()) {
            target.path_ = base.path_;
            target.query_ = reference.query_.empty() ? base.query_ : reference.query_;
        } else {
            if (reference.path_[0] == '/') {
                target.path_ = RemoveDotSegments(reference.path_);
            } else if (base.hasAuthority_ && base.path_.empty()) {
                target.path_ = RemoveDotSegments("/" + reference.path_);
            } else {
                const size_t slash = base.path_.rfind('/');
                const std::string merged =
                    (slash == std::string::npos ? std::string{} : base.path_.substr(0, slash + 1)) + reference.path_;
                target.path_ = RemoveDotSegments(merged);
            }
            target.query_ = reference.query_;
        }
    }
    target.fragment_ = reference.fragment_;

    if (NeedsHost(target.scheme_) && (!target.hasAuthority_ || target.host_.empty())) ThrowInvalid();
    if (target.hasAuthority_ && target.path_.empty() && IsHttpScheme(target.scheme_)) target.path_ = "/";
    return target;
}

std::optional<Uri> Uri::TryResolve(const Uri& base, std::string_view reference) {
    if (!base.IsAbsolute()) throw ArgumentException("The base URI must be absolute.");
    const std::optional<Uri> parsed = TryParseReference(reference);
    if (!parsed) return std::nullopt;
    try {
        return Resolve(base, *parsed);
    } catch (const UriFormatException&) {
        return std::nullopt;
    }
}

int Uri::Port() const noexcept { return port_ ? *port_ : DefaultPortOf(scheme_); }

bool Uri::IsDefaultPort() const noexcept { return !port_ || *port_ == DefaultPortOf(scheme_); }

bool Uri::IsLoopback() const noexcept {
    switch (hostKind_) {
        case UriHostKind::Dns:
            return host_ == "localhost" || host_ == "loopback";
        case UriHostKind::IPv4:
            return (*ParseIPv4(host_))[0] == 127;
        case UriHostKind::IPv6: {
            const auto groups = ParseIPv6(std::string_view(host_).substr(1, host_.size() - 2));
            if (!groups) return false;
            for (size_t i = 0; i < 7; ++i) {
                if ((*groups)[i] != 0) return false;
            }
            return (*groups)[7] == 1;
        }
        default:
            return false;
    }
}

std::optional<std::array<uint8_t, 4>> Uri::IPv4Bytes() const noexcept {
    if (hostKind_ != UriHostKind::IPv4) return std::nullopt;
    return ParseIPv4(host_);
}

std::string Uri::SchemeAndAuthority() const {
    if (!IsAbsolute()) throw InvalidOperationException("This operation is not supported for a relative URI.");
    std::string out = scheme_ + ":";
    if (!hasAuthority_) return out;
    out += "//";
    if (hasUserInfo_) out += userInfo_ + "@";
    out += host_;
    if (!IsDefaultPort()) out += ":" + std::to_string(*port_);
    return out;
}

std::string Uri::Origin() const {
    if (!IsAbsolute()) throw InvalidOperationException("This operation is not supported for a relative URI.");
    std::string out = scheme_ + ":";
    if (!hasAuthority_) return out;
    out += "//" + host_;
    if (!IsDefaultPort()) out += ":" + std::to_string(*port_);
    return out;
}

std::string Uri::ToString() const {
    std::string out;
    if (IsAbsolute()) out = scheme_ + ":";
    if (hasAuthority_) {
        out += "//";
        if (hasUserInfo_) out += userInfo_ + "@";
        out += host_;
        if (!IsDefaultPort()) out += ":" + std::to_string(*port_);
    } else if (StartsWith(path_, "//")) {
        // Keeps a path that begins with "//" from reading as an authority.
        out += "/.";
    }
    out += path_;
    out += query_;
    out += fragment_;
    return out;
}

}  // namespace halvern::platform
