// The pure parts of the HTTP download: URL tests, folder-page links, response headers,
// what follows an answer.
// The requests themselves are tested against real servers in tests/integration.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qmr-transfer/http/client.hpp"
#include "qmr-transfer/http/download.hpp"
#include "qmr-transfer/http/links.hpp"
#include "qmr-transfer/http/page_encoding.hpp"

namespace qmr::transfer {

void PrintTo(const LinkEntry& entry, std::ostream* os) { *os << "{" << entry.url << ", " << entry.name << "}"; }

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

TEST(HttpLinks, FilesAreTheTargetsInsideThePageFolderInPageOrder) {
  const std::string page = R"(<html><body><h1>Index</h1>
<a href="?C=N;O=D">Name</a>
<a href="a.zip">a.zip</a>
<A HREF="B.ZIP">B.ZIP</A>
<a href="sub/">sub/</a>
<a href="/files/">Parent Directory</a>
<a href=".htaccess">.htaccess</a>
<a href="x/y.zip">y.zip</a>
<a href="a%5Cb.zip">a\b.zip</a>
<a href="my%20file.txt">  my file.txt
</a>
<a href="C:d.txt">C:d.txt</a>
<a href="noext">README</a>
<a href="SHA256SUMS">SHA256SUMS</a>
<a href="a_very_long_file_name_for_apache.zip">a_very_long_file_nam..&gt;</a>
<a href="a&amp;b.zip">a&amp;b.zip</a>
<a href="a%26c.zip">a&#x26;c.zip</a>
<a href="folder.zip/">folder.zip</a>/
<a href="a.zip"><img src="/icons/a.gif" alt="[   ]"></a>
<a href="./a.zip">a.zip again</a>
<a href="http://srv/files/d.zip">d.zip</a>
<a href="HTTP://SRV:80/files/e.zip">e.zip</a>
<a href="//srv/files/f.zip">f.zip</a>
<a href="http://other/files/g.zip">g.zip</a>
<a href="http://srv:8080/files/g.zip">g.zip</a>
<a href="https://srv/files/g.zip">g.zip</a>
<a href="/other/g.zip">g.zip</a>
<a href="../files/h.zip">h.zip</a>
<a href="../g.zip">g.zip</a>
<a href="g.zip#top">g.zip</a>
<a href="%2E%2E%2Fg.zip">g.zip</a>
<a href="&#46;&#46;/g.zip">g.zip</a>
<a href=" i.zip ">i.zip</a>
</body></html>)";
  std::vector<LinkEntry> expected{
      {"http://srv/files/a.zip", "a.zip"},
      {"http://srv/files/B.ZIP", "B.ZIP"},
      {"http://srv/files/my%20file.txt", "my file.txt"},
      {"http://srv/files/noext", "noext"},
      {"http://srv/files/SHA256SUMS", "SHA256SUMS"},
      {"http://srv/files/a_very_long_file_name_for_apache.zip", "a_very_long_file_name_for_apache.zip"},
      {"http://srv/files/a&b.zip", "a&b.zip"},
      {"http://srv/files/a%26c.zip", "a&c.zip"},
      {"http://srv/files/d.zip", "d.zip"},
      {"http://srv/files/e.zip", "e.zip"},
      {"http://srv/files/f.zip", "f.zip"},
      {"http://srv/files/h.zip", "h.zip"},
      {"http://srv/files/i.zip", "i.zip"},
  };
  EXPECT_EQ(html_links("http://srv/files/", page), expected);
  // The folder's path gets its "/" when the page's URL lacks one.
  EXPECT_EQ(html_links("http://srv/files", page), expected);
}

