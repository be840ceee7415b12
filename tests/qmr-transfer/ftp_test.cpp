// The FTP pieces that need no server: URL parsing and percent decoding, LIST lines in both
// layouts, the reply reader over a socket pair (multi-line replies, bad syntax, the size
// bound), the PASV and MDTM readers, and the shared download helpers on real files.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/expected.hpp"
#include "qmr-test/local_time.hpp"
#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/ftp/control.hpp"
#include "qmr-transfer/ftp/data.hpp"
#include "qmr-transfer/ftp/download.hpp"
#include "qmr-transfer/ftp/listing.hpp"
#include "qmr-transfer/ftp/login.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "temp_folder.hpp"

// Both halves of this file, the FTP pieces and the helpers both downloads share, see these.
namespace qmr::transfer {
namespace {

using namespace std::chrono;
using qmr::test::FailedWith;
using qmr::test::HasValue;
using ::testing::ElementsAre;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A failure whose text matches `text`: the job log's (failure_text), or what a detail line
// quotes of it (failure_reason), the client's own text.
template <typename M>
auto FailedWithText(M text) {
  return FailedWith(::testing::ResultOf(&failure_text, ::testing::MatcherCast<std::string>(text)));
}
template <typename M>
auto FailedWithReason(M text) {
  return FailedWith(::testing::ResultOf(&failure_reason, ::testing::MatcherCast<std::string>(text)));
}

}  // namespace
}  // namespace qmr::transfer

