#include "qmr-transfer/ftp/url.hpp"

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/percent.hpp"
#include "qmr-domain/port.hpp"

namespace qmr::transfer::ftp {

bool is_ftp_url(std::string_view text) {
  return domain::starts_with_ignoring_ascii_case(text, "ftp://") ||
         domain::starts_with_ignoring_ascii_case(text, "ftps://");
}

std::expected<FtpUrl, TransferFailure> parse_ftp_url(std::string_view source) {
  auto invalid = [&] { return std::unexpected(failure::InvalidUrl{std::string(source)}); };
  FtpUrl url;
  std::size_t sep = source.find("://");
  if (sep == std::string_view::npos) return invalid();
  std::string_view scheme = source.substr(0, sep);
  if (domain::equal_ignoring_ascii_case(scheme, "ftps"))
    url.secure = true;
  else if (!domain::equal_ignoring_ascii_case(scheme, "ftp"))
    return invalid();

  std::string_view rest = source.substr(sep + 3);
  std::string_view authority = rest, path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  std::string_view host_part = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host_part = authority.substr(at + 1);
    if (std::size_t colon = info.find(':'); colon != std::string_view::npos) {
      url.user = domain::percent_decode(info.substr(0, colon));
      url.password = domain::percent_decode(info.substr(colon + 1));
    } else {
      url.user = domain::percent_decode(info);
    }
  }

  std::string_view host, port_text;
  if (!host_part.empty() && host_part.front() == '[') {
    std::size_t close = host_part.find(']', 1);
    if (close == std::string_view::npos) return invalid();
    host = host_part.substr(1, close - 1);
    std::string_view after = host_part.substr(close + 1);
    if (!after.empty() && after.front() == ':') port_text = after.substr(1);
  } else if (std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    port_text = host_part.substr(colon + 1);
  } else {
    host = host_part;
  }
  if (host.empty()) return invalid();
  url.host = std::string(host);
  if (!port_text.empty()) {
    auto port = domain::parse_port(port_text);
    if (!port) return invalid();
    url.port = *port;
  }

  std::string decoded = domain::percent_decode(path);
  if (std::size_t slash = decoded.rfind('/'); slash != std::string::npos) {
    url.dir = decoded.substr(0, slash);
    url.name = decoded.substr(slash + 1);
  } else {
    url.name = std::move(decoded);
  }
  return url;
}

}  // namespace qmr::transfer::ftp
