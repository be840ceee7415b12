// The one reader of URL parts: where the authority ends under each rule, the user
// information at the last "@", IPv6 literals and the port rule.
#include "qmr-domain/url.hpp"

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

using S = std::optional<std::string>;
using P = std::optional<std::uint16_t>;

struct Case {
  const char* text;
  UrlRule rule;
  std::optional<Url> expected;
};

constexpr auto ftp = UrlRule::ftp;
constexpr auto web = UrlRule::web;

TEST(ReadUrl, PartsUnderEachRule) {
  const Case cases[] = {
      {"ftp://host", ftp, Url{"ftp", {}, "host", false, {}, ""}},
      {"FTP://Host:021/a/b", ftp, Url{"FTP", {}, "Host", false, P(21), "/a/b"}},
      {"ftp://h:+0/", ftp, Url{"ftp", {}, "h", false, P(0), "/"}},
      {"ftp://h:/x", ftp, Url{"ftp", {}, "h", false, {}, "/x"}},
      // "?" and "#" end nothing in an FTP authority; both end a web one.
      {"ftp://u?x#y@h:21/a", ftp, Url{"ftp", S("u?x#y"), "h", false, P(21), "/a"}},
      {"http://h?@evil/a", web, Url{"http", {}, "h", false, {}, "?@evil/a"}},
      {"http://evil#@h/a", web, Url{"http", {}, "evil", false, {}, "#@h/a"}},
      {"http://h:8080?q", web, Url{"http", {}, "h", false, P(8080), "?q"}},
      // The user information ends at the last "@"; the host part at its last ":".
      {"ftp://a@b:c@h/", ftp, Url{"ftp", S("a@b:c"), "h", false, {}, "/"}},
      {"http://@h/", web, Url{"http", S(""), "h", false, {}, "/"}},
      {"http://h:1:2/", web, Url{"http", {}, "h:1", false, P(2), "/"}},
      // IPv6 literals: the host between the brackets, then ":port" or nothing.
      {"ftp://u@[fe80::1]:2121/a", ftp, Url{"ftp", S("u"), "fe80::1", true, P(2121), "/a"}},
      {"http://[::1]/", web, Url{"http", {}, "::1", true, {}, "/"}},
      {"ftp://[::1]x:21/a", ftp, Url{"ftp", {}, "::1", true, {}, "/a"}},
      {"http://[::1]x/a", web, {}},
      {"http://[::1:80/a", web, {}},
      {"ftp://[]/a", ftp, {}},
      // Nothing without a scheme, a host or a port that reads.
      {"://h/a", web, {}},
      {"h/a", ftp, {}},
      {"http:/h/a", web, {}},
      {"ftp://u@/a", ftp, {}},
      {"http://:80/", web, {}},
      {"http://h:65536/", web, {}},
      {"http://h:-1/", web, {}},
      {"http://h:+/", web, {}},
      {"http://h:8 0/", web, {}},
      {"http://h:0x50/", web, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_url(c.text, c.rule), c.expected);
  }
}

TEST(ReadUrl, AuthoritySpanReadsNothingElse) {
  // Cut out even where the authority itself does not read: a bad port, an empty scheme.
  const auto span = authority_span("x://u:p@h:bad?q", web);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 4u);
  EXPECT_EQ(span->end, 13u);
  EXPECT_EQ(authority_span("://u@h/a", ftp)->begin, 3u);
  EXPECT_EQ(authority_span("x://u@h?a/b", ftp)->end, 9u);
  EXPECT_FALSE(authority_span("/local/a:b@c", ftp));
}

TEST(ReadUrl, CredentialsSplitAtTheFirstColonAndDecoded) {
  EXPECT_EQ(url_credentials("bob").user, "bob");
  EXPECT_FALSE(url_credentials("bob").password);
  EXPECT_EQ(url_credentials("b%6Fb:s%40c:d").user, "bob");
  EXPECT_EQ(url_credentials("b%6Fb:s%40c:d").password, S("s@c:d"));
  EXPECT_EQ(url_credentials(":").password, S(""));
  EXPECT_EQ(url_credentials("a%3Ab").user, "a:b");  // an escaped ":" is the user's
}

}  // namespace
}  // namespace qmr::domain
