// Redirect chains of both package download paths against a real local server:
// the codes followed, the limit of three, the job's trust rule on every
// target, and the requests each hop sends.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HalvernBrowser.Updater/DownloadRedirectHandler.h"
#include "HalvernBrowser.Updater/ValidatedRedirects.h"
#include "Platform/Errors.h"
#include "Platform/Http.h"
#include "support/TestHttpServer.h"

namespace halvern::updater {
namespace {

namespace App = UpdaterApplication;
using platform::HttpClient;
using platform::HttpRequest;
using platform::Uri;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestHttpServer;

constexpr const char* kUserAgent = "HalvernBrowser-Updater/1.0";
const std::string kFactoryReleaseId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using Routes = std::map<std::string, TestHttpResponse>;

TestHttpResponse Redirect(int status, const std::string& location) {
    TestHttpResponse response;
    response.Status = status;
    response.Headers.emplace_back("Location", location);
    return response;
}

TestHttpResponse Status(int status) {
    TestHttpResponse response;
    response.Status = status;
    return response;
}

// Answers each target from the routes, 404 for the rest.
void Serve(TestHttpServer& server, Routes routes) {
    server.SetHandler([routes = std::move(routes)](const TestHttpRequest& request) {
        auto found = routes.find(request.Target);
        return found != routes.end() ? found->second : TestHttpResponse::Text(404, "no route");
    });
}

std::vector<std::string> Targets(const TestHttpServer& server) {
    std::vector<std::string> targets;
    for (const TestHttpRequest& request : server.Requests()) targets.push_back(request.Target);
    return targets;
}

UpdateJob PlainJob() {
    UpdateJob job;
    job.ApiOrigin = "https://updates.example";
    return job;
}

// A factory job only trusts its own origin.
UpdateJob FactoryJob(const TestHttpServer& server) {
    UpdateJob job;
    job.FactoryReleaseId = kFactoryReleaseId;
    job.ApiOrigin = server.BaseUrl();
    return job;
}

// The client of the streamed path: decodes, keeps cookies, follows nothing.
std::unique_ptr<HttpClient> StreamedClient() {
    platform::WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::KeptWithinClient;
    settings.AutomaticDecompression = true;
    platform::HttpClientOptions options;
    options.DefaultRequestHeaders.Add("User-Agent", kUserAgent);
    return std::make_unique<HttpClient>(settings, std::move(options));
}

// The client of the managed path: the redirect stage over a connection stage
// that follows nothing and decodes nothing.
std::unique_ptr<HttpClient> ManagedClient(const UpdateJob& job) {
    auto handler = std::make_unique<App::DownloadRedirectHandler>(job);
    platform::WinHttpHandlerSettings settings;
    settings.FollowRedirects = false;
    settings.Cookies = platform::HttpCookies::Off;
    settings.ConnectTimeoutMs = 30000;
    handler->SetInnerHandler(std::make_unique<platform::WinHttpHandler>(settings));
    platform::HttpClientOptions options;
    options.DefaultRequestHeaders.Add("User-Agent", kUserAgent);
    return std::make_unique<HttpClient>(std::move(handler), std::move(options));
}

// "<status> <body>" of the final answer, or the failure's kind and message.
std::string StreamedOutcome(const UpdateJob& job, const std::string& url) {
    auto client = StreamedClient();
    try {
        auto response = App::GetFollowingValidatedRedirectsAsync(*client, Uri::ParseAbsolute(url), job);
        return std::to_string(response->StatusCode()) + " " + response->ReadBodyToEnd(1 << 20);
    } catch (const halvern::Exception& e) {
        return std::string(e.KindName()) + ": " + e.Message();
    }
}

std::string ManagedOutcome(HttpClient& client, HttpRequest request) {
    try {
        auto response = client.SendAsync(std::move(request));
        return std::to_string(response->StatusCode()) + " " + response->ReadBodyToEnd(1 << 20);
    } catch (const HttpRequestException& e) {
        return "HttpRequestException " + (e.StatusCode() ? std::to_string(*e.StatusCode()) : "-") + ": " +
               e.Message();
    } catch (const halvern::Exception& e) {
        return std::string(e.KindName()) + ": " + e.Message();
    }
}

std::string ManagedOutcome(const UpdateJob& job, const std::string& url) {
    auto client = ManagedClient(job);
    return ManagedOutcome(*client, HttpRequest("GET", Uri::ParseAbsolute(url)));
}

struct ChainCase {
    const char* name;
    Routes routes;
    std::string streamed;  // outcome on the streamed path
    std::string managed;   // outcome through the handler
    std::vector<std::string> targets;  // requests the server saw, in order
};

// One chain table, run through both paths on a fresh server each time.
std::vector<ChainCase> ChainCases(const TestHttpServer& server) {
    const std::string unsafeStreamed = "DataException: 安装包重定向地址不安全";
    const std::string unsafeManaged = "HttpRequestException 403: Unsafe package redirect.";
    return {
        {"302 to an absolute trusted URL",
         {{"/start", Redirect(302, server.Url("/pkg"))}, {"/pkg", TestHttpResponse::Text(200, "payload")}},
         "200 payload", "200 payload", {"/start", "/pkg"}},
        {"three redirects of every kind are followed",
         {{"/start", Redirect(301, "/r2")},
          {"/r2", Redirect(303, server.Url("/r3"))},
          {"/r3", Redirect(307, "r4")},
          {"/r4", TestHttpResponse::Text(200, "third")}},
         "200 third", "200 third", {"/start", "/r2", "/r3", "/r4"}},
        {"a fourth redirect is refused before it is followed",
         {{"/start", Redirect(308, "/r2")},
          {"/r2", Redirect(302, "/r3")},
          {"/r3", Redirect(301, "/r4")},
          {"/r4", Redirect(307, "/r5")},
          {"/r5", TestHttpResponse::Text(200, "never")}},
         "DataException: 安装包重定向次数过多", "HttpRequestException 502: Too many package redirects.",
         {"/start", "/r2", "/r3", "/r4"}},
        {"an untrusted fourth target is unsafe, not one too many",
         {{"/start", Redirect(302, "/r2")},
          {"/r2", Redirect(302, "/r3")},
          {"/r3", Redirect(302, "/r4")},
          {"/r4", Redirect(302, "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/r5")}},
         unsafeStreamed, unsafeManaged, {"/start", "/r2", "/r3", "/r4"}},
        {"a redirect without Location", {{"/start", Status(302)}},
         "DataException: 安装包重定向缺少 Location", unsafeManaged, {"/start"}},
        {"relative Locations resolve hop by hop",
         {{"/p/one", Redirect(302, "../q/two")},
          {"/q/two", Redirect(307, "three?x=1")},
          {"/q/three?x=1", TestHttpResponse::Text(200, "relative")}},
         "200 relative", "200 relative", {"/p/one", "/q/two", "/q/three?x=1"}},
        {"another scheme on this machine",
         {{"/start", Redirect(302, "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pkg")}},
         unsafeStreamed, unsafeManaged, {"/start"}},
        {"a local file", {{"/start", Redirect(301, "file:///C:/windows/system32/cmd.exe")}}, unsafeStreamed,
         unsafeManaged, {"/start"}},
        {"an http target without host", {{"/start", Redirect(302, "http:///pkg")}}, unsafeStreamed, unsafeManaged,
         {"/start"}},
        {"304 is a final answer", {{"/start", Status(304)}}, "304 ", "304 ", {"/start"}},
        {"300 is a final answer even with a Location", {{"/start", Redirect(300, "/pkg")}}, "300 ", "300 ",
         {"/start"}},
    };
}

TEST(ValidatedRedirects, ChainsEndAsTheTableSaysOnBothPaths) {
    for (int managed = 0; managed < 2; ++managed) {
        for (size_t i = 0;; ++i) {
            TestHttpServer server;
            std::vector<ChainCase> cases = ChainCases(server);
            if (i >= cases.size()) break;
            ChainCase& c = cases[i];
            const std::string start = c.routes.count("/start") ? "/start" : c.routes.begin()->first;
            Serve(server, c.routes);
            SCOPED_TRACE(std::string(c.name) + (managed ? " (handler)" : " (streamed)"));
            const std::string outcome =
                managed ? ManagedOutcome(PlainJob(), server.Url(start)) : StreamedOutcome(PlainJob(), server.Url(start));
            EXPECT_EQ(outcome, managed ? c.managed : c.streamed);
            EXPECT_EQ(Targets(server), c.targets);
        }
    }
}

TEST(ValidatedRedirects, StreamedHopsAreFreshGetsWithTheClientsHeaders) {
    TestHttpServer server;
    Serve(server, {{"/start", Redirect(302, "/r2")},
                   {"/r2", Redirect(303, "/r3")},
                   {"/r3", TestHttpResponse::Text(200, "ok")}});
    EXPECT_EQ(StreamedOutcome(PlainJob(), server.Url("/start")), "200 ok");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const TestHttpRequest& request : requests) {
        SCOPED_TRACE(request.Target);
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.Header("User-Agent"), kUserAgent);
        EXPECT_FALSE(request.Header("Range").has_value());
    }
}