namespace qmr::transfer::ftp {
namespace {

// ---------------------------------------------------------------------------------------
// URLs

TEST(FtpUrl, SchemeTest) {
  EXPECT_TRUE(is_ftp_url("FTP://host/a.txt"));
  EXPECT_TRUE(is_ftp_url("ftps://host/a.txt"));
  EXPECT_FALSE(is_ftp_url("ftp:/host"));
  EXPECT_FALSE(is_ftp_url("ftp:"));
  EXPECT_FALSE(is_ftp_url("sftp://host/a"));
  EXPECT_FALSE(is_ftp_url(" ftp://host/a"));
}

struct UrlCase {
  const char* source;
  FtpUrl expected;
};

TEST(FtpUrl, ParsesTheParts) {
  using S = std::string;
  const UrlCase cases[] = {
      {"ftp://host", {"host", "", "", {}, {}, {}, false}},
      {"ftp://host:2121/pub/data/*.zip", {"host", "pub/data", "*.zip", {}, {}, 2121, false}},
      {"ftp://host//pub/a.txt", {"host", "/pub", "a.txt", {}, {}, {}, false}},
      {"FTPS://host:/a.txt", {"host", "", "a.txt", {}, {}, {}, true}},
      {"ftp://host:+0021/a", {"host", "", "a", {}, {}, 21, false}},
      {"ftp://host:0000035525/a", {"host", "", "a", {}, {}, 35525, false}},
      {"ftp://[::1]:2121/a.txt", {"::1", "", "a.txt", {}, {}, 2121, false}},
      {"ftp://[::1]x/a.txt", {"::1", "", "a.txt", {}, {}, {}, false}},
      {"ftp://::1/a.txt", {":", "", "a.txt", {}, {}, 1, false}},
      {"ftp://a@b:p@ss@host/x", {"host", "", "x", S("a@b"), S("p@ss"), {}, false}},
      {"ftp://us%3Aer:pw:more@host/x", {"host", "", "x", S("us:er"), S("pw:more"), {}, false}},
      {"ftp://@host/x", {"host", "", "x", S(""), {}, {}, false}},
      {"ftp://u:@host/x", {"host", "", "x", S("u"), S(""), {}, false}},
      {"ftp://host/a%20b.txt", {"host", "", "a b.txt", {}, {}, {}, false}},
      {"ftp://host/a%2Fb.txt", {"host", "a", "b.txt", {}, {}, {}, false}},
      {"ftp://host/100%", {"host", "", "100%", {}, {}, {}, false}},
      {"ftp://host/%zz", {"host", "", "%zz", {}, {}, {}, false}},
      {"ftp://host/q?x#y;z", {"host", "", "q?x#y;z", {}, {}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto url = parse_ftp_url(c.source);
    ASSERT_THAT(url, HasValue());
    EXPECT_EQ(*url, c.expected);
  }
}

TEST(FtpUrl, FailsWithTheWholeSource) {
  for (const char* source :
       {"ftp://host:x/a.txt", "ftp://host:65536/a", "ftp://host:-1/a", "ftp://host:+/a", "ftp://[::1/a", "ftp://[]/a",
        "ftp:///a", "ftp://:21/a", "http://host/a", "ftp:/host/a", "host/a.txt"}) {
    SCOPED_TRACE(source);
    auto url = parse_ftp_url(source);
    EXPECT_THAT(url, FailedWithText(std::string("ERROR, URL non valido: ") + source));
  }
  // All but the user and the password, which would reach the job log.
  EXPECT_THAT(parse_ftp_url("ftp://u@/a"), FailedWithText("ERROR, URL non valido: ftp:///a"));
  EXPECT_THAT(parse_ftp_url("ftp://acc:p#w@host:x/a.txt"), FailedWithText("ERROR, URL non valido: ftp://host:x/a.txt"));
}

// ---------------------------------------------------------------------------------------
// LIST lines

using qmr::test::at;

struct LineCase {
  const char* line;
  std::optional<ListEntry> entry;  // nothing: skipped
};

TEST(ListLine, ReadsFilesAndSkipsTheRest) {
  const LineCase cases[] = {
      {"01-02-24  10:30AM  123 a.txt", ListEntry{"a.txt", 123, at(2024, 1, 2, 10, 30)}},
      {"01-02-70 10:30 1 a", ListEntry{"a", 1, at(1970, 1, 2, 10, 30)}},
      {"01-02-69 10:30 1 a", ListEntry{"a", 1, at(2069, 1, 2, 10, 30)}},
      {"1-2-2024 12:00AM 5 b c.txt\r\n", ListEntry{"b c.txt", 5, at(2024, 1, 2, 0, 0)}},
      {"01-02-24 12:00PM 5 x", ListEntry{"x", 5, at(2024, 1, 2, 12, 0)}},
      {"01-02-24 13:00pm 5 x", ListEntry{"x", 5, at(2024, 1, 2, 13, 0)}},
      {"01-02-24 01:05PM +5 x", ListEntry{"x", 5, at(2024, 1, 2, 13, 5)}},
      {"01-02-24 10:30AM  <dir> sub", std::nullopt},
      // Years the program's date-time cannot hold: the file, its time unknown.
      {"01-02-0024 10:30AM 5 old.txt", ListEntry{"old.txt", 5, std::nullopt}},
      {"12-31-9999 11:59PM 5 late.txt", ListEntry{"late.txt", 5, std::nullopt}},
      {"09-22-1677 00:00 5 first.txt", ListEntry{"first.txt", 5, at(1677, 9, 22, 0, 0)}},
      {"-rw-r--r-- 1 ftp ftp 1234 Mar 27 14:15 report.txt", ListEntry{"report.txt", 1234, std::nullopt}},
      {"-rw-r--r-- 1 ftp ftp 1234 Mar 27 2024  two blanks.txt", ListEntry{" two blanks.txt", 1234, std::nullopt}},
      {"lrwxrwxrwx 1 ftp ftp 7 Jan 01 2020 link -> target", ListEntry{"link", 7, std::nullopt, true}},
      {"-rw-r--r-- 1 John Smith 99 Mar 27 14:15 x", ListEntry{"x", 99, std::nullopt}},
      {"-rw-r--r-- 1 ftp 99 Mar 27 14:15 nogroup", ListEntry{"nogroup", 99, std::nullopt}},
      {"-rw-r--r--\xC2\xA0"
       "1 ftp ftp 3 Mar 1 1:5 nbsp",
       ListEntry{"nbsp", 3, std::nullopt}},
      {"total 42", std::nullopt},
      {"TOTAL 42", std::nullopt},
      {"drwxr-xr-x 2 ftp ftp 4096 Mar 27 14:15 sub", std::nullopt},
      {"d", std::nullopt},
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_list_line(c.line);
    ASSERT_THAT(parsed, HasValue());
    EXPECT_EQ(*parsed, c.entry);
  }
}

TEST(ListLine, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"01-02-24 10:30AM 123", "Cannot read file token from line \"01-02-24 10:30AM 123\""},
      {"01-02-24 10:30AM 123 \r\n", "Cannot read file token from line \"01-02-24 10:30AM 123 \""},
      {"01-02-24 10:30AM", "Cannot read file token from line \"01-02-24 10:30AM\""},
      {"02-30-24 10:30AM 1 a", "Invalid data token 02-30-24"},
      {"13-01-24 10:30AM 1 a", "Invalid data token 13-01-24"},
      {"01-02-24 24:00 1 a", "Invalid time token 24:00"},
      {"01-02-24 10:60 1 a", "Invalid time token 10:60"},
      {"01-02-24 10:30:05AM 1 a", "Invalid time token 10:30:05AM"},
      {"01-02-24 1030 1 a", "Invalid time token 1030"},
      {"01-02-24 :30 1 a", "Invalid time token :30"},
      {"01-02-24 10:30am 1x a", "Cannot parse size token \"1x\""},
      {"-rw-r--r-- 1 ftp ftp", "Cannot parse \"Size Date File\" token from -rw-r--r-- 1 ftp ftp"},
      {"-rw-r--r-- 1 ftp ftp 12 March 27 14:15 x",
       "Cannot parse \"Size Date File\" token from -rw-r--r-- 1 ftp ftp 12 March 27 14:15 x"},
      {"-rw 1 ftp ftp 99999999999999999999 Mar 27 14:15 x",
       "Cannot parse size from -rw 1 ftp ftp 99999999999999999999 Mar 27 14:15 x"},
      {"-rw-r--r-- 1 ftp ftp 12 Mar 27 14:15", "Cannot read file name from -rw-r--r-- 1 ftp ftp 12 Mar 27 14:15"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    auto parsed = parse_list_line(line);
    EXPECT_THAT(parsed, FailedWith(text));
  }
}

TEST(ListLine, TokensAndRest) {
  auto tokens = split_tokens("  ab\xE2\x80\x83 c ");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], (Token{2, "ab"}));
  EXPECT_EQ(tokens[1], (Token{8, "c"}));
  EXPECT_EQ(rest_after_token("ab c", Token{0, "ab"}), "c");
  EXPECT_EQ(rest_after_token("ab  c", Token{0, "ab"}), " c");
  EXPECT_EQ(rest_after_token("ab ", Token{0, "ab"}), std::nullopt);
  EXPECT_EQ(rest_after_token("ab", Token{0, "ab"}), std::nullopt);
  // The one character skipped may be several bytes long.
  EXPECT_EQ(rest_after_token("ab\xE2\x80\x83z", Token{0, "ab"}), "z");
}

// ---------------------------------------------------------------------------------------
// The reply reader and the small readers of reply texts

struct Pair {
  int server = -1;
  ControlChannel client;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) throw std::runtime_error("socketpair");
    server = fds[0];
    client = ControlChannel(Stream(fds[1], milliseconds(2000)));
  }
  ~Pair() { ::close(server); }
  void say(std::string_view text) const { ASSERT_EQ(::write(server, text.data(), text.size()), ssize_t(text.size())); }
};