TEST(HttpLinks, TargetsResolveAgainstThePageAsServed) {
  struct Case {
    const char* page_url;
    const char* target;
    std::vector<LinkEntry> entries;
  } cases[] = {
      // Redirected from /latest/: the links are the release folder's.
      {"http://srv/pub/1.2/", "a.zip", {{"http://srv/pub/1.2/a.zip", "a.zip"}}},
      {"http://srv/pub/1.2/", "/pub/1.2/a.zip", {{"http://srv/pub/1.2/a.zip", "a.zip"}}},
      {"http://srv/pub/1.2/", "/latest/a.zip", {}},
      {"http://srv/pub/?C=M;O=A", "a.zip", {{"http://srv/pub/a.zip", "a.zip"}}},
      {"http://srv:8080/pub/", "http://srv:8080/pub/a.zip", {{"http://srv:8080/pub/a.zip", "a.zip"}}},
      {"https://srv:443/pub/", "https://srv/pub/a.zip", {{"https://srv:443/pub/a.zip", "a.zip"}}},
      {"http://[::1]:81/pub/", "http://[::1]:81/pub/a.zip", {{"http://[::1]:81/pub/a.zip", "a.zip"}}},
      {"http://[::1]:81/pub/", "http://[::1]/pub/a.zip", {}},
      // Ports compare as numbers by the one port rule; what is no port names no server here.
      {"http://srv:8080/pub/", "//srv:+08080/pub/a.zip", {{"http://srv:8080/pub/a.zip", "a.zip"}}},
      {"http://srv/pub/", "//srv:65616/pub/a.zip", {}},
      {"http://srv/pub/", "//srv:80x/pub/a.zip", {}},
      {"http://srv/pub/", "//srv@evil/pub/a.zip", {}},
      {"http://[::1]x/pub/", "a.zip", {}},
      // The page's own login is kept, as for a relative link.
      {"http://u:p@srv/pub/", "http://srv/pub/a.zip", {{"http://u:p@srv/pub/a.zip", "a.zip"}}},
      {"http://srv/my dir/", "my file.zip", {{"http://srv/my%20dir/my%20file.zip", "my file.zip"}}},
      {"http://srv/my%20dir/", "/my dir/b.zip", {{"http://srv/my%20dir/b.zip", "b.zip"}}},
      {"http://srv/pub/", "", {}},
      {"http://srv/pub/", ".", {}},
      {"http://srv/pub/", "mailto:a.zip", {}},
      {"not a url", "a.zip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page_url) + " " + c.target);
    EXPECT_EQ(html_links(c.page_url, "<a href=\"" + std::string(c.target) + "\">file.zip</a>"), c.entries);
  }
}

TEST(HttpLinks, CharacterReferencesInTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {"a&amp;b", "a&b"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&gt;&quot;&apos;&nbsp;", ">\"'\xC2\xA0"},
      {"&#128;&#x9f;&#150;", "\xE2\x82\xAC\xC5\xB8\xE2\x80\x93"},  // windows-1252, as browsers read them
      {"&#233;&#x20AC;", "\xC3\xA9\xE2\x82\xAC"},
      // Every named reference, not only the common six; legacy ones without their ";".
      {"&eacute;&Eacute;&hellip;&copy;&euro;", "\xC3\xA9\xC3\x89\xE2\x80\xA6\xC2\xA9\xE2\x82\xAC"},
      {"&copy 1", "\xC2\xA9 1"},
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&unknown; &ampx= a & b", "&unknown; &ampx= a & b"},
  };
  for (const auto& [reference, decoded] : cases) {
    SCOPED_TRACE(reference);
    const auto links = html_links("http://srv/", "<a href=\"x" + std::string(reference) + ".zip\">x</a>");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].name, "x" + std::string(decoded) + ".zip");
  }
}

TEST(HttpLinks, NamesWithControlCharactersAreSkipped) {
  // Such a name would name another file (cut at the NUL) or hold a line break that forges
  // lines of the job log.
  const std::string page =
      "<a href=\"forged%0D%0A12.00 DOWNLOADED x.zip\">forged</a>"
      "<a href=\"tab%09name.zip\">tab</a><a href=\"esc%1B.zip\">esc</a><a href=\"del%7F.zip\">del</a>"
      "<a href=\"victim.txt%00.zip\">victim</a><a href=\"good.zip\">\r\n good.zip \r\n</a>";
  EXPECT_EQ(html_links("http://srv/", page), (std::vector<LinkEntry>{{"http://srv/good.zip", "good.zip"}}));
}

TEST(HttpLinks, UrlWhiteSpaceInTargetsIsRemoved) {
  // A URL parser drops tab, LF and CR anywhere and C0 controls and blanks at the ends; a raw
  // CR is LF in HTML's input already, "&#13;" comes through as CR and goes the same way.
  const std::string page =
      "<a href=\"a-very-long-\nname.zip\">x</a><a href=\"b\r\n.zip\">x</a><a href=\"\tc\t.zip \">x</a>"
      "<a href=\"d&#13;&#10;&#9;.zip\">x</a><a href=\"\x01 e.zip\x1F\">x</a><a href=\"f g.zip\">x</a>";
  EXPECT_EQ(html_links("http://srv/", page),
            (std::vector<LinkEntry>{{"http://srv/a-very-long-name.zip", "a-very-long-name.zip"},
                                    {"http://srv/b.zip", "b.zip"},
                                    {"http://srv/c.zip", "c.zip"},
                                    {"http://srv/d.zip", "d.zip"},
                                    {"http://srv/e.zip", "e.zip"},
                                    {"http://srv/f%20g.zip", "f g.zip"}}));
}