// The trust rule is the job's: a plain job trusts any http loopback port, a
// factory job only its own origin.
TEST(ValidatedRedirects, FactoryJobsRefuseAnotherPortOrSchemeOfThisMachine) {
    TestHttpServer other;
    other.SetHandler([](const TestHttpRequest&) { return TestHttpResponse::Text(200, "other"); });
    struct Case {
        std::string location;
        bool factory;
        std::string streamed;
        std::string managed;
        size_t otherRequests;
    };
    const std::string unsafeStreamed = "DataException: 安装包重定向地址不安全";
    const std::string unsafeManaged = "HttpRequestException 403: Unsafe package redirect.";
    for (int managed = 0; managed < 2; ++managed) {
        TestHttpServer server;
        const std::string sameHostHttps = "https://127.0.0.1:" + std::to_string(server.Port()) + "/pkg";
        const Case cases[] = {
            {other.Url("/pkg"), true, unsafeStreamed, unsafeManaged, 0},
            {sameHostHttps, true, unsafeStreamed, unsafeManaged, 0},
            {other.Url("/pkg#part"), true, unsafeStreamed, unsafeManaged, 0},
            {"/pkg", true, "200 own", "200 own", 0},
            {other.Url("/pkg"), false, "200 other", "200 other", 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.location + (c.factory ? " factory" : " plain") + (managed ? " (handler)" : " (streamed)"));
            const size_t otherBefore = other.RequestCount();
            Serve(server, {{"/start", Redirect(302, c.location)}, {"/pkg", TestHttpResponse::Text(200, "own")}});
            const UpdateJob job = c.factory ? FactoryJob(server) : PlainJob();
            const std::string outcome =
                managed ? ManagedOutcome(job, server.Url("/start")) : StreamedOutcome(job, server.Url("/start"));
            EXPECT_EQ(outcome, managed ? c.managed : c.streamed);
            EXPECT_EQ(other.RequestCount() - otherBefore, c.otherRequests);
        }
    }
}

