// The pure parts of the HTTP download: URL tests, folder-page links, response headers.
// The requests themselves are tested against real servers in tests/integration.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qmr-transfer/http.hpp"
#include "qmr-transfer/http_client.hpp"
#include "qmr-transfer/http_links.hpp"

namespace qmr::transfer {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

TEST(HttpUrl, SchemeIgnoresCaseAndIsNotTrimmed) {
  struct Case {
    const char* text;
    bool http;
  } cases[] = {
      {"http://srv/a", true},     {"HTTP://srv/f.txt", true}, {"hTTpS://srv/", true}, {" http://srv/a", false},
      {"ftp://srv/a", false},     {"http:/srv", false},       {"https:", false},      {"", false},
      {"C:\\data\\a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_http_url(c.text), c.http);
  }
}

TEST(HttpUrl, ScriptNameOffsetIsTheLargestMarkerEnd) {
  struct Case {
    const char* url;
    std::size_t offset;
  } cases[] = {
      {"http://srv/files/*.zip", 0},     {"http://srv/get.php?id=7", 19},
      {"http://srv/GET.PHP?id=7", 19},   {"http://srv/a.aspx?x=1", 18},  // ".asp?" does not occur in ".aspx?"
      {"http://srv/d?file=a.php?x", 24},                                 // both markers: the later end wins
      {"http://srv/data.csv?x=1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(script_name_offset(c.url), c.offset);
  }
}

TEST(HttpLinks, FolderPageYieldsFileLinksInPageOrder) {
  const std::string page = R"(<html><body><h1>Index</h1>
<a href="?C=N;O=D">Name</a>
<a href="a.zip">a.zip</a>
<A HREF="B.ZIP">B.ZIP</A>
<a href="sub/">sub/</a>
<a href="../">Parent Directory</a>
<a href=".htaccess">.htaccess</a>
<a href="x/y.zip">x/y.zip</a>
<a href="a%5Cb.zip">a\b.zip</a>
<a href="c.txt">  my file.txt
</a>
<a href="d">C:d.txt</a>
<a href="e">&lt;e.txt</a>
<a href="noext">README</a>
</body></html>)";
  std::vector<LinkEntry> expected{
      {"http://srv/files/a.zip", "a.zip"},
      {"http://srv/files/B.ZIP", "B.ZIP"},
      {"http://srv/files/my%20file.txt", "my file.txt"},
      {"http://srv/files/&lt;e.txt", "&lt;e.txt"},
  };
  EXPECT_EQ(html_links("http://srv/files/", page), expected);
  // The base gets its "/" when the folder URL lacks one.
  EXPECT_EQ(html_links("http://srv/files", page), expected);
}

TEST(HttpLinks, TextsWithControlCharactersAreSkipped) {
  // Such a text would name another file (cut at the NUL) or a name with a line break that
  // forges lines of the job log.
  std::string page =
      "<a href=\"a\">forged\r\n12:00:00.000 DOWNLOADED x.zip</a>"
      "<a href=\"b\">tab\tname.zip</a><a href=\"c\">esc\x1B.zip</a><a href=\"d\">del\x7F.zip</a>";
  page += std::string("<a href=\"e\">victim.txt\0.zip</a>", 31);
  page += "<a href=\"f\">\r\n good.zip \r\n</a>";  // white space at the ends is trimmed as ever
  EXPECT_EQ(html_links("http://srv/", page), (std::vector<LinkEntry>{{"http://srv/good.zip", "good.zip"}}));
}

TEST(HttpLinks, NamesArePercentEncodedByteByByte) {
  auto links = html_links("http://srv/", "<a href=\"x\">\xC3\xA4 #%[]{}!$&'()*+,-.:;=@_~.txt</a>");
  // ":" keeps the text from being a name; without it:
  ASSERT_TRUE(links.empty());
  links = html_links("http://srv/", "<a href=\"x\">\xC3\xA4 #%[]{}!$&'()*+,-.;=@_~.txt</a>");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "http://srv/%C3%A4%20%23%25%5B%5D%7B%7D!$&'()*+,-.;=@_~.txt");
  EXPECT_EQ(links[0].name, "\xC3\xA4 #%[]{}!$&'()*+,-.;=@_~.txt");
}

TEST(HttpLinks, MalformedAnchorsNeverFail) {
  struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> names;
  } cases[] = {
      {"empty page", "", {}},
      {"no closing quote", "<a href=\"a.txt>a.txt</a>", {}},
      {"no closing tag", "<a href=\"a.txt\">a.txt", {}},
      {"other attribute first", "<a class=\"x\" href=\"a.txt\">a.txt</a>", {}},
      {"two blanks", "<a  href=\"a.txt\">a.txt</a>", {}},
      {"single quotes", "<a href='a.txt'>a.txt</a>", {}},
      {"empty target is fine", "<a href=\"\">a.txt</a>", {"a.txt"}},
      // The opening quote cannot also close: the target runs to the next `">`.
      {"quote directly followed by >", "<a href=\">a.txt</a><a href=\"b.txt\">b.txt</a>", {"b.txt"}},
      {"empty link text", "<a href=\"a.txt\"> \t\n</a><a href=\"b.txt\">b.txt</a>", {"b.txt"}},
      {"non-breaking spaces trimmed",
       "<a href=\"a\">\xC2\xA0"
       "a.txt\xE3\x80\x80</a>",
       {"a.txt"}},
      {"truncated after the opening", "<a href=\"", {}},
      {"truncated after the target", "<a href=\"a.txt\">", {}},
      {"anchor text spans a tag", "<a href=\"a.txt\"><b>a.txt</b></a>", {}},
      {"NUL in the text", "<a href=\"x\">a.dat\0.zip</a><a href=\"y\">b.zip</a>"s, {"b.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& link : html_links("http://srv/", c.page)) names.push_back(link.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(HttpHeaders, ContentLength) {
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length(" +0 "), 0u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "12a", "1 2", "18446744073709551616", "0x10", "++1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_content_length(bad));
  }
}

TEST(HttpHeaders, HttpDateInTheThreeForms) {
  const sys_seconds t = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("  Sun, 06 Nov 1994 08:49:37 GMT "), t);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(parse_http_date("Sun Nov 16 08:49:37 1994"), t + days(10));
  EXPECT_EQ(parse_http_date("Thursday, 01-Jan-26 00:00:00 GMT"), sys_seconds(sys_days(2026y / January / 1)));
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "sun, 06 nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT", "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z",
        "Sun, 06 Nov 1994 08:49:37 GMT x",
        // Outside the program's date-time range: unknown, never stamped on a file.
        "Mon, 01 Jan 1601 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", "Fri Dec 31 23:59:59 9999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_http_date(bad));
  }
}