TEST(Reply, ReadsSingleAndMultiLineReplies) {
  Pair p;
  p.say("220 hi\r\n230-Welcome\r\n 230 not the end\r\n230-still\r\n230 done\r\n331\r\n");
  auto first = p.client.read_reply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code, 220);
  EXPECT_EQ(first->text, "220 hi");
  auto second = p.client.read_reply();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "230-Welcome\r\n 230 not the end\r\n230-still\r\n230 done");
  auto third = p.client.expect({230});
  EXPECT_THAT(third, FailedWithReason("Invalid response: [331] 331"));
}

TEST(Reply, FailuresOfTheServer) {
  {
    Pair p;
    p.say("hello\r\n");
    EXPECT_THAT(p.client.read_reply(), FailedWithReason("Response contains an invalid syntax"));
  }
  {
    Pair p;
    p.say("220 partial");
    ::shutdown(p.server, SHUT_WR);
    EXPECT_THAT(p.client.read_reply(), FailedWithReason("Connection error: connection closed by the server"));
  }
  {
    Pair p;  // nothing comes at all
    p.client.stream().set_timeout(milliseconds(100));
    EXPECT_THAT(p.client.read_reply(), FailedWithReason("Connection error: Connection timed out"));
  }
  {
    // A reply without end: the reader gives up at its bound instead of growing.
    Pair p;
    std::thread writer([fd = p.server] {
      std::string junk = "220-" + std::string(4096, 'x');
      for (int i = 0; i < 64; ++i)
        if (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    });
    auto reply = p.client.read_reply();
    ::shutdown(p.server, SHUT_RDWR);
    writer.join();
    EXPECT_THAT(reply, FailedWithReason(::testing::StartsWith("Response too long")));
  }
}

TEST(Reply, RefusesLineBreaksInCommands) {
  Pair p;
  auto sent = p.client.send("RETR a\r\nDELE b");
  EXPECT_THAT(sent, FailedWithReason("Invalid command: it holds a line break"));
}

TEST(Reply, PasvEpsvAndMdtm) {
  EXPECT_EQ(parse_pasv_port("227 Entering Passive Mode (127,0,0,1,19,137).\r\n"), 19 * 256 + 137);
  EXPECT_EQ(parse_pasv_port("227 =10,0,0,1,0,21\r\n"), 21);
  EXPECT_EQ(parse_pasv_port("227 (127,0,0,1,256,1)\r\n"), std::nullopt);
  EXPECT_EQ(parse_pasv_port("227 no address\r\n"), std::nullopt);

  const std::pair<const char*, std::optional<std::uint16_t>> epsv[] = {
      {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
      {"229 Entering Extended Passive Mode (!!!65535!)\r\n", 65535},
      {"229 (|||0|)\r\n", std::nullopt},
      {"229 (|||65536|)\r\n", std::nullopt},
      {"229 (|||6446!)\r\n", std::nullopt},
      {"229 (|2|::1|6446|)\r\n", std::nullopt},  // an address is not for EPSV's reply
      {"229 (11164461)\r\n", std::nullopt},      // a digit cannot delimit
      {"229 (|||6446|\r\n", std::nullopt},
      {"229 no port\r\n", std::nullopt},
  };
  for (const auto& [reply, port] : epsv) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(parse_epsv_port(reply), port);
  }

  EXPECT_EQ(parse_size_reply("213 11\r\n"), 11u);
  EXPECT_EQ(parse_size_reply("213 18446744073709551615\r\n"), 18446744073709551615ull);
  for (const char* bad : {"213 18446744073709551616\r\n", "213 -1\r\n", "213 1 2\r\n", "213 \r\n", "213-5\r\n213 5\r\n",
                          "550 Permission denied\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_size_reply(bad), std::nullopt);
  }

  EXPECT_EQ(parse_mdtm_time("213 20240102103005\r\n"), sys_days(2024y / 1 / 2) + 10h + 30min + 5s);
  EXPECT_EQ(parse_mdtm_time("213 20240102103005.123\r\n"), sys_days(2024y / 1 / 2) + 10h + 30min + 5s);
  EXPECT_EQ(parse_mdtm_time("213 x20240102103005\r\n"), std::nullopt);
  EXPECT_EQ(parse_mdtm_time("213 202401021030051\r\n"), std::nullopt);
  EXPECT_EQ(parse_mdtm_time("213 20240230103005\r\n"), std::nullopt);
  EXPECT_EQ(parse_mdtm_time("213 20240102103060\r\n"), std::nullopt);
  EXPECT_EQ(parse_mdtm_time("213 99991231235959\r\n"), std::nullopt);
  EXPECT_EQ(parse_mdtm_time("213 00240102103005\r\n"), std::nullopt);
}

TEST(Login, ItemThenUrlThenAnonymous) {
  WorkItem item;
  FtpUrl url{"h", "", "a", std::string("urluser"), std::string("urlpw"), {}, false};
  item.user = "itemuser";
  EXPECT_EQ(login_credentials(item, url).user, "itemuser");
  EXPECT_EQ(login_credentials(item, url).password, "");  // never the URL's
  item.user.clear();
  EXPECT_EQ(login_credentials(item, url).password, "urlpw");
  url.password.reset();
  url.user = "";
  EXPECT_EQ(login_credentials(item, url).user, "");
  EXPECT_EQ(login_credentials(item, url).password, "");
  url.user.reset();
  EXPECT_EQ(login_credentials(item, url).user, "anonymous");
  EXPECT_EQ(login_credentials(item, url).password, "anonymous@");
}

TEST(Download, DisplayUrlAndUnsafeNames) {
  auto url = parse_ftp_url("ftp://u:secret@[fe80::1]:2121/pub/x/*.zip").value();
  EXPECT_EQ(display_url(url, "a.zip"), "ftp://[fe80::1]:2121/pub/x/a.zip");
  EXPECT_EQ(display_url(parse_ftp_url("ftps://host/r.pdf").value(), "r.pdf"), "ftps://host/r.pdf");
  for (std::string_view name : {"", ".", "..", "..\\x.txt", "sub/x.txt", "c:x.txt", "forged\r\nline.zip", "a\rb",
                                "a\tb", "del\x7F", "\x1B[31m.zip"}) {
    EXPECT_TRUE(is_unsafe_name(name)) << name;
  }
  EXPECT_TRUE(is_unsafe_name(std::string_view("victim.txt\0.zip", 15)));
  for (std::string_view name : {"..x", "a b.zip", "\xC3\xA4.txt", "\xC2\x85.txt"})
    EXPECT_FALSE(is_unsafe_name(name)) << name;
}

TEST(Download, ResolvesWithoutAnyServer) {
  WorkItem item;
  item.source = "ftp://host.invalid/a.txt";
  std::vector<TransferProgress> reports;
  auto outcome = ftp_download(item, [&](TransferProgress p) { reports.push_back(p); });
  EXPECT_FALSE(outcome.ok);
  EXPECT_THAT(outcome.message, ::testing::StartsWith("ERROR, host.invalid: "));
  EXPECT_TRUE(outcome.details.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], TransferProgress(progress::Starting{domain::JobMode::download}));

  item.source = "ftp://host:x/a.txt";
  EXPECT_EQ(ftp_download(item, nullptr).message, "ERROR, URL non valido: ftp://host:x/a.txt");
}

}  // namespace
}  // namespace qmr::transfer::ftp