TEST(HttpLinks, NamesWithoutADotAreFilesHiddenOnesAreNot) {
  const std::string page =
      "<a href=\"LATEST\">x</a><a href=\"README\">x</a><a href=\"SHA256SUMS\">x</a><a href=\".hidden\">x</a>"
      "<a href=\".\">x</a><a href=\"..\">x</a><a href=\"%2Ehtaccess\">x</a><a href=\"sub/\">x</a>";
  EXPECT_EQ(html_links("http://srv/d/", page), (std::vector<LinkEntry>{{"http://srv/d/LATEST", "LATEST"},
                                                                       {"http://srv/d/README", "README"},
                                                                       {"http://srv/d/SHA256SUMS", "SHA256SUMS"}}));
}

TEST(HttpLinks, OneLandingNameIsOneFile) {
  // Every sub-delimiter and "@" written raw and as its escape lands on one file name.
  std::string page;
  std::vector<LinkEntry> expected;
  for (const char c : std::string_view("+&();=,@!$'*")) {
    page += fmt::format("<a href=\"a{}b.zip\">x</a><a href=\"a%{:02X}b.zip\">x</a><a href=\"a%{:02x}b.zip\">x</a>",
                        c == '&' ? std::string("&amp;") : std::string(1, c), c, c);
    expected.push_back({fmt::format("http://srv/a{}b.zip", c), fmt::format("a{}b.zip", c)});
  }
  EXPECT_EQ(html_links("http://srv/", page), expected);
}

TEST(HttpLinks, TargetsAreSentAsAUrlPathHoldsThem) {
  auto links = html_links("http://srv/", "<a href=\"\xC3\xA4 []{}|^`!$&'()*+,-.;=@_~%41%7e%zz.txt\">x</a>");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "http://srv/%C3%A4%20%5B%5D%7B%7D%7C%5E%60!$&'()*+,-.;=@_~A~%25zz.txt");
  EXPECT_EQ(links[0].name, "\xC3\xA4 []{}|^`!$&'()*+,-.;=@_~A~%zz.txt");
}

TEST(HttpLinks, NamesThatAreNotUtf8KeepTheirBytes) {
  // Latin-1 names: two files, two names, as over FTP; none is "\uFFFD.zip".
  const auto links = html_links("http://srv/", "<a href=\"%E9.zip\">x</a><a href=\"%e8.zip\">x</a>");
  EXPECT_EQ(links, (std::vector<LinkEntry>{{"http://srv/%E9.zip", "\xE9.zip"}, {"http://srv/%E8.zip", "\xE8.zip"}}));
}

TEST(HttpLinks, EscapesOfUnreservedCharactersNameOneUrl) {
  const auto links = html_links("http://srv/d/",
                                "<a href=\"a.zip\">a</a><a href=\"%61.zip\">a</a><a href=\"a%2Ezip\">a</a>"
                                "<a href=\"%7e%2D.zip\">b</a><a href=\"~-.zip\">b</a><a href=\"%2Fc.zip\">c</a>"
                                "<a href=\"%2E%2E/d/e.zip\">e</a><a href=\"e.zip\">e</a>");
  EXPECT_EQ(links,
            (std::vector<LinkEntry>{
                {"http://srv/d/a.zip", "a.zip"}, {"http://srv/d/~-.zip", "~-.zip"}, {"http://srv/d/e.zip", "e.zip"}}));
}