TEST(HttpClientText, UrlsShowWithoutCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@srv:8080/a?b=c@d", "http://srv:8080/a?b=c@d"},
      {"https://user@srv", "https://srv"},
      {"http://u:p@ss@srv/x", "http://srv/x"},
      {"http://srv/a@b", "http://srv/a@b"},
      {"http://srv?x=@y", "http://srv?x=@y"},
      {"not a url", "not a url"},
      // Outside HTTP the authority ends only at "/", as the FTP client reads it.
      {"ftp://acc:p#w?@host/a.txt", "ftp://host/a.txt"},
      {"FTPS://acc:pw@[::1]:2121/in/*.zip", "FTPS://[::1]:2121/in/*.zip"},
      {" ftp://acc:pw@host/a.txt", " ftp://host/a.txt"},
      {"ftp://host/a@b.txt", "ftp://host/a@b.txt"},
      {"/data/in/a.txt", "/data/in/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_without_credentials(c.url), c.shown);
  }
}

TEST(HttpClientText, BasicAuthOnlyWithAUser) {
  WorkItem item;
  EXPECT_TRUE(add_basic_auth(HttpRequest{"http://srv/"}, item).headers.empty());
  item.user = "Aladdin";
  item.password = "open sesame";
  auto request = add_basic_auth(HttpRequest{"http://srv/"}, item);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Authorization");
  EXPECT_EQ(request.headers[0].second, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  item.password.clear();
  item.user = "ab";
  EXPECT_EQ(add_basic_auth(HttpRequest{"http://srv/"}, item).headers[0].second, "Basic YWI6");
}

}  // namespace
}  // namespace qmr::transfer