// ---------------------------------------------------------------------------------------
// The helpers both downloads share

namespace qmr::transfer {
namespace {

TEST(DownloadResults, AtLeastOneSuccessWins) {
  DownloadResults mixed;
  mixed.failed("[1 / 3]", "ERROR, one", "ftp://h/a", "/d/a");
  mixed.downloaded("[2 / 3]", "ftp://h/b", "/d/b");
  mixed.failed("[3 / 3]", "ERROR, three", "ftp://h/c", "/d/c");
  auto ok = std::move(mixed).finish();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "");
  EXPECT_THAT(ok.details, ::testing::ElementsAre("[1 / 3] ERROR, one. ftp://h/a --> /d/a",
                                                 "[2 / 3] File downloaded. ftp://h/b --> /d/b",
                                                 "[3 / 3] ERROR, three. ftp://h/c --> /d/c"));
  DownloadResults failed;
  failed.failed("[1 / 2]", "ERROR, one", "u", "d");
  failed.failed("[2 / 2]", "ERROR, two", "u", "d");
  auto bad = std::move(failed).finish();
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "ERROR, two");

  DownloadResults fresh;
  fresh.up_to_date();
  EXPECT_TRUE(std::move(fresh).finish().ok);
}

TEST(DownloadHelpers, DestInFolder) {
  EXPECT_EQ(dest_in_folder("/in/", "a.zip"), std::filesystem::path("/in/a.zip"));
  EXPECT_EQ(dest_in_folder("/in\\/", "a.zip"), std::filesystem::path("/in/a.zip"));
  EXPECT_EQ(dest_in_folder("//", "a.zip"), std::filesystem::path("a.zip"));
  EXPECT_EQ(dest_in_folder("", "a.zip"), std::filesystem::path("a.zip"));
}

