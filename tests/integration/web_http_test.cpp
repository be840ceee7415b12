// The web server's HTTP side against the real engine over loopback: the route table, the
// page files, the token check, the programming routes and their refusals, and the server's
// own limits.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "qmr-test/expected.hpp"
#include "web_fixture.hpp"

namespace qmr::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts non-overlapping occurrences, since each search resumes at the end of the previous match:
// count("prova-1 prova-1", "prova-1") gives 2, and count("aaa", "aa") gives 1.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(WebRoutes, RouteTableAnswersAndRefusals) {
  Server server;
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* content_type;  // "<none>" when the answer has none
    const char* allow;
  };
  // Only exact targets are routed. A query string is ignored ("/style.css?v=prova-1" is served),
  // but case, a trailing slash or a bare "/api" prefix give 404. A 405 names the route's own
  // methods in Allow: the page, files, info and ws routes take GET,HEAD, and the command route
  // takes POST.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<none>"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8", "<none>"},
      {"GET", "/style.css?v=prova-1", 200, "text/css; charset=utf-8", "<none>"},
      {"GET", "/api/info", 200, "application/json", "<none>"},
      {"GET", "/index.html", 404, "<none>", "<none>"},
      {"GET", "/Style.css", 404, "<none>", "<none>"},
      {"GET", "/app.js/", 404, "<none>", "<none>"},
      {"GET", "/api", 404, "<none>", "<none>"},
      {"GET", "/api/", 404, "<none>", "<none>"},
      {"GET", "/api/nothing", 404, "<none>", "<none>"},
      {"POST", "/", 405, "<none>", "GET,HEAD"},
      {"DELETE", "/style.css", 405, "<none>", "GET,HEAD"},
      {"POST", "/api/info", 405, "<none>", "GET,HEAD"},
      {"GET", "/api/command", 405, "<none>", "POST"},
      {"PUT", "/api/ws", 405, "<none>", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    // Puts the method and target of the row into any failure message, so a failing row can be told
    // from the others.
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    Answer answer = exchange(server, Request{c.method, c.target});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header(http::field::content_type), c.content_type);
    EXPECT_EQ(answer.header(http::field::allow), c.allow);
    // Refusals from the route table carry no text at all, unlike the command route's refusals
    // tested below.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "");
    }
    // find("/api") != 0 keeps only targets that do not start with /api, that is the page and its
    // files. "/style.css?v=prova-1" must carry no-cache; "/api/info" is not checked.
    if (c.status == 200 && std::string(c.target).find("/api") != 0) {
      EXPECT_EQ(answer.header(http::field::cache_control), "no-cache");
    }
  }
}