TEST(DownloadRedirectHandler, HopsCarryOnlyTheCallersRangeEncodingAndAgent) {
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string etag = "\"v1\"";
    TestHttpServer server;
    server.SetHandler([&](const TestHttpRequest& request) {
        if (request.Target == "/a/start") return Redirect(301, "hop2");
        if (request.Target == "/a/hop2") return Redirect(302, "/b/hop3");
        if (request.Target == "/b/hop3") return Redirect(308, server.Url("/c/package"));
        if (request.Target == "/c/package") return test::ServeContent(request, content, etag);
        return TestHttpResponse::Text(404, "no route");
    });
    const UpdateJob job = PlainJob();
    auto client = ManagedClient(job);

    // Every call counts its own redirects, so the same chain passes twice.
    for (int round = 0; round < 2; ++round) {
        HttpRequest request("POST", Uri::ParseAbsolute(server.Url("/a/start")));
        request.SetRangeFrom(10);
        request.Headers().Add("If-Range", etag);
        request.Headers().Add("Accept-Encoding", "identity");
        request.Headers().Add("X-Caller-Only", "1");
        request.Headers().Add("Cookie", "session=secret");
        EXPECT_EQ(ManagedOutcome(*client, std::move(request)), "206 " + content.substr(10));
    }

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 8u);
    for (size_t i = 0; i < requests.size(); ++i) {
        const TestHttpRequest& r = requests[i];
        SCOPED_TRACE(r.Target);
        const bool first = i % 4 == 0;
        EXPECT_EQ(r.Method, first ? "POST" : "GET");
        EXPECT_EQ(r.Header("Range"), "bytes=10-");
        EXPECT_EQ(r.HeaderCount("Range"), 1u);
        EXPECT_EQ(r.Header("If-Range"), etag);
        EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
        EXPECT_EQ(r.Header("User-Agent"), kUserAgent);
        EXPECT_EQ(r.Header("X-Caller-Only").has_value(), first);
        EXPECT_EQ(r.Header("Cookie").has_value(), first);
    }
    EXPECT_EQ(requests[1].Target, "/a/hop2");
    EXPECT_EQ(requests[2].Target, "/b/hop3");
    EXPECT_EQ(requests[3].Target, "/c/package");
}