TEST(DownloadHelpers, UpToDateNeedsSizeAndTime) {
  TempDir dir;
  auto file = dir / "f";
  write_file(file, "12345");
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(10);
  ASSERT_TRUE(set_last_write_time(file, t));
  EXPECT_TRUE(is_up_to_date(file, 5, t));
  EXPECT_TRUE(is_up_to_date(file, 5, t - std::chrono::seconds(1)));
  EXPECT_FALSE(is_up_to_date(file, 5, t + std::chrono::seconds(1)));
  EXPECT_FALSE(is_up_to_date(file, 6, t));
  EXPECT_FALSE(is_up_to_date(file, std::nullopt, std::nullopt));
  EXPECT_TRUE(is_up_to_date(file, 5, std::nullopt));
  EXPECT_FALSE(is_up_to_date(dir / "missing", 5, t));

  // A server time the program's date-time cannot hold is unknown: the size alone decides,
  // and it is never set on a file. The local file's own time may be far out, too.
  const sys_seconds far = sys_days(9999y / December / 31);
  const sys_seconds early = sys_days(1601y / January / 1);
  EXPECT_TRUE(is_up_to_date(file, 5, far));
  EXPECT_FALSE(is_up_to_date(file, std::nullopt, far));
  EXPECT_FALSE(set_last_write_time(file, far));
  EXPECT_FALSE(set_last_write_time(file, early));
  EXPECT_EQ(floor<seconds>(file_clock::to_sys(std::filesystem::last_write_time(file))), t);
  struct timespec times[2] = {{0, UTIME_OMIT}, {253402214400, 0}};  // the year 9999
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(is_up_to_date(file, 5, sys_days(2262y / April / 1)));
  EXPECT_TRUE(is_up_to_date(file, 5, early));
}