TEST(HttpLinks, AnchorsAsAnHtmlParserReadsThem) {
  struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> names;
  } cases[] = {
      {"caddy: markup in the text",
       R"(<a href="./a.zip"><svg><use xlink:href="#file"></use></svg><span class="name">a.zip</span></a>)",
       {"a.zip"}},
      {"nginx fancyindex: a title after the target", R"(<a href="a.zip" title="a.zip">a.zip</a>)", {"a.zip"}},
      {"serve: references and attributes after the target",
       R"(<a href="&#47;a.zip" title="a.zip" class="file zip">a.zip</a>)",
       {"a.zip"}},
      {"attributes before the target, any white space", "<A\tclass=x\n  HREF = 'a.zip'\r\n>a</A>", {"a.zip"}},
      {"unquoted", "<a href=a.zip>a</a><a href=b.zip/>b</a>", {"a.zip"}},
      {"the first href alone", R"(<a href="a.zip" href="b.zip">a</a>)", {"a.zip"}},
      {"no href", R"(<a name="a.zip" data-href="b.zip">a</a>)", {}},
      {"other tags", R"(<link href="a.zip"><area href="b.zip"><img src="c.zip"><abbr href="d.zip">x</abbr>)", {}},
      {"comments", "<!-- <a href=\"a.zip\">a</a> --><a href=\"b.zip\">b</a>", {"b.zip"}},
      {"script and style",
       "<script>document.write('<a href=\"a.zip\">')</script><style>/*<a href=\"b.zip\">*/</style>"
       "<textarea><a href=\"c.zip\"></textarea><title><a href=\"d.zip\"></title><a href=\"e.zip\">e</a>",
       {"e.zip"}},
      {"comment ends",
       "<!-- a -- b ---><a href=\"a.zip\"><!-- --!><a href=\"b.zip\"><!--><a href=\"c.zip\"><!---><a href=\"d.zip\">",
       {"a.zip", "b.zip", "c.zip", "d.zip"}},
      {"doctype and bogus comments", "<!DOCTYPE html><?xml x?></ x><a href=\"a.zip\">", {"a.zip"}},
      {"end tags are no anchors", "</a href=\"a.zip\"><a href=\"b.zip\">", {"b.zip"}},
      {"a tag name that begins with a", "<abbr href=\"a.zip\"><a\fhref=b.zip>", {"b.zip"}},
      {"template", "<template><a href=\"a.zip\">a</a></template>", {}},
      {"icon link and text link of one file",
       R"(<a href="a.zip"><img src="i.gif"></a> <a href="a.zip">a.zip</a>)",
       {"a.zip"}},
      {"empty text", R"(<a href="a.zip"></a>)", {"a.zip"}},
      {"inside a table, in page order",
       "<table><tr><td><a href=\"a.zip\">a</a></td></tr></table><table><a href=\"b.zip\">b</a>"
       "<tr><td><a href=\"c.zip\">c</a></table>",
       {"a.zip", "b.zip", "c.zip"}},
      {"nested anchors", "<a href=\"a.zip\">a<a href=\"b.zip\">b</a></a>", {"a.zip", "b.zip"}},
      {"left open", "<b><a href=\"a.zip\"><p>a</b>b</a><a href=\"c.zip\">", {"a.zip", "c.zip"}},
      // Foreign content: raw-text names are plain elements there, CDATA is text.
      {"an SVG icon with a title",
       "<a href=\"a.zip\"><svg><title>file</title><style>.x{}</style><script>1</script></svg></a>"
       "<a href=\"b.zip\">b</a>",
       {"a.zip", "b.zip"}},
      {"MathML", "<math><title>t</title><mi><a href=\"a.zip\"></mi></math><a href=\"b.zip\">", {"a.zip", "b.zip"}},
      {"CDATA in SVG", "<svg><![CDATA[ > <a href=\"a.zip\"> ]]></svg><a href=\"b.zip\">", {"b.zip"}},
      {"CDATA outside is a bogus comment", "<![CDATA[ <a href=\"a.zip\"> ]]><a href=\"b.zip\">", {"b.zip"}},
      {"HTML again at an integration point",
       "<svg><foreignObject><style><a href=\"a.zip\"></style><a href=\"b.zip\"></foreignObject>"
       "<title><textarea><a href=\"c.zip\"></textarea></title></svg>",
       {"b.zip"}},
      {"an HTML element ends the SVG", "<svg><g><p><title><a href=\"a.zip\"></title><a href=\"b.zip\">", {"b.zip"}},
      {"end tags close the foreign content",
       "<div><svg><g></div><title><a href=\"a.zip\"></title><math></math><a href=\"b.zip\">",
       {"b.zip"}},
      {"a self-closing svg holds nothing", "<svg/><title><a href=\"a.zip\"></title><a href=\"b.zip\">", {"b.zip"}},
      {"an SVG link", "<svg><a href=\"a.zip\"><text>a</text></a></svg>", {"a.zip"}},
      // Script data: escaped after "<!--", double-escaped after a "<script" in that.
      {"script escapes",
       "<script><!-- <script> </script> <a href=\"a.zip\"> --></script><a href=\"b.zip\">"
       "<script><!-- </script><a href=\"c.zip\">"
       "<script><!--><a href=\"d.zip\"></script><script><!-- <scripts> </script><a href=\"e.zip\">",
       {"b.zip", "c.zip", "e.zip"}},
      {"a script end tag with attributes", "<script></script x=\">\"><a href=\"a.zip\">", {"a.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& link : html_links("http://srv/", c.page)) names.push_back(link.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(HttpLinks, MalformedAnchorsNeverFail) {
  struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> names;
  } cases[] = {
      {"empty page", "", {}},
      {"no closing quote: the tag never ends", "<a href=\"a.txt>a.txt</a>", {}},
      {"no closing tag", "<a href=\"a.txt\">a.txt", {"a.txt"}},
      {"empty target is the folder itself", "<a href=\"\">a.txt</a>", {}},
      // The opening quote cannot also close: the target runs to the next quote, and holds a
      // "/" that takes it out of the folder.
      {"quote directly followed by >", "<a href=\">a.txt</a><a href=\"b.txt\">b.txt</a>", {}},
      {"truncated after the opening", "<a href=\"", {}},
      {"truncated in the tag", "<a href=\"a.txt\"", {}},
      {"truncated after the tag", "<a href=\"a.txt\">", {"a.txt"}},
      // The parser reads a NUL as U+FFFD: the name is never cut short at it.
      {"NUL in the target",
       "<a href=\"a.dat\0.zip\">x</a><a href=\"b.zip\">b.zip</a>"s,
       {"a.dat\xEF\xBF\xBD.zip", "b.zip"}},
      {"references without their end",
       "<a href=\"&#x26\">x</a><a href=\"b&amp.zip\">x</a><a href=\"c&ampd.zip\">x</a>",
       {"&", "b&.zip", "c&ampd.zip"}},
      {"bytes that are not UTF-8", "<a href=\"\xFF\xFE.zip\">x</a>", {"\xFF\xFE.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& link : html_links("http://srv/", c.page)) names.push_back(link.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(HttpLinks, DeeplyNestedPagesAreRead) {
  // A page from outside may nest elements without end; reading it must not run out of stack.
  std::string page;
  for (int i = 0; i < 200'000; ++i) page += "<div>";
  page += "<a href=\"a.zip\">a</a>";
  // Foreign content as deep, then end tags that match nothing: each looks through a bounded
  // depth only.
  page += "<svg>";
  for (int i = 0; i < 200'000; ++i) page += "<g>";
  for (int i = 0; i < 200'000; ++i) page += "</x>";
  page += "<a href=\"b.zip\">b</a>";
  const auto links = html_links("http://srv/", page);
  EXPECT_EQ(links, (std::vector<LinkEntry>{{"http://srv/a.zip", "a.zip"}, {"http://srv/b.zip", "b.zip"}}));
}

TEST(HttpPageEncoding, ChosenAsABrowserChoosesIt) {
  const std::string pad(1100, ' ');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> type;
    const char* encoding;
  } cases[] = {
      {"nothing said", "<a>", std::nullopt, "utf-8"},
      {"the header's charset", "<a>", "text/html; charset=ISO-8859-1", "windows-1252"},
      {"quoted, any case", "<a>", "Text/HTML;Charset=\"Latin1\"", "windows-1252"},
      {"ascii is windows-1252", "<a>", "text/html; charset=us-ascii", "windows-1252"},
      {"a meta charset", "<head><meta charset=\"iso-8859-2\">", "text/html", "iso-8859-2"},
      {"a meta http-equiv",
       "<!-- <meta charset=koi8-r> --><META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=koi8-r'>", std::nullopt,
       "koi8-r"},
      {"content without http-equiv", "<meta content='text/html; charset=koi8-r'>", std::nullopt, "utf-8"},
      {"the header before the meta", "<meta charset=koi8-r>", "text/html; charset=windows-1251", "windows-1251"},
      {"an unknown label is passed over", "<meta charset=koi8-r>", "text/html; charset=klingon", "koi8-r"},
      {"a meta past 1,024 bytes is not read", pad + "<meta charset=koi8-r>", std::nullopt, "utf-8"},
      {"UTF-16 in a meta means UTF-8", "<meta charset=utf-16le>", std::nullopt, "utf-8"},
      {"the byte-order mark first", "\xFF\xFE<\0a\0>\0", "text/html; charset=koi8-r", "utf-16le"},
      {"UTF-16BE", "\xFE\xFF\0<", std::nullopt, "utf-16be"},
      {"UTF-8's mark", "\xEF\xBB\xBF<meta charset=koi8-r>", std::nullopt, "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(page_encoding(c.bytes, c.type), c.encoding);
  }
}

TEST(HttpPageEncoding, LatinPagesNameTheirFilesOnce) {
  // "caf\xE9.zip" raw and as "&eacute;" is one file, "caf\xE8.zip" another; both asked for in UTF-8.
  const std::string page =
      "<a href=\"caf\xE9.zip\">x</a><a href=\"caf&eacute;.zip\">x</a><a href=\"caf\xE8.zip\">x</a>";
  const std::vector<LinkEntry> expected{{"http://srv/caf%C3%A9.zip", "caf\xC3\xA9.zip"},
                                        {"http://srv/caf%C3%A8.zip", "caf\xC3\xA8.zip"}};
  EXPECT_EQ(html_links("http://srv/", decoded_page(page, "text/html; charset=windows-1252")), expected);
  EXPECT_EQ(html_links("http://srv/", decoded_page("<meta charset=latin1>" + page, std::nullopt)), expected);
  // UTF-16 with its mark, and the bytes windows-1252 fills in above 127.
  const std::string utf16 = "\xFF\xFE<\0a\0 \0h\0r\0e\0f\0=\0\xE9\0.\0z\0i\0p\0>\0"s;
  EXPECT_EQ(html_links("http://srv/", decoded_page(utf16, std::nullopt)),
            (std::vector<LinkEntry>{{"http://srv/%C3%A9.zip", "\xC3\xA9.zip"}}));
  EXPECT_EQ(decoded_page("\x80\x81\x9F", "text/html; charset=latin1"), "\xE2\x82\xAC\xC2\x81\xC5\xB8");
  // Without a declaration the page is UTF-8 as before, a raw byte that is no UTF-8 U+FFFD.
  EXPECT_EQ(decoded_page("caf\xE9", std::nullopt), "caf\xEF\xBF\xBD");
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
      // A "/" in the password ends the server part early: no client reads the URL, and the
      // password is cut out of the error that says so.
      {"http://u:p/w@srv/x", "http://srv/x"},
      {"https://u:p/w@srv?q=@z", "https://srv?q=@z"},
      {"ftp://acc:p/w@host/a.txt", "ftp://host/a.txt"},
      {"http://srv:8080/a@b", "http://srv:8080/a@b"},
      {"http://srv:x/a", "http://srv:x/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_without_credentials(c.url), c.shown);
  }
}

TEST(HttpClientText, BasicAuthOnlyWithAUser) {
  WorkItem item;
  EXPECT_TRUE(add_basic_auth(HttpRequest{"http://srv/"}, item, "http://srv/").headers.empty());
  item.user = "Aladdin";
  item.password = "open sesame";
  auto request = add_basic_auth(HttpRequest{"http://srv/"}, item, "http://srv/*.zip");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Authorization");
  EXPECT_EQ(request.headers[0].second, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  item.password.clear();
  item.user = "ab";
  EXPECT_EQ(add_basic_auth(HttpRequest{"http://srv/"}, item, "http://srv/").headers[0].second, "Basic YWI6");
}

TEST(HttpClientText, BasicAuthOnlyToTheSourcesOrigin) {
  WorkItem item;
  item.user = "u";
  item.password = "secret";
  struct Case {
    const char* url;
    const char* source;
    bool sent;
  } cases[] = {
      {"http://srv/dir/a.zip", "http://srv/dir/*.zip", true},
      {"HTTP://SRV:80/other/a.zip", "http://srv/dir/*.zip", true},
      {"http://srv/dir/a.zip", "http://me:pw@srv/dir/a?.zip", true},
      {"https://srv:443/a.zip", "https://srv/#.zip", true},
      {"http://mirror/dir/a.zip", "http://srv/dir/*.zip", false},
      {"http://srv:8080/dir/a.zip", "http://srv/dir/*.zip", false},
      {"https://srv/dir/a.zip", "http://srv/dir/*.zip", false},
      {"http://srv.example/dir/a.zip", "http://srv/dir/*.zip", false},
      {"http://srv/dir/a.zip", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " from " + c.source);
    EXPECT_EQ(add_basic_auth(HttpRequest{c.url}, item, c.source).headers.size(), c.sent ? 1u : 0u);
  }
}

// What the client does next, as one line: "done", "follow {url}" or "fail {text}".
std::string step_line(const HttpNextStep& step) {
  if (std::holds_alternative<HttpDone>(step)) return "done";
  if (const auto* follow = std::get_if<HttpFollow>(&step)) return "follow " + follow->url;
  const auto& failure = std::get<failure::Http>(step);
  return (!failure.in_body ? "fail " : "fail, not of kind request: ") + failure_reason(failure);
}

TEST(HttpClientRedirects, WhatFollowsAnAnswer) {
  struct Case {
    HttpAnswer answer;  // first URL, answering URL, redirects so far, status, Location
    const char* next;
  } cases[] = {
      {{"http://srv/a", "http://srv/a", 0, 200, ""}, "done"},
      // A Location outside the five redirect statuses is not followed.
      {{"http://srv/a", "http://srv/a", 0, 201, "http://srv/new"}, "done"},
      {{"http://srv/a", "http://srv/a", 0, 300, "http://srv/b"}, "done"},
      {{"http://srv/a", "http://srv/a", 0, 304, "http://srv/b"}, "done"},
      {{"http://srv/a", "http://srv/a", 0, 399, ""}, "done"},
      {{"http://srv/a", "http://srv/a", 0, 301, "http://srv/b"}, "follow http://srv/b"},
      {{"http://srv/a", "http://srv/a", 0, 302, "http://other:81/b"}, "follow http://other:81/b"},
      {{"http://srv/a", "http://srv/a", 0, 303, "https://srv/b"}, "follow https://srv/b"},
      {{"http://srv/a", "http://srv/a", 0, 307, "HTTPS://srv/b"}, "follow HTTPS://srv/b"},
      {{"https://srv/a", "https://srv/a", 0, 308, "https://srv/b"}, "follow https://srv/b"},
      // Credentials never travel to the target, nor show in a text.
      {{"http://u:p@srv/a", "http://u:p@srv/a", 0, 302, "http://u:p@srv/b"}, "follow http://srv/b"},
      {{"http://u:p@srv/a", "http://srv/x", 1, 404, ""},
       "fail http://srv/x: status code 404 (redirected from http://srv/a)"},
      {{"http://u:p@srv/a", "http://u:p@srv/a", 0, 500, ""}, "fail http://srv/a: status code 500"},
      {{"http://srv/a", "http://srv/a", 0, 400, "http://srv/b"}, "fail http://srv/a: status code 400"},
      // The count: a fifth redirect is followed, a sixth is not.
      {{"http://srv/a", "http://srv/4", 4, 302, "http://srv/5"}, "follow http://srv/5"},
      {{"http://srv/a", "http://srv/5", 5, 302, "http://srv/6"},
       "fail http://srv/5: too many redirects, at most 5 are followed (redirected from http://srv/a)"},
      // A missing Location is told as such, even where the count is spent.
      {{"http://srv/a", "http://srv/a", 0, 302, ""}, "fail http://srv/a: status code 302 without a Location to follow"},
      {{"http://srv/a", "http://srv/5", 5, 307, ""},
       "fail http://srv/5: status code 307 without a Location to follow (redirected from http://srv/a)"},
      // Only HTTP and HTTPS, and never from HTTPS down to HTTP.
      {{"http://srv/a", "http://srv/a", 0, 302, "ftp://srv/b"},
       "fail http://srv/a: redirect to a URL that is not HTTP or HTTPS"},
      {{"http://srv/a", "http://srv/a", 0, 302, "/b"},
       "fail http://srv/a: redirect to a URL that is not HTTP or HTTPS"},
      {{"https://srv/a", "https://srv/a", 0, 301, "http://srv/a"},
       "fail https://srv/a: redirect from HTTPS to HTTP refused"},
      {{"http://srv/a", "HTTPS://u:p@srv/b", 1, 302, "Http://srv/c"},
       "fail HTTPS://srv/b: redirect from HTTPS to HTTP refused (redirected from http://srv/a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.answer.url, c.answer.status, c.answer.location));
    EXPECT_EQ(step_line(next_step(c.answer)), c.next);
  }
}

}  // namespace
}  // namespace qmr::transfer
