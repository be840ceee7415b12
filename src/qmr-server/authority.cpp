/*
 * Parses host and port texts and IP literals, and decides whether a Host text names this machine.
 * parse_authority splits a text into host, bracket flag and optional port, and leaves the port's
 * digits to domain::parse_port. parse_ipv4 reads dotted decimal by hand with all_digits and
 * decimal_value, while parse_ipv6 leaves the reading to Boost.Asio. is_loopback_host chains them:
 * it splits the text, then accepts a literal bracketed "::1", "localhost" in any case, or an IPv4
 * literal whose first byte is 127. The host in a returned Authority is a view into the caller's
 * text, so that text must outlive it.
 */
#include "qmr-server/authority.hpp"

#include <string>

#include <boost/system/error_code.hpp>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/port.hpp"

namespace qmr::server {

namespace asio = boost::asio;

namespace {

// Decimal digits only, at least one; no sign, no blank.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of at most 3 digits (checked by the caller), so it cannot overflow.
std::uint32_t decimal_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
  Authority authority;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8090" the "]" is at 4, so the host is "::1" and the rest is ":8090".
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.host = text.substr(1, close - 1);
    authority.bracketed = true;
    rest = text.substr(close + 1);
    // Anything after "]" other than a colon, as in "[::1]x", refuses the whole text.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const std::size_t colon = text.find(':');
    // With no colon, substr takes everything, so the host is the whole text and the rest stays
    // empty: no port. An unbracketed "::1" gives an empty host here.
    authority.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  // An empty host, from "", ":8090", "[]" or an unbracketed "::1", refuses the text.
  if (authority.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    // substr(1) drops the colon; a port that parse_port refuses refuses the whole text.
    authority.port = domain::parse_port(rest.substr(1));
    if (!authority.port) return std::nullopt;
  }
  return authority;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    const bool last = part + 1 == bytes.size();
    // The first three parts end at the next dot and the last at the end of the text. So in
    // "1.2.3.4.5" the last piece is "4.5", which fails the digit test, and "1.2.3" fails when no
    // third dot is found.
    const std::size_t end = last ? text.size() : text.find('.');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view piece = text.substr(0, end);
    // The length is checked before the value is taken, so decimal_value never sees more than 3
    // digits. "010" is refused for its leading zero, while "0" passes.
    if (!all_digits(piece) || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    const std::uint32_t value = decimal_value(piece);
    // Three digits can reach 999, so 256 and above are refused here.
    if (value > 255) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
    text.remove_prefix(last ? end : end + 1);
  }
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback_host(std::string_view host) {
  const auto authority = parse_authority(host);
  // A text that parse_authority refuses, such as "localhost:", is not loopback.
  if (!authority) return false;
  // Only the literal text: the longer spellings of ::1 were never taken for this machine.
  if (authority->bracketed) return authority->host == "::1";
  if (domain::equal_ignoring_ascii_case(authority->host, "localhost")) return true;
  const auto address = parse_ipv4(authority->host);
  return address && is_loopback(asio::ip::address(*address));
}

}  // namespace qmr::server
