#include <gtest/gtest.h>

#include "Platform/Errors.h"
#include "Platform/Uri.h"

namespace halvern::platform {
namespace {

struct NormaliseCase {
    const char* input;
    const char* canonical;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(UriParse, NormalisesAbsoluteUris) {
    const NormaliseCase cases[] = {
        // Case, default ports and the empty http(s) path.
        {"HTTPS://Example.COM", "https://example.com/", "example.com", 443, "/", "", ""},
        {"https://example.com:443/a", "https://example.com/a", "example.com", 443, "/a", "", ""},
        {"https://example.com:0443", "https://example.com/", "example.com", 443, "/", "", ""},
        {"http://example.com:80", "http://example.com/", "example.com", 80, "/", "", ""},
        {"http://example.com:443/", "http://example.com:443/", "example.com", 443, "/", "", ""},
        {"http://Example.com:8080/X", "http://example.com:8080/X", "example.com", 8080, "/X", "", ""},
        {"http://example.com:/x", "http://example.com/x", "example.com", 80, "/x", "", ""},
        {"https://h:0/", "https://h:0/", "h", 0, "/", "", ""},
        {"ftp://files.example", "ftp://files.example", "files.example", 21, "", "", ""},
        {"Custom+X.1-a://h/p", "custom+x.1-a://h/p", "h", -1, "/p", "", ""},
        // IP literals.
        {"https://[::1]:8443/x", "https://[::1]:8443/x", "[::1]", 8443, "/x", "", ""},
        {"https://[2001:DB8::A]", "https://[2001:db8::a]/", "[2001:db8::a]", 443, "/", "", ""},
        {"http://192.168.0.5:81", "http://192.168.0.5:81/", "192.168.0.5", 81, "/", "", ""},
        // Dot segments, also when escaped.
        {"https://a/b/./c/../d", "https://a/b/d", "a", 443, "/b/d", "", ""},
        {"https://a/../../x/.", "https://a/x/", "a", 443, "/x/", "", ""},
        {"https://a/%2e%2E/x/%2E", "https://a/x/", "a", 443, "/x/", "", ""},
        // Escapes: unreserved decoded, others upper case, needed ones added.
        {"https://a/%7euser/%41%3a%2f", "https://a/~user/A%3A%2F", "a", 443, "/~user/A%3A%2F", "", ""},
        {"https://a/%c3%a9/\xC3\xA9", "https://a/%C3%A9/%C3%A9", "a", 443, "/%C3%A9/%C3%A9", "", ""},
        {"https://a/a b/100%/%zz", "https://a/a%20b/100%25/%25zz", "a", 443, "/a%20b/100%25/%25zz", "", ""},
        {"https://a/x\\y\"<>^`{|}", "https://a/x%5Cy%22%3C%3E%5E%60%7B%7C%7D", "a", 443,
         "/x%5Cy%22%3C%3E%5E%60%7B%7C%7D", "", ""},
        {"https://a/;p=1,2:@!$&'()*+", "https://a/;p=1,2:@!$&'()*+", "a", 443, "/;p=1,2:@!$&'()*+", "", ""},
        // Query and fragment kept apart, dot segments in them untouched.
        {"https://a/p/../q?x=a b&y=/./#frag ment#2", "https://a/q?x=a%20b&y=/./#frag%20ment%232", "a", 443, "/q",
         "?x=a%20b&y=/./", "#frag%20ment%232"},
        {"https://a?q", "https://a/?q", "a", 443, "/", "?q", ""},
        {"https://a/p?#", "https://a/p?#", "a", 443, "/p", "?", "#"},
        {"https://a#f?g", "https://a/#f?g", "a", 443, "/", "", "#f?g"},
        // Other schemes.
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", -1, "Someone@Example.com", "", ""},
        {"file:///C:/x/../y", "file:///C:/y", "", -1, "/C:/y", "", ""},
        {"urn:isbn:0-486", "urn:isbn:0-486", "", -1, "isbn:0-486", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto uri = Uri::TryParseAbsolute(c.input);
        ASSERT_TRUE(uri.has_value());
        EXPECT_TRUE(uri->IsAbsolute());
        EXPECT_EQ(uri->ToString(), c.canonical);
        EXPECT_EQ(uri->Host(), c.host);
        EXPECT_EQ(uri->Port(), c.port);
        EXPECT_EQ(uri->Path(), c.path);
        EXPECT_EQ(uri->Query(), c.query);
        EXPECT_EQ(uri->Fragment(), c.fragment);
        // The canonical text is a fixed point.
        const auto again = Uri::TryParseAbsolute(uri->ToString());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->ToString(), c.canonical);
    }
}

TEST(UriParse, KeepsAuthorityPartsApart) {
    const auto uri = Uri::ParseAbsolute("HTTPS://User:P%61ss%40@Host.Example:443/a?b#c");
    EXPECT_EQ(uri.Scheme(), "https");
    EXPECT_TRUE(uri.HasAuthority());
    EXPECT_TRUE(uri.HasUserInfo());
    EXPECT_EQ(uri.UserInfo(), "User:Pass%40");
    EXPECT_EQ(uri.Host(), "host.example");
    EXPECT_EQ(uri.HostKind(), UriHostKind::Dns);
    EXPECT_EQ(uri.ExplicitPort(), 443);
    EXPECT_TRUE(uri.IsDefaultPort());
    EXPECT_EQ(uri.SchemeAndAuthority(), "https://User:Pass%40@host.example");
    EXPECT_EQ(uri.Origin(), "https://host.example");
    EXPECT_EQ(uri.PathAndQuery(), "/a?b");
    EXPECT_EQ(uri.ToString(), "https://User:Pass%40@host.example/a?b#c");

    // An empty user information is still user information.
    const auto empty = Uri::ParseAbsolute("https://@h/");
    EXPECT_TRUE(empty.HasUserInfo());
    EXPECT_EQ(empty.SchemeAndAuthority(), "https://@h");

    const auto port = Uri::ParseAbsolute("http://H:8080");
    EXPECT_FALSE(port.IsDefaultPort());
    EXPECT_EQ(port.SchemeAndAuthority(), "http://h:8080");
    EXPECT_EQ(port.Origin(), "http://h:8080");
    EXPECT_EQ(Uri::ParseAbsolute("custom://h/").IsDefaultPort(), true);
    EXPECT_EQ(Uri::ParseAbsolute("custom://h:5/").IsDefaultPort(), false);

    // Equality is on the canonical text.
    EXPECT_EQ(Uri::ParseAbsolute("HTTPS://A:443"), Uri::ParseAbsolute("https://a/"));
    EXPECT_FALSE(Uri::ParseAbsolute("https://a/x") == Uri::ParseAbsolute("https://a/X"));
    EXPECT_THROW((void)Uri::TryParseReference("/x")->Origin(), InvalidOperationException);
}

TEST(UriParse, RefusesWhatIsNoAbsoluteUri) {
    const char* cases[] = {
        "",
        " https://a/",
        "https://a/ ",
        "https://a/\tb",
        "https://a/\nb",
        "https://a/\x7F",
        // Windows paths.
        "C:\\x\\y.exe",
        "c:/x",
        "C:",
        "\\\\server\\share\\x",
        // Relative references and broken schemes.
        "/relative",
        "relative/x",
        "//host/x",
        "1http://a/",
        "ht tp://a/",
        ":foo",
        // Server schemes without a host.
        "https://",
        "https:///x",
        "http:g",
        "https:/x",
        "ftp:x",
        // Ports.
        "https://a:65536/",
        "https://a:-1/",
        "https://a:8o/",
        "https://a:80:80/",
        "https://[::1]x/",
        // Hosts.
        "https://[::1/",
        "https://[1:2:3]/",
        "https://[fe80::1%25eth0]/",
        "https://[v1.x]/",
        "https://a@b@c/",
        "https://exa mple.com/",
        "https://ex%2Fmple.com/",
        "https://b\xC3\xBC" "cher.de/",
        "https://evil.example\\@good.example/",
        "https://us er@h/",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Uri::TryParseAbsolute(text).has_value()) << text;
    }
    EXPECT_THROW(Uri::ParseAbsolute("C:\\x"), UriFormatException);
    EXPECT_THROW(Uri::ParseAbsolute("/x"), UriFormatException);
}

TEST(UriParse, ReadsRelativeReferences) {
    struct Case {
        const char* input;
        const char* text;
        bool hasAuthority;
    };
    const Case cases[] = {
        {"", "", false},
        {"?q", "?q", false},
        {"#f", "#f", false},
        {"a/b?q#f", "a/b?q#f", false},
        {"/x y", "/x%20y", false},
        {"../x.exe", "../x.exe", false},
        {"./a:b", "./a:b", false},
        {"//H.Example:8080/p", "//h.example:8080/p", true},
        {"//h", "//h", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto uri = Uri::TryParseReference(c.input);
        ASSERT_TRUE(uri.has_value());
        EXPECT_FALSE(uri->IsAbsolute());
        EXPECT_EQ(uri->HasAuthority(), c.hasAuthority);
        EXPECT_EQ(uri->ToString(), c.text);
    }
    // An absolute text is read as absolute.
    EXPECT_TRUE(Uri::TryParseReference("HTTPS://x/")->IsAbsolute());
    // A colon in the first segment, a Windows path, white space at the ends.
    for (const char* text : {"a:b", "1a:b/c", "C:\\x", " x", "x ", "a\rb", "//a:b:c/"}) {
        EXPECT_FALSE(Uri::TryParseReference(text).has_value()) << text;
    }
}

TEST(UriResolve, FollowsTheReferenceResolutionExamples) {
    const auto base = Uri::ParseAbsolute("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        // Normal examples.
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        // Absolute references stand for themselves, normalised.
        {"HTTPS://Other:443/./x", "https://other/x"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        const auto parsed = Uri::TryParseReference(reference);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(Uri::Resolve(base, *parsed).ToString(), expected);
    }
    // "g:h" has a one-letter scheme (read as a drive letter here) and "http:g"
    // is an http URI without a host: neither is accepted.
    EXPECT_FALSE(Uri::TryParseReference("g:h").has_value());
    EXPECT_FALSE(Uri::TryParseReference("http:g").has_value());
}

TEST(UriResolve, ResolvesPackageReferencesAgainstAnApiBase) {
    const auto base = Uri::ParseAbsolute("https://api.example/v1/");
    const std::pair<const char*, const char*> cases[] = {
        {"packages/x.exe", "https://api.example/v1/packages/x.exe"},
        {"/packages/x.exe?sig=a%2fb", "https://api.example/packages/x.exe?sig=a%2Fb"},
        {"../x.exe", "https://api.example/x.exe"},
        {"../../../x.exe", "https://api.example/x.exe"},
        {"//Other.Example:443/x", "https://other.example/x"},
        {"//user@other.example/x", "https://user@other.example/x"},
        {"x y.exe#frag", "https://api.example/v1/x%20y.exe#frag"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(Uri::Resolve(base, *Uri::TryParseReference(reference)).ToString(), expected);
    }
    // A base without a path resolves under "/".
    const auto root = Uri::ParseAbsolute("https://h");
    EXPECT_EQ(Uri::Resolve(root, *Uri::TryParseReference("a/b")).ToString(), "https://h/a/b");
    // The base keeps its port and user information for same-authority references.
    const auto ported = Uri::ParseAbsolute("http://u@h:8080/a/b");
    EXPECT_EQ(Uri::Resolve(ported, *Uri::TryParseReference("c")).SchemeAndAuthority(), "http://u@h:8080");
    // An http target without a host is no URI; a relative base cannot resolve.
    EXPECT_THROW(Uri::Resolve(root, *Uri::TryParseReference("///x")), UriFormatException);
    EXPECT_THROW(Uri::Resolve(*Uri::TryParseReference("/a"), *Uri::TryParseReference("b")), ArgumentException);
}

TEST(UriResolve, TryResolveAnswersNoneForTextThatNamesNoTarget) {
    const auto base = Uri::ParseAbsolute("https://api.example/v1/");
    EXPECT_EQ(Uri::TryResolve(base, "packages/x.exe")->ToString(), "https://api.example/v1/packages/x.exe");
    EXPECT_EQ(Uri::TryResolve(base, "HTTP://Other/x")->ToString(), "http://other/x");
    // Not a reference at all, and a reference whose http target has no host.
    for (const char* text : {" x", "a\rb", "C:\\x", "///x", "//"}) {
        EXPECT_FALSE(Uri::TryResolve(base, text).has_value()) << text;
    }
    EXPECT_THROW(Uri::TryResolve(*Uri::TryParseReference("/a"), "b"), ArgumentException);
}

TEST(UriHost, RecognisesLoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:1234/", true},
        {"http://LOCALHOST/", true},
        {"http://LoopBack/", true},
        {"http://127.0.0.1/", true},
        {"http://127.255.0.5:8080/", true},
        {"http://[::1]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[0000::0001]/", true},
        {"http://[::0:0:1]/", true},
        {"http://128.0.0.1/", false},
        {"http://126.255.255.255/", false},
        {"http://10.0.0.1/", false},
        {"http://[::]/", false},
        {"http://[::2]/", false},
        {"http://[1::1]/", false},
        {"http://[::ffff:127.0.0.1]/", false},
        // Not dotted decimal: names, not addresses.
        {"http://127.1/", false},
        {"http://0177.0.0.1/", false},
        {"http://localhost.example/", false},
        {"http://my-localhost/", false},
        {"file:///x", false},
    };
    for (const auto& [text, loopback] : cases) {
        EXPECT_EQ(Uri::ParseAbsolute(text).IsLoopback(), loopback) << text;
    }
}

TEST(UriHost, ClassifiesHostsAndReadsAddresses) {
    const auto v4 = Uri::ParseAbsolute("http://192.168.0.5/");
    EXPECT_EQ(v4.HostKind(), UriHostKind::IPv4);
    EXPECT_EQ(v4.IPv4Bytes(), (std::array<uint8_t, 4>{192, 168, 0, 5}));
    const auto name = Uri::ParseAbsolute("http://127.1/");
    EXPECT_EQ(name.HostKind(), UriHostKind::Dns);
    EXPECT_FALSE(name.IPv4Bytes().has_value());
    EXPECT_EQ(Uri::ParseAbsolute("http://[::1]/").HostKind(), UriHostKind::IPv6);
    EXPECT_FALSE(Uri::ParseAbsolute("http://[::1]/").IPv4Bytes().has_value());
    EXPECT_EQ(Uri::ParseAbsolute("file:///x").HostKind(), UriHostKind::None);

    const std::pair<const char*, bool> v4Cases[] = {
        {"0.0.0.0", true},       {"255.255.255.255", true}, {"10.1.2.3", true},   {"256.0.0.1", false},
        {"1.2.3", false},        {"1.2.3.4.5", false},      {"01.2.3.4", false},  {"1.2.3.04", false},
        {"1..3.4", false},       {"1.2.3.4 ", false},       {"+1.2.3.4", false},  {"1.2.3.0x4", false},
        {"1.2.3.4.", false},     {"1234.1.1.1", false},     {"", false},
    };
    for (const auto& [text, valid] : v4Cases) {
        EXPECT_EQ(ParseIPv4(text).has_value(), valid) << text;
    }
    EXPECT_EQ(ParseIPv4("172.31.255.0"), (std::array<uint8_t, 4>{172, 31, 255, 0}));

    const std::pair<const char*, bool> v6Cases[] = {
        {"::", true},
        {"::1", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"1::8", true},
        {"FFFF::abcd", true},
        {"::ffff:1.2.3.4", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8::", false},
        {"1:2:3:4:5:6:7:1.2.3.4", false},
        {":::", false},
        {"1::2::3", false},
        {":1:2:3:4:5:6:7", false},
        {"1:", false},
        {"12345::", false},
        {"g::1", false},
        {"::1.2.3", false},
        {"1.2.3.4::", false},
        {"[::1]", false},
        {"", false},
    };
    for (const auto& [text, valid] : v6Cases) {
        EXPECT_EQ(IsIPv6Address(text), valid) << text;
    }
}

}  // namespace
}  // namespace halvern::platform
