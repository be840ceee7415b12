// The URL reader held against the URL standard's parser (Node's URL) on generated URLs: the
// user information, the host, the port and the rest must come out as the standard reads
// them, and a URL refused by one must be refused by the other.
//
// The generator keeps to what both rules mean to read alike: http, https and ftp URLs whose
// hosts are plain names, dotted IPv4 addresses or IPv6 literals in their shortest lower-case
// form, ports of digits, user information with ":", "@" and escapes, and a rest of
// characters that the standard leaves as they are. Where the reader departs on purpose
// (url.hpp, and the FTP rule's own authority) is the table test's, not this one's:
// - an FTP authority ends only at "/", where the standard also ends it at "?" and "#";
// - a port may carry a leading "+";
// - a backslash is an ordinary character, where the standard reads it as "/";
// - the host is taken as written: no escape decoded, no IDNA, no IPv4 form rewritten.
//
// A larger sweep by hand: QMR_URL_SEED=7 QMR_URL_COUNT=200000 build/tests/qmr-domain/qmr-domain-url-tests
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/percent.hpp"
#include "qmr-domain/url.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"

namespace qmr::domain {
namespace {

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

class Generator {
 public:
  explicit Generator(long seed) : random_(static_cast<std::mt19937::result_type>(seed)) {}

  std::string url() {
    static const std::vector<std::string> kSchemes = {"http", "HTTP", "https", "Https", "ftp", "FTP"};
    std::string out = pick(kSchemes) + "://";
    if (chance(3)) out += user_info() + "@";
    out += host();
    if (chance(2)) out += ":" + port();
    if (chance(4)) out += pick({"/", "/a/b.zip", "/p@q:r/", "/x;y=1/*.txt", "/%41%2f"});
    const bool ftp = out.starts_with("ftp") || out.starts_with("FTP");
    // After the first "/", or in a web URL anywhere, "?" and "#" are the rest's.
    if (chance(3) && (!ftp || out.find('/', 6) != std::string::npos)) out += pick({"?q=1", "?@h:1", "#f", "?a#@b"});
    return out;
  }

 private:
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int one_in) { return between(0, one_in - 1) == 0; }
  std::string pick(const std::vector<std::string>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random_)];
  }
  std::string user_info() {
    const std::vector<std::string> parts = {"",         "bob", "B%6Fb", "a@b",        "x%40y",
                                            "u.s-e_r~", "p:w", "%3A",   "!$&'()*+,;="};
    std::string out = pick(parts);
    if (chance(2)) out += ":" + pick(parts);
    return out;
  }
  std::string host() {
    switch (between(0, 3)) {
      case 0:
        return pick({"srv", "SRV.Example", "a-b.c", "x.y.z.example", "web.example."});
      case 1:
        return fmt::format("{}.{}.{}.{}", between(1, 255), between(0, 255), between(0, 255), between(1, 255));
      case 2:
        return pick({"[::1]", "[fe80::1]", "[2001:db8::5:6]", "[::]", "[1:2:3:4:5:6:7:8]"});
      default:
        return pick({"h", "q1.example", "example.com"});
    }
  }
  std::string port() {
    switch (between(0, 3)) {
      case 0:
        return "";
      case 1:
        return std::string(static_cast<std::size_t>(between(0, 4)), '0') + std::to_string(between(0, 65535));
      case 2:
        return pick({"21", "80", "443", "0080", "00443", "021"});
      default:
        return std::to_string(between(65536, 999999));
    }
  }

  std::mt19937 random_;
};

// Our reading in the standard's terms: the scheme's default port shown as none, an IPv6
// host in brackets, an empty rest as "/", the user and password as written.
nlohmann::json ours(const std::string& text) {
  const bool ftp = starts_with_ignoring_ascii_case(text, "ftp");
  const auto url = read_url(text, ftp ? UrlRule::ftp : UrlRule::web);
  if (!url) return nullptr;
  const std::string scheme = ascii_lowered(url->scheme);
  const std::uint16_t fallback = scheme == "ftp" ? 21 : scheme == "https" ? 443 : 80;
  const std::string port = !url->port || *url->port == fallback ? "" : std::to_string(*url->port);
  std::string user = url->user_info.value_or(""), password;
  if (const std::size_t colon = user.find(':'); colon != std::string::npos) {
    password = user.substr(colon + 1);
    user.resize(colon);
  }
  const std::string host = ascii_lowered(url->bracketed ? "[" + url->host + "]" : url->host);
  std::string rest = url->rest.starts_with('/') ? url->rest : "/" + url->rest;
  return nlohmann::json::array({user, password, host, port, rest});
}

// The standard writes an "@" of the user information as "%40"; decoded, both are one user.
nlohmann::json decoded_user(nlohmann::json reading) {
  if (reading.is_null()) return reading;
  for (int i : {0, 1}) reading[i] = percent_decode(reading[i].get<std::string>());
  return reading;
}

TEST(UrlReference, GeneratedUrlsReadAsTheUrlStandardReadsThem) {
  const long seed = env_number("QMR_URL_SEED", 48);
  const long count = env_number("QMR_URL_COUNT", 3000);
  Generator generate(seed);
  std::vector<std::string> urls;
  std::string lines;
  for (long i = 0; i < count; ++i) {
    urls.push_back(generate.url());
    lines += urls.back() + "\n";
  }
  qmr::test::TempDir folder;
  const auto input = folder.path() / "urls.txt";
  const auto output = folder.path() / "read.txt";
  qmr::test::write_file(input, lines);
  const std::string command = fmt::format("/usr/bin/node '{}' '{}' > '{}'", qmr::test::test_path(QMR_WHATWG_URLS),
                                          input.string(), output.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " failed: is nodejs installed (scripts/setup)?";

  std::istringstream read(qmr::test::read_file(output));
  int disagreements = 0;
  std::size_t i = 0;
  for (std::string line; std::getline(read, line) && disagreements < 10; ++i) {
    ASSERT_LT(i, urls.size());
    const auto standard = decoded_user(nlohmann::json::parse(line));
    const auto mine = decoded_user(ours(urls[i]));
    if (standard != mine) {
      ++disagreements;
      ADD_FAILURE() << "seed " << seed << ": " << urls[i] << "\nstandard: " << standard.dump()
                    << "\nours:     " << mine.dump();
    }
  }
  EXPECT_EQ(i, urls.size());
}

}  // namespace
}  // namespace qmr::domain
