// Host and port as a client or the command line writes them: "host", "host:port", "[v6]"
// and "[v6]:port". The --web address (cli.cpp), the Host check of the token rule (token.cpp)
// and the Origin check of the WebSocket upgrade (upgrade.cpp) all read them here, under one
// port rule, the one of qmr-domain/port.hpp: an optional "+", one or more digits (leading
// zeros allowed), a value of 0 to 65535. A blank or an empty port ("host:") is refused, and
// so is the whole text. Port 0 passes the rule: a listening address takes it as "any free
// port". The Host and Origin checks compare ports by their value, so "08090" is 8090.
//
//   parse_authority("LocalHost:08090")   // host "LocalHost", port 8090
//   parse_authority("[::1]")             // host "::1", bracketed, no port
//   parse_authority("127.0.0.1:")        // nothing: a colon promises a port
//   is_loopback_host("[::1]:8090")       // true
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace qmr::server {

struct Authority {
  std::string_view host;  // as written, without the brackets of an IPv6 literal; never empty
  bool bracketed = false;
  std::optional<std::uint16_t> port;  // none when the text has no port
};

// A host without brackets ends at the first colon; a bracketed one at its "]", after which
// only ":" and the port may follow. Nothing when a part breaks the rule. The host itself is
// not checked here: each caller asks of it what it needs.
std::optional<Authority> parse_authority(std::string_view text);

// Strict dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);

// An IPv6 literal as the system reads it, a scope ("%eth0", "%2") included; a text holding a
// NUL is refused rather than cut short on its way to the system.
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);

// 127.x.x.x or ::1 (without a scope).
bool is_loopback(const boost::asio::ip::address& address);

// The Host header names 127.x.x.x, [::1] (written so, literally) or localhost (any letter
// case), with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace qmr::server