TEST(WebRoutes, IndexPageIsFilledAndHeadHasNoBody) {
  Server server;
  Answer page = get(server, "/");
  // The version text fills three places in the page and the date one. No placeholder may be left
  // behind.
  EXPECT_EQ(count(page.body, "prova-1"), 3u);
  EXPECT_EQ(count(page.body, "23/10/2026 15:05"), 1u);
  EXPECT_EQ(count(page.body, "__QMR_VERSION"), 0u);

  Answer head = exchange(server, Request{"HEAD", "/"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(head.header(http::field::cache_control), "no-cache");
  // HEAD builds the same filled page as GET and reports its length, but sends no body.
  EXPECT_EQ(head.header(http::field::content_length), std::to_string(page.body.size()));
  EXPECT_EQ(head.body, "");

  Answer info_head = exchange(server, Request{"HEAD", "/api/info"});
  EXPECT_EQ(info_head.status, 200u);
  EXPECT_EQ(info_head.body, "");
}

// The page is filled on its first request. Two simultaneous first requests must both get a
// complete page, and the same one.
TEST(WebRoutes, TwoFirstRequestsForThePageGetTheSameBody) {
  Server server;
  // Both requests are written before either is read, so they race to build the page.
  auto first = std::async(std::launch::async, [&] { return get(server, "/").body; });
  auto second = std::async(std::launch::async, [&] { return get(server, "/").body; });
  std::string a = first.get(), b = second.get();
  // Without this check, two equally empty bodies would pass the equality check.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(WebRoutes, KeepAliveServesRequestsInTurnOnOneConnection) {
  Server server;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(server.address());
  // Both requests go out in one write, so the server finds the second already buffered while it
  // answers the first. {0} puts the same host into both Host lines.
  std::string two = fmt::format("GET /api/info HTTP/1.1\r\nHost: {0}\r\n\r\nGET /nothing HTTP/1.1\r\nHost: {0}\r\n\r\n",
                                server.host());
  asio::write(socket, asio::buffer(two));
  // One buffer serves both reads, so bytes of the second answer read along with the first are kept
  // for the second read.
  beast::flat_buffer buffer;
  http::response<http::string_body> info, missing;
  // run_bounded gives back the read's error code, and a read that hangs fails instead of blocking
  // the test. The answers must come in request order.
  ASSERT_FALSE(run_bounded(io, socket, [&](auto done) { http::async_read(socket, buffer, info, done); }));
  ASSERT_FALSE(run_bounded(io, socket, [&](auto done) { http::async_read(socket, buffer, missing, done); }));
  EXPECT_EQ(info.result_int(), 200u);
  EXPECT_EQ(missing.result_int(), 404u);
}

TEST(WebRoutes, Http10KeepAliveIsConfirmed) {
  Server server;
  // Without the confirmation an HTTP/1.0 client waits for the end of the connection.
  Answer kept =
      exchange_raw(server.address(),
                   fmt::format("GET /api/info HTTP/1.0\r\nHost: {}\r\nConnection: keep-alive\r\n\r\n", server.host()));
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.header(http::field::connection), "keep-alive");
}

// The fixture's address carries the port actually bound. Starting a second server on that same
// address must fail with the text shown. The channel only supplies the sender that
// start_web_server needs.
TEST(WebServerStart, PortZeroAndPortInUse) {
  Server server;
  EXPECT_NE(server.address().port(), 0);
  auto [tx, rx] = engine::make_channel<engine::HostCommand>();
  auto taken = server::start_web_server(engine::EngineSender(tx), server::WebOptions{std::nullopt, server.address()});
  EXPECT_THAT(taken, FailedWith(fmt::format("server web su {}: Address already in use", server.host())));
}

TEST(WebInfo, BodyIsTheVersionTexts) {
  Server server;
  Answer info = get(server, "/api/info");
  EXPECT_EQ(info.status, 200u);
  // The exact text, including the member order engine, version, version_date.
  EXPECT_EQ(info.body, R"({"engine":"0.1.0","version":"prova-1","version_date":"23/10/2026 15:05"})");
}

TEST(WebSnapshot, BodyListsMembersInDeclarationOrder) {
  Server server;
  Answer snapshot = get(server, "/api/snapshot");
  ASSERT_EQ(snapshot.status, 200u) << snapshot.body;
  EXPECT_EQ(snapshot.header(http::field::content_type), "application/json");
  // ordered_json keeps members in the order they were parsed, so the key lists below show the
  // server's own order; plain json would sort them.
  auto body = nlohmann::ordered_json::parse(snapshot.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "instance", "version", "jobs", "watchdog", "log"}));
  std::vector<std::string> watchdog_keys;
  for (auto& [key, value] : body["watchdog"].items()) watchdog_keys.push_back(key);
  EXPECT_EQ(watchdog_keys, (std::vector<std::string>{"enabled", "address", "port", "interval", "label"}));
}

