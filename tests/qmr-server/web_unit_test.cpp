// The pure pieces of the web server: query decoding, the host and origin rules, the JSON
// content-type test and the split of a request target.
#include <gtest/gtest.h>

#include "qmr-server/routes.hpp"
#include "qmr-server/session.hpp"
#include "qmr-server/token.hpp"

namespace qmr::server {
namespace {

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

TEST(TokenDecision, OrderOfTheRules) {
  const std::string_view loopback = "127.0.0.1:8090", foreign = "evil.example";
  const std::string_view bearer = "Bearer k", tab = "Bearer k\t";
  struct Case {
    std::optional<std::string> configured;
    const char* query;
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

TEST(LoopbackHost, LiteralLoopbackNamesOnly) {
  for (const char* host : {"localhost", "LocalHost:80", "127.0.0.1", "127.255.0.9:1", "[::1]", "[::1]:8090"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"", "localhost.", "localhost:x", "127.1", "128.0.0.1", "[::1", "[::1]x", "::1",
                           "[::ffff:127.0.0.1]", "127.0.0.1:", "127.0.0.1:123456", "0x7f.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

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

TEST(JsonContentType, ApplicationJsonAndJsonSuffixes) {
  for (const char* type : {"application/json", "APPLICATION/JSON", "application/json; charset=utf-8",
                           " application/problem+json ", "application/vnd.a.b+JSON;x=y"})
    EXPECT_TRUE(is_json_content_type(type)) << type;
  for (const char* type : {"", "text/json", "application/jsonx", "application/+json", "application/x-json",
                           "application", "json", "text/plain; a=application/json", "application/js on"})
    EXPECT_FALSE(is_json_content_type(type)) << type;
}

TEST(RequestTarget, PathAndQuery) {
  using Split = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_target("/style.css?v=1"), (Split{"/style.css", "v=1"}));
  EXPECT_EQ(split_target("/api/info"), (Split{"/api/info", ""}));
  EXPECT_EQ(split_target("/a?b?c"), (Split{"/a", "b?c"}));
  EXPECT_EQ(split_target("http://host:1/api/info?token=x"), (Split{"/api/info", "token=x"}));
  EXPECT_EQ(split_target("http://host:1"), (Split{"/", ""}));
}

}  // namespace
}  // namespace qmr::server
