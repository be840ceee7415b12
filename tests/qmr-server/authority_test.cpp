// The one reader of host and port: its forms, the port rule, strict IPv4 and the loopback
// test of the Host check.
#include "qmr-server/authority.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace qmr::server {
namespace {

// Ports take any number of leading zeros and one plus sign, must lie in 0 to 65535, and allow no
// spaces. Brackets hold an IPv6 host, a zone included. Refused rows leave the host, bracket and
// port defaults unused.
TEST(Authority, FormsAndThePortRule) {
  struct Case {
    const char* text;
    bool read;
    const char* host = "";
    bool bracketed = false;
    std::optional<std::uint16_t> port = std::nullopt;
  };
  const Case cases[] = {
      {"example.org", true, "example.org", false, std::nullopt},
      {"LocalHost:08090", true, "LocalHost", false, 8090},
      {"h:0", true, "h", false, 0},
      {"h:1", true, "h", false, 1},
      {"h:65535", true, "h", false, 65535},
      {"h:00080", true, "h", false, 80},
      {"h:00000", true, "h", false, 0},
      {"[::1]", true, "::1", true, std::nullopt},
      {"[::1]:8090", true, "::1", true, 8090},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", true, 1},
      {"h:000080", true, "h", false, 80},  // any number of leading zeros
      {"h:+80", true, "h", false, 80},
      {"h:0000065535", true, "h", false, 65535},
      {"[::1]:+0", true, "::1", true, 0},
      {"h:65536", false},
      {"h:99999", false},
      {"h:", false},
      {"h:+", false},
      {"h:++80", false},
      {"h:0000065536", false},
      {"h:-1", false},
      {"h:80 ", false},
      {"h: 80", false},
      {"a:b:80", false},
      {":80", false},
      {"", false},
      {"[]", false},
      {"[]:80", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1]:65536", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto authority = parse_authority(c.text);
    ASSERT_EQ(authority.has_value(), c.read);
    if (!c.read) continue;
    EXPECT_EQ(authority->host, c.host);
    EXPECT_EQ(authority->bracketed, c.bracketed);
    EXPECT_EQ(authority->port, c.port);
  }
  // The NUL is part of the view, so "80\0" is not a port and the whole text is refused.
  EXPECT_FALSE(parse_authority(std::string_view("h:80\0", 5)));
}

// From the rows, parse_ipv4 takes exactly four decimal parts from 0 to 255. Leading zeros, hex,
// empty parts, extra parts and surrounding spaces are refused.
TEST(Authority, StrictDottedDecimal) {
  EXPECT_EQ(parse_ipv4("127.0.0.1"), boost::asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), boost::asio::ip::address_v4::broadcast());
  EXPECT_EQ(parse_ipv4("0.0.0.0"), boost::asio::ip::address_v4::any());
  for (const char* text : {"", "1.2.3", "1.2.3.4.", ".1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "256.1.1.1",
                           "1.2.3.a", "1..2.3", "0x7f.0.0.1", "1.2.3.1234", " 1.2.3.4", "1.2.3.4 "})
    EXPECT_FALSE(parse_ipv4(text)) << text;
  EXPECT_FALSE(parse_ipv4(std::string_view("1.2.3.4\0", 8)));
  EXPECT_TRUE(parse_ipv6("::1"));
  EXPECT_TRUE(parse_ipv6("fe80::1%1"));
  EXPECT_FALSE(parse_ipv6("::1::"));
  EXPECT_FALSE(parse_ipv6(std::string_view("::1\0x", 5)));
}

// Accepted: localhost in any case, any 127 address in full dotted form, and [::1], each with an
// optional valid port. Refused: mapped, spelled-out or zoned IPv6 forms, short IPv4, and a
// trailing dot.
TEST(Authority, LoopbackByItsLiteralName) {
  for (const char* host :
       {"localhost:80", "LOCALHOST", "127.1.2.3:8090", "127.0.0.1:0", "[::1]", "[::1]:00080", "127.0.0.1:0008090"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"127.0.0.1:99999", "127.0.0.1:+", "[::1]:", "[0:0:0:0:0:0:0:1]", "[::1%1]",
                           "[::ffff:127.0.0.1]", "[::2]", "127.1", "localhost.", "0.0.0.0", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
  // Bytes after a NUL are not dropped on the way to a reader of C strings.
  EXPECT_FALSE(is_loopback_host(std::string_view("127.0.0.1\0.evil", 15)));
  EXPECT_TRUE(is_loopback(boost::asio::ip::make_address("127.9.9.9")));
  EXPECT_TRUE(is_loopback(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(is_loopback(boost::asio::ip::make_address("::ffff:127.0.0.1")));
}

}  // namespace
}  // namespace qmr::server
