// The pure pieces of the web server: query decoding, the host and origin rules, the JSON
// content-type test, the split of a request target and the router.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "qmr-server/routes.hpp"
#include "qmr-server/session.hpp"
#include "qmr-server/token.hpp"

namespace qmr::server {
namespace {

// Each row fixes one decoding rule: an empty query gives no pairs, an empty piece between two '&'
// is dropped, a key without '=' gets an empty value, only the first '=' splits, '+' becomes a
// space, keys are decoded as well as values, a malformed escape stays as written, and an
// incomplete UTF-8 sequence becomes the replacement character.
TEST(FormUrlencoded, DecodesPairsLikeABrowserForm) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"token=a+b%20c", {{"token", "a b c"}}},
      {"x=1=2", {{"x", "1=2"}}},
      {"t%6Fken=%C3%A4", {{"token", "\xC3\xA4"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"broken=%C3", {{"broken", "\xEF\xBF\xBD"}}},
      {"%2B=%26", {{"+", "&"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(decode_form_urlencoded(c.query), c.pairs);
  }
}

// With no token configured, the Host decides: loopback passes, a foreign or absent Host is
// bad_host. A repeated token parameter is bad_query even beside a correct bearer header, so the
// query is judged first. With a token configured, a correct bearer passes from any host. A bearer
// with a trailing tab is refused, yet a correct query token still passes, and the comparison is
// case-sensitive.
TEST(TokenDecision, OrderOfTheRules) {
  const std::string_view loopback = "127.0.0.1:8090", foreign = "evil.example";
  const std::string_view bearer = "Bearer k", tab = "Bearer k\t";
  struct Case {
    std::optional<std::string> configured;
    const char* query;
    // Null stands for a request without that header; a missing Host fails like a foreign one.
    const std::string_view* authorization;
    const std::string_view* host;
    TokenVerdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, "", nullptr, &loopback, TokenVerdict::pass},
      {std::nullopt, "", nullptr, &foreign, TokenVerdict::bad_host},
      {std::nullopt, "", nullptr, nullptr, TokenVerdict::bad_host},
      {std::nullopt, "token=1&token=2", nullptr, &loopback, TokenVerdict::bad_query},
      {"k", "token=1&token=2", &bearer, &loopback, TokenVerdict::bad_query},
      {"k", "", &bearer, &foreign, TokenVerdict::pass},
      {"k", "", &tab, &loopback, TokenVerdict::refused},
      {"k", "token=k", &tab, &loopback, TokenVerdict::pass},
      {"k", "token=K", nullptr, &loopback, TokenVerdict::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(decide_token(c.configured, c.query, c.authorization, c.host), c.verdict);
  }
}

// Accepted: "localhost" in any case, every 127.x.y.z dotted quad and bracketed ::1, each with an
// optional numeric port. Refused: a trailing dot, the short form 127.1, unbracketed or IPv4-mapped
// IPv6, hex, an empty or six-digit port.
TEST(LoopbackHost, LiteralLoopbackNamesOnly) {
  for (const char* host : {"localhost", "LocalHost:80", "127.0.0.1", "127.255.0.9:1", "[::1]", "[::1]:8090"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"", "localhost.", "localhost:x", "127.1", "128.0.0.1", "[::1", "[::1]x", "::1",
                           "[::ffff:127.0.0.1]", "127.0.0.1:", "127.0.0.1:123456", "0x7f.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// The scheme supplies the missing port, so an http origin without one equals Host port 80. An
// https origin does not match port 80. Host names compare case-insensitively. A "null" origin, a
// ws scheme and an empty Host never match.
TEST(OriginRule, SameHostAndPortAsTheHostHeader) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8090", "127.0.0.1:8090", true},
      {"http://LOCALHOST:8090", "localhost:8090", true},
      {"http://example.org", "example.org:80", true},
      {"https://example.org", "example.org", true},
      {"https://example.org", "example.org:80", false},
      {"http://[::1]:8090", "[::1]:8090", true},
      {"http://127.0.0.1:8091", "127.0.0.1:8090", false},
      {"http://evil.example:8090", "127.0.0.1:8090", false},
      {"null", "127.0.0.1:8090", false},
      {"ws://127.0.0.1:8090", "127.0.0.1:8090", false},
      {"http://127.0.0.1:8090", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_matches_host(c.origin, c.host), c.same);
  }
}

// Type and subtype compare case-insensitively, parameters after ';' and surrounding blanks are
// ignored, and a subtype passes when it is exactly "json" or ends in "+json" after a non-empty
// prefix.
TEST(JsonContentType, ApplicationJsonAndJsonSuffixes) {
  for (const char* type : {"application/json", "APPLICATION/JSON", "application/json; charset=utf-8",
                           " application/problem+json ", "application/vnd.a.b+JSON;x=y"})
    EXPECT_TRUE(is_json_content_type(type)) << type;
  for (const char* type : {"", "text/json", "application/jsonx", "application/+json", "application/x-json",
                           "application", "json", "text/plain; a=application/json", "application/js on"})
    EXPECT_FALSE(is_json_content_type(type)) << type;
}

// The first '?' splits, so later ones stay in the query. An absolute-form target loses its scheme
// and authority, and with no path left it becomes "/".
TEST(RequestTarget, PathAndQuery) {
  using Split = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_target("/style.css?v=1"), (Split{"/style.css", "v=1"}));
  EXPECT_EQ(split_target("/api/info"), (Split{"/api/info", ""}));
  EXPECT_EQ(split_target("/a?b?c"), (Split{"/a", "b?c"}));
  EXPECT_EQ(split_target("http://host:1/api/info?token=x"), (Split{"/api/info", "token=x"}));
  EXPECT_EQ(split_target("http://host:1"), (Split{"/", ""}));
}

// Only method, target and Host are set, so a case row describes the whole request.
http::request_header<> request(http::verb method, std::string_view target, std::string_view host) {
  http::request_header<> header;
  header.method(method);
  header.target(target);
  header.set(http::field::host, host);
  return header;
}

// Unknown paths get 404 from any host, and static pages route from any host. An API path from a
// foreign host without a token gets 403 before its method is judged; from loopback a wrong method
// gets 405 with Allow. A repeated token gets 400. A missing token gets 401 even for a method the
// path does not take.
TEST(Router, RefusesInTheOrderPathTokenMethod) {
  struct Case {
    bool token;  // "k" configured
    http::verb method;
    const char* target;
    const char* host;
    unsigned status;  // 0: routed
    const char* allow;
  };
  const Case cases[] = {
      {false, http::verb::get, "/", "evil.example", 0, ""},
      {false, http::verb::head, "/style.css?v=1", "evil.example", 0, ""},
      {false, http::verb::delete_, "/", "evil.example", 405, "GET,HEAD"},
      {false, http::verb::get, "/api/info", "127.0.0.1:8090", 0, ""},
      {false, http::verb::get, "/api/nothing", "evil.example", 404, ""},
      {false, http::verb::get, "/api/info", "evil.example", 403, ""},
      {false, http::verb::post, "/api/info", "evil.example", 403, ""},
      {false, http::verb::post, "/api/info", "localhost", 405, "GET,HEAD"},
      {false, http::verb::get, "/api/command", "localhost", 405, "POST"},
      {false, http::verb::post, "/api/command?token=1&token=2", "localhost", 400, ""},
      {true, http::verb::post, "/api/command?token=k", "evil.example", 0, ""},
      {true, http::verb::get, "/api/ws", "localhost", 401, ""},
      {true, http::verb::put, "/api/ws", "localhost", 401, ""},
  };
  // open has no access token; locked requires "k".
  WebState open, locked;
  locked.access_token = "k";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Routing routing = route_request(c.token ? locked : open, request(c.method, c.target, c.host));
    EXPECT_EQ(routing.route.has_value(), c.status == 0);
    if (c.status == 0) continue;
    EXPECT_EQ(static_cast<unsigned>(routing.answer.status), c.status);
    const auto& headers = routing.answer.headers;
    // An absent Allow header reads as "", so rows expecting "" also prove no Allow header is sent.
    const auto allow = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
      return boost::beast::string_view(h.first) == http::to_string(http::field::allow);
    });
    EXPECT_EQ(allow == headers.end() ? "" : allow->second, c.allow);
  }
}

// Six GET paths plus POST /api/command give seven distinct handlers. HEAD with a query reaches the
// same handler as GET without one.
TEST(Router, EachPathHasAHandlerOfItsOwn) {
  WebState state;
  std::set<RouteHandler> handlers;
  for (const char* path : {"/", "/app.js", "/style.css", "/api/info", "/api/snapshot", "/api/ws"}) {
    const Routing routing = route_request(state, request(http::verb::get, path, "localhost"));
    ASSERT_TRUE(routing.route) << path;
    handlers.insert(*routing.route);
    EXPECT_EQ(*route_request(state, request(http::verb::head, std::string(path) + "?x", "localhost")).route,
              *routing.route)
        << path;
  }
  const Routing command = route_request(state, request(http::verb::post, "/api/command", "localhost"));
  ASSERT_TRUE(command.route);
  handlers.insert(*command.route);
  EXPECT_EQ(handlers.size(), 7u);
}

}  // namespace
}  // namespace qmr::server