TEST(DownloadHelpers, ServerTextsOnOneLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"530-No.\r\n530 Bye\r\n", "530-No.\\r\\n530 Bye\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0\x1B\x7F", 6), "nul\\x00\\x1B\\x7F"},
      {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel\\u0085ls\\u2028ps\\u2029"},
      {"C:\\in\\\xC3\xA4 \xE2\x80\xA6 \xC2", "C:\\in\\\xC3\xA4 \xE2\x80\xA6 \xC2"},  // kept as they stand
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(one_line(text), shown);
  }
  TransferOutcome outcome = on_single_lines({"ERROR, a\r\nb", {"x\ny", "plain"}, false});
  EXPECT_EQ(outcome.message, "ERROR, a\\r\\nb");
  EXPECT_THAT(outcome.details, ElementsAre("x\\ny", "plain"));
}

// The names in a folder, hidden ones included.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DownloadHelpers, FetchLandsByRenameBesideTheDestination) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  WorkItem item;
  item.temp_folder = dir / "tmp";
  auto dest = dir / "sub" / "deeper" / "f.bin";
  std::vector<TransferProgress> reports;
  ProgressCallback progress = [&](TransferProgress p) { reports.push_back(p); };
  std::filesystem::path seen_target;
  const mode_t saved = ::umask(027);
  auto result = fetch_to_destination(item, dest, "[1 / 1]", progress, [&](FileSink& sink) {
    // Only the hidden file is there while the bytes arrive, and only we may read it.
    auto names = names_in(dir / "sub" / "deeper");
    EXPECT_EQ(names.size(), 1u);
    if (!names.empty()) seen_target = dir / "sub" / "deeper" / names[0];
    EXPECT_EQ(std::filesystem::status(seen_target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(sink.write(std::string_view("abc")).has_value());
    return sink.write(std::string_view("de"));
  });
  ::umask(saved);
  ASSERT_THAT(result, HasValue());
  EXPECT_EQ(read_file(dest), "abcde");
  EXPECT_EQ(seen_target.extension(), ".hrf");
  EXPECT_EQ(seen_target.stem().string().size(), 37u);  // "." and the UUID
  EXPECT_EQ(seen_target.stem().string()[0], '.');
  EXPECT_THAT(names_in(dir / "sub" / "deeper"), ElementsAre("f.bin"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  // A new destination: 0666 less the umask.
  EXPECT_EQ(std::filesystem::status(dest).permissions(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
  EXPECT_THAT(reports, ::testing::ElementsAre(TransferProgress(progress::Bytes{3, "[1 / 1]"}),
                                              TransferProgress(progress::Bytes{5, "[1 / 1]"})));

  // An existing destination gives the new file its permission bits (never set-user-ID).
  ::chmod(dest.c_str(), 04751);
  ASSERT_TRUE(fetch_to_destination(item, dest, "[1 / 1]", nullptr, [](FileSink& sink) {
                return sink.write(std::string_view("new"));
              }).has_value());
  EXPECT_EQ(read_file(dest), "new");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(DownloadHelpers, DestinationThatIsALinkIsWrittenThrough) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  write_file(dir / "real.txt", "old");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  WorkItem item;
  item.temp_folder = dir / "tmp";
  ASSERT_TRUE(fetch_to_destination(item, dir / "link.txt", "[1 / 1]", nullptr, [](FileSink& sink) {
                return sink.write(std::string_view("new"));
              }).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real.txt"), "new");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

TEST(DownloadHelpers, FailedFetchLeavesTheOldDestinationAloneUnlessAskedToDelete) {
  TempDir dir;
  WorkItem item;
  item.temp_folder = dir.path();
  auto dest = dir / "f.txt";
  write_file(dest, "old");
  auto failing = [](FileSink& sink) -> std::expected<void, TransferFailure> {
    (void)sink.write(std::string_view("partial"));
    return std::unexpected(failure::Exception{"cut"});
  };
  auto r = fetch_to_destination(item, dest, "[1 / 1]", nullptr, failing);
  EXPECT_THAT(r, FailedWithText("ERROR, cut"));
  EXPECT_EQ(read_file(dest), "old");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("f.txt"));  // no .hrf left

  // A folder where the destination should be: the rename is refused, as a copy would be.
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "kept");
  r = fetch_to_destination(item, dir / "folder", "[1 / 1]", nullptr,
                           [](FileSink& sink) { return sink.write(std::string_view("x")); });
  EXPECT_THAT(r, FailedWithText("ERROR, Copying file"));
  EXPECT_THAT(names_in(dir.path()), ElementsAre("f.txt", "folder"));
  EXPECT_EQ(read_file(dir / "folder" / "inside"), "kept");

  item.delete_dest_first = true;
  (void)fetch_to_destination(item, dest, "[1 / 1]", nullptr, failing);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(DownloadHelpers, FolderThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "file", "x");
  WorkItem item;
  auto r = fetch_to_destination(item, dir / "file" / "sub" / "f", "[1 / 1]", nullptr,
                                [](FileSink&) -> std::expected<void, TransferFailure> { return {}; });
  EXPECT_THAT(r, FailedWithText("ERROR, Creating folder " + (dir / "file" / "sub").string() + ": Not a directory"));
}

}  // namespace
}  // namespace qmr::transfer
