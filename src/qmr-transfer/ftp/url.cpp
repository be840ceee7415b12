#include "qmr-transfer/ftp/url.hpp"

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/percent.hpp"
#include "qmr-domain/url.hpp"

namespace qmr::transfer::ftp {

bool is_ftp_url(std::string_view text) {
  return domain::starts_with_ignoring_ascii_case(text, "ftp://") ||
         domain::starts_with_ignoring_ascii_case(text, "ftps://");
}

std::expected<FtpUrl, TransferFailure> parse_ftp_url(std::string_view source) {
  auto read = domain::read_url(source, domain::UrlRule::ftp);
  if (!read) return std::unexpected(failure::InvalidUrl{std::string(source)});
  FtpUrl url;
  if (domain::equal_ignoring_ascii_case(read->scheme, "ftps"))
    url.secure = true;
  else if (!domain::equal_ignoring_ascii_case(read->scheme, "ftp"))
    return std::unexpected(failure::InvalidUrl{std::string(source)});
  url.host = std::move(read->host);
  url.port = read->port;
  if (read->user_info) {
    auto credentials = domain::url_credentials(*read->user_info);
    url.user = std::move(credentials.user);
    url.password = std::move(credentials.password);
  }

  // The "/" that ends the authority belongs to neither it nor the path.
  std::string decoded = domain::percent_decode(std::string_view(read->rest).substr(read->rest.empty() ? 0 : 1));
  if (std::size_t slash = decoded.rfind('/'); slash != std::string::npos) {
    url.dir = decoded.substr(0, slash);
    url.name = decoded.substr(slash + 1);
  } else {
    url.name = std::move(decoded);
  }
  return url;
}

}  // namespace qmr::transfer::ftp