TEST(DownloadRedirectHandler, InnerFailuresPassThroughUnchanged) {
    int closedPort = 0;
    {
        TestHttpServer gone;
        closedPort = gone.Port();
    }
    TestHttpServer server;
    Serve(server, {{"/start", Redirect(302, "http://127.0.0.1:" + std::to_string(closedPort) + "/pkg")}});
    auto client = ManagedClient(PlainJob());
    try {
        client->SendAsync(HttpRequest("GET", Uri::ParseAbsolute(server.Url("/start"))));
        FAIL() << "a refused connection must fail the send";
    } catch (const HttpRequestException& e) {
        EXPECT_FALSE(e.StatusCode().has_value()) << e.Message();
        EXPECT_NE(e.Message(), "Unsafe package redirect.");
    }
}

TEST(DownloadRedirectHandler, NeedsAnInnerStage) {
    App::DownloadRedirectHandler handler(PlainJob());
    EXPECT_THROW(handler.SendAsync(HttpRequest("GET", Uri::ParseAbsolute("http://127.0.0.1/")), {}),
                 InvalidOperationException);
}

// The product's budget is 45 s per hop; the test injects 1.5 s.
TEST(ValidatedRedirects, HeadersLaterThanTheHopBudgetAreATimeOut) {
    TestHttpServer server;
    server.SetHandler([](const TestHttpRequest&) {
        TestHttpResponse response = TestHttpResponse::Text(200, "late");
        response.HeaderDelayMs = 60000;
        return response;
    });
    auto client = StreamedClient();
    const ULONGLONG started = GetTickCount64();
    try {
        App::GetFollowingValidatedRedirectsAsync(*client, Uri::ParseAbsolute(server.Url("/slow")), PlainJob(), 1500);
        FAIL() << "late headers must time out";
    } catch (const TimeoutException&) {
    }
    const ULONGLONG elapsed = GetTickCount64() - started;
    EXPECT_GE(elapsed, 1400u);
    EXPECT_LT(elapsed, 10000u);
    server.DropConnections();
}

}  // namespace
}  // namespace halvern::updater
