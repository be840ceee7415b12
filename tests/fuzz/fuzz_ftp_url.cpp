// Source texts of any bytes: a URL comes back with a host and decoded parts that are valid
// UTF-8, or the one error text quoting the whole source but for its user information; the
// display URL never carries the user information.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qmr-domain/text.hpp"
#include "qmr-transfer/ftp/download.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/shown_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmr::transfer::ftp;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto url = parse_ftp_url(source);
  if (!url) {
    if (qmr::transfer::failure_text(url.error()) !=
        "ERROR, URL non valido: " + qmr::transfer::url_without_credentials(source))
      std::abort();
    return 0;
  }
  if (!is_ftp_url(source) || url->host.empty()) std::abort();
  for (const std::string& part : {url->dir, url->name, url->user.value_or(""), url->password.value_or("")})
    if (qmr::domain::utf8_lossy(part) != part) std::abort();
  if (url->name.find('/') != std::string::npos) std::abort();
  if (url->password && !url->user) std::abort();
  const std::string shown = display_url(*url, url->name);
  const bool at_in_parts = (url->host + url->dir + url->name).find('@') != std::string::npos;
  if (shown.find('@') != std::string::npos && !at_in_parts) std::abort();
  return 0;
}