// The server stamps each accepted command with a request id. Only bodies that reach the engine
// take one.
TEST(WebCommand, RequestIdsCountOnlyAcceptedBodies) {
  Server server;
  const std::string run_unknown = R"({"cmd":"run_now","id":"nope"})";
  Answer first = post_command(server, run_unknown);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header(http::field::content_type), "application/json");
  // The unknown job is still answered 200: the refusal travels inside "result" as an Err, not as
  // an HTTP status.
  EXPECT_EQ(first.body, R"({"request_id":281474976710656,"result":{"Err":{"type":"unknown_job","id":"nope"}}})");

  // These three refusals (415, 422, 400) take no id, so the next accepted body gets the id just
  // after the first one.
  EXPECT_EQ(post_command(server, run_unknown, "text/plain").status, 415u);
  EXPECT_EQ(post_command(server, R"({"cmd":"fly"})").status, 422u);
  EXPECT_EQ(post_command(server, "{").status, 400u);

  Answer second = post_command(server, run_unknown, "Application/JSON; charset=utf-8");
  EXPECT_EQ(second.body, R"({"request_id":281474976710657,"result":{"Err":{"type":"unknown_job","id":"nope"}}})");
  Answer third = post_command(server, R"({"cmd":"export_profile"})", "application/vnd.qmr+json");
  EXPECT_EQ(third.status, 200u);
  EXPECT_THAT(third.body, StartsWith(R"({"request_id":281474976710658,"result":)"));
}

