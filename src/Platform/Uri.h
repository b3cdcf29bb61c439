#pragma once
// RFC 3986 URIs with the normalised forms the update rules compare: scheme and
// host in lower case, the default port left out, an empty http(s) path as "/",
// user information, query and fragment kept apart.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

enum class UriHostKind { None, Dns, IPv4, IPv6 };

class Uri {
public:
    // An absolute URI ("scheme:..."), or none. Leading and trailing white space
    // is not accepted. Windows paths such as "C:\x" are not URIs.
    static std::optional<Uri> TryParseAbsolute(std::string_view text);
    // An absolute URI or a relative reference, or none.
    static std::optional<Uri> TryParseReference(std::string_view text);
    // Parses an absolute URI; UriFormatException otherwise.
    static Uri ParseAbsolute(std::string_view text);
    // RFC 3986 section 5 reference resolution. ArgumentException for a relative
    // base; UriFormatException when the target is no valid URI (an http(s)
    // target without a host).
    static Uri Resolve(const Uri& base, const Uri& reference);
    // A reference text resolved against an absolute base (an absolute
    // reference stands for itself), or none when the text is no URI reference
    // or its target is no valid URI. ArgumentException for a relative base.
    static std::optional<Uri> TryResolve(const Uri& base, std::string_view reference);

    bool IsAbsolute() const noexcept { return !scheme_.empty(); }
    const std::string& Scheme() const noexcept { return scheme_; }     // lower case, no ":"
    const std::string& UserInfo() const noexcept { return userInfo_; } // without "@"
    bool HasAuthority() const noexcept { return hasAuthority_; }
    // The host as written in the URI, lower-cased; IPv6 literals keep their
    // brackets ("[::1]").
    const std::string& Host() const noexcept { return host_; }
    UriHostKind HostKind() const noexcept { return hostKind_; }
    // The explicit port, else the scheme's default (80, 443, 21), else -1.
    int Port() const noexcept;
    bool IsDefaultPort() const noexcept;
    std::optional<int> ExplicitPort() const noexcept { return port_; }
    const std::string& Path() const noexcept { return path_; }          // escaped
    const std::string& Query() const noexcept { return query_; }        // with "?" or empty
    const std::string& Fragment() const noexcept { return fragment_; }  // with "#" or empty
    bool HasUserInfo() const noexcept { return hasUserInfo_; }

    // Loopback host: "localhost" or "loopback" in any case, 127.x.x.x, [::1].
    bool IsLoopback() const noexcept;
    // The IPv4 address bytes of an IPv4 host.
    std::optional<std::array<uint8_t, 4>> IPv4Bytes() const noexcept;

    // scheme "://" [userinfo "@"] host [":" port unless default].
    std::string SchemeAndAuthority() const;
    // scheme "://" host [":" port unless default] (no user information).
    std::string Origin() const;
    // The canonical, escaped text of the whole URI.
    std::string ToString() const;
    // Path and query, as sent in an HTTP request line.
    std::string PathAndQuery() const { return path_ + query_; }

    friend bool operator==(const Uri& a, const Uri& b) { return a.ToString() == b.ToString(); }

private:
    std::string scheme_;
    bool hasAuthority_ = false;
    bool hasUserInfo_ = false;
    std::string userInfo_;
    std::string host_;
    UriHostKind hostKind_ = UriHostKind::None;
    std::optional<int> port_;
    std::string path_;
    std::string query_;
    std::string fragment_;
};

// Parses a dotted-decimal IPv4 address (four decimal parts 0-255).
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);
// True for text that parses as an IPv6 address (without brackets).
bool IsIPv6Address(std::string_view text);

}  // namespace halvern::platform