TEST(WebCommand, RefusalTexts) {
  Server server;
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole body, or its beginning when `prefix`
    bool prefix;
  };
  // The Content-Type is judged on its media type alone, so "application/json" inside a parameter
  // does not count. A body one byte over kCommandBodyLimit gives 413, and empty or trailing-text
  // bodies fail the parser.
  const Case cases[] = {
      {"no content type", std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`", false},
      {"text content type", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`", false},
      {"json as a parameter only", "text/plain; x=application/json", "{}", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"too long", "application/json", std::string(server::kCommandBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {"empty body", "application/json", "", 400, "Failed to parse the request body as JSON: ", true},
      {"text after the value", "application/json", R"({"cmd":"export_profile"} x)", 400,
       "Failed to parse the request body as JSON: ", true},
      {"unknown cmd", "application/json", R"({"cmd":"fly"})", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"missing member", "application/json", R"({"cmd":"run_now"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request{"POST", "/api/command", {}, c.body};
    if (c.content_type) request.headers.emplace_back("Content-Type", *c.content_type);
    Answer answer = exchange(server, request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header(http::field::content_type), "text/plain; charset=utf-8");
    if (c.prefix) {
      EXPECT_THAT(answer.body, StartsWith(c.text));
      // In prefix cases the body must also hold the parser's detail after the fixed text, not just
      // the fixed text alone.
      EXPECT_GT(answer.body.size(), c.text.size());
    } else {
      EXPECT_EQ(answer.body, c.text);
    }
  }
  // A body exactly at the limit is read (and then refused by the decoder, not by the limit).
  Answer at_limit = post_command(server, std::string(server::kCommandBodyLimit, ' '));
  EXPECT_EQ(at_limit.status, 400u);
  EXPECT_THAT(at_limit.body, StartsWith("Failed to parse the request body as JSON: "));
}

TEST(WebCommand, BrokenChunkedBodyIsUnreadable) {
  Server server;
  // "zz" is not a hexadecimal chunk size, so the body cannot be buffered at all.
  Answer answer = exchange_raw(
      server.address(), fmt::format("POST /api/command HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                                    server.host()));
  EXPECT_EQ(answer.status, 400u);
  EXPECT_THAT(answer.body, StartsWith("Failed to buffer the request body: "));
}

TEST(WebCommand, ExpectContinueIsAnsweredBeforeTheBody) {
  Server server;
  const std::string body = R"({"cmd":"run_now","id":"nessuno"})";
  struct Case {
    std::string content_type;
    std::string first_answer;  // what comes before the body is sent
  } cases[] = {
      {"application/json", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"text/plain", "HTTP/1.1 415 "},  // refused at once: no 100, and the body is never wanted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server.address());
    // "100-Continue" is mixed case, so the server must match the Expect value without regard to
    // case.
    asio::write(socket, asio::buffer(fmt::format("POST /api/command HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\n"
                                                 "Expect: 100-Continue\r\nContent-Length: {}\r\n\r\n",
                                                 server.host(), c.content_type, body.size())));
    std::string bytes;
    // Well below the server's own time-out for a body that does not come.
    auto ec = run_bounded(
        io, socket, [&](auto done) { asio::async_read_until(socket, asio::dynamic_buffer(bytes), "\r\n\r\n", done); },
        std::chrono::seconds(5));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_THAT(bytes, StartsWith(c.first_answer));
    // The 415 case ends here, since its body is never sent.
    if (c.first_answer.find("100") == std::string::npos) continue;
    // read_until may return more than the head; equality proves nothing followed the 100 before
    // the body was sent.
    EXPECT_EQ(bytes, c.first_answer);  // nothing after it until the body has come
    asio::write(socket, asio::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    ec = run_bounded(io, socket, [&](auto done) { http::async_read(socket, buffer, answer, done); });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_THAT(answer.body(), HasSubstr(R"("unknown_job")"));
  }
}

// The same refusal comes for a page and an API route, so the check on repeated Host headers comes
// before routing. The connection is closed after it.
TEST(WebRequest, TwoHostHeadersAreRefused) {
  Server server;
  for (const char* target : {"/", "/api/info"}) {
    SCOPED_TRACE(target);
    Answer answer =
        exchange_raw(server.address(),
                     fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nhost: evil.example\r\n\r\n", target, server.host()));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, "intestazione Host ripetuta");
    EXPECT_EQ(answer.header(http::field::connection), "close");
  }
}

// Once the engine is stopped, the routes that need it answer 503 "motore fermo". /api/info is
// answered from the server's own texts and still gives 200.
TEST(WebEngineGone, EngineRoutesAnswer503WhileInfoStillAnswers) {
  Server server;
  server.stop_engine();
  Answer snapshot = get(server, "/api/snapshot");
  EXPECT_EQ(snapshot.status, 503u);
  EXPECT_EQ(snapshot.body, "motore fermo");
  Answer command = post_command(server, R"({"cmd":"run_now","id":"x"})");
  EXPECT_EQ(command.status, 503u);
  EXPECT_EQ(command.body, "motore fermo");
  EXPECT_EQ(get(server, "/api/info").status, 200u);
}

// ---- the token ---------------------------------------------------------------------------

// A GET of `target`, with an Authorization header when one is given, and the status it gets.
struct TokenCase {
  const char* what;
  std::string target;
  std::optional<std::string> authorization;
  unsigned status;
};

// Sends the case as a GET on a fresh exchange, adding the Authorization header only when the case
// has one.
Answer ask(const Server& server, const TokenCase& c) {
  Request request{"GET", c.target};
  if (c.authorization) request.headers.emplace_back("Authorization", *c.authorization);
  return exchange(server, request);
}

// With no token set, any token given is ignored. A query with token twice is still refused with
// 400, so the query is parsed on every API request.
TEST(WebToken, NoTokenConfiguredEveryLoopbackRequestPasses) {
  Server server;
  EXPECT_EQ(get(server, "/api/info").status, 200u);
  EXPECT_EQ(exchange(server, Request{"GET", "/api/info?token=x", {{"Authorization", "Bearer y"}}}).status, 200u);
  Answer twice = get(server, "/api/info?token=a&token=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_THAT(twice.body, StartsWith("Failed to deserialize query string"));
  EXPECT_THAT(twice.body, HasSubstr("`token`"));
}

// The header must read exactly "Bearer " plus the token: the scheme is case-sensitive, there is
// one blank, nothing may follow and the token must match in full. Either the header or the query
// is enough. An empty or valueless query token fails. A duplicate query token gives 400 even with
// a right header. The token is checked before the method (401, then 405) and before the upgrade
// (401, then 400). Unknown API routes give 404 without a token.
TEST(WebToken, HeaderAndQueryCases) {
  Server server("s3cret");
  const TokenCase cases[] = {
      {"nothing", "/api/info", std::nullopt, 401},
      {"bearer header", "/api/info", "Bearer s3cret", 200},
      {"small b", "/api/info", "bearer s3cret", 401},
      {"two blanks", "/api/info", "Bearer  s3cret", 401},
      {"token and more", "/api/info", "Bearer s3cret x", 401},
      {"other scheme", "/api/info", "Basic s3cret", 401},
      {"prefix of the token", "/api/info", "Bearer s3cre", 401},
      {"wrong header, right query", "/api/info?token=s3cret", "Bearer nope", 200},
      {"query", "/api/info?a=1&token=s3cret", std::nullopt, 200},
      {"empty query token", "/api/info?token=", std::nullopt, 401},
      {"query token without =", "/api/info?token", std::nullopt, 401},
      {"query token twice", "/api/info?token=s3cret&token=s3cret", "Bearer s3cret", 400},
      {"snapshot", "/api/snapshot?token=s3cret", std::nullopt, 200},
      {"command without token", "/api/command", std::nullopt, 401},
      {"command with token, wrong method", "/api/command?token=s3cret", std::nullopt, 405},
      {"ws without token", "/api/ws", std::nullopt, 401},
      {"ws with token, no upgrade", "/api/ws?token=s3cret", std::nullopt, 400},
      {"not a route below /api", "/api/other", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = ask(server, c);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 401) {
      // Every 401 has the same plain text and no WWW-Authenticate header.
      EXPECT_EQ(answer.body, "token mancante o errato");
      EXPECT_EQ(answer.header(http::field::content_type), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.header(http::field::www_authenticate), "<none>");
    }
  }
}

// The second header holds the right token, yet the answer is 401, because the first header alone
// is judged.
TEST(WebToken, OnlyTheFirstAuthorizationHeaderCounts) {
  Server server("s3cret");
  Answer answer = exchange(
      server, Request{"GET", "/api/info", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer s3cret"}}});
  EXPECT_EQ(answer.status, 401u);
}

// The query is percent-decoded in both name and value, with "+" as a blank, and must decode to
// valid UTF-8. "%C3" followed by "+ss" is refused with 401, not 400. Raw non-ASCII bytes in the
// header never match.
TEST(WebToken, BlankAndNonAsciiTokenPassOnlyThroughTheQuery) {
  Server server("pä ss");
  const TokenCase cases[] = {
      {"plus as blank", "/api/info?token=p%C3%A4+ss", std::nullopt, 200},
      {"all percent-encoded", "/api/info?token=p%C3%A4%20ss", std::nullopt, 200},
      {"name percent-encoded", "/api/info?t%6Fken=p%C3%A4%20ss", std::nullopt, 200},
      {"raw bytes in the header", "/api/info", "Bearer pä ss", 401},
      {"broken UTF-8 in the query", "/api/info?token=p%C3+ss", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(server, c).status, c.status);
  }
}

// ---- the server's own limits -------------------------------------------------------------

TEST(WebLimits, OversizedHeaderIsRefused) {
  Server server;
  // The value alone is kHeaderLimit bytes, so together with its name and the other header lines
  // the head passes the limit.
  Answer answer = exchange(server, Request{"GET", "/", {{"X-Filler", std::string(server::kHeaderLimit, 'x')}}});
  EXPECT_EQ(answer.status, 431u);
}

TEST(WebLimits, SilentConnectionsDoNotStopOthers) {
  Server server;
  asio::io_context io;
  std::vector<tcp::socket> silent;
  // The 20 sockets stay open until the vector is destroyed at the end of the test, so all of them
  // are held while the requests below are served.
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(io);
    silent.back().connect(server.address());
  }
  // Half a request holds its connection's coroutine, never a worker.
  asio::write(silent.front(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x")));
  // Each of the five requests opens a new connection, and each must be served while the silent
  // ones are still open.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(server, "/api/info").status, 200u);
}

}  // namespace
}  // namespace qmr::test
