// Folder pages of any bytes, read by the download's HTML tokenizer: as text the way the
// download passes them, and raw. Every entry must be one the download may fetch: a name that
// is not empty, holds no "<", "/", "\", ":" or NUL, has a "." after its first character, and
// a URL made of the page's folder and one percent-encoded path segment only, of no unreserved
// character written as an escape.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qmr-domain/text.hpp"
#include "qmr-transfer/http/links.hpp"

namespace {

void check(std::string_view page) {
  static constexpr std::string_view kBase = "http://srv/dir/";
  for (const auto& link : qmr::transfer::html_links("http://srv/dir", page)) {
    const std::string_view name = link.name;
    if (name.empty() || name.find_first_of(std::string_view("</\\:\0", 5)) != std::string_view::npos) std::abort();
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) std::abort();
    if (!std::string_view(link.url).starts_with(kBase)) std::abort();
    const std::string_view segment = std::string_view(link.url).substr(kBase.size());
    if (segment.find_first_of(" \"<>/?#\\") != std::string_view::npos) std::abort();
    // "%61" and "a" are one URL: the escapes left are of bytes a path cannot hold as they are.
    for (std::size_t at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
      if (at + 2 >= segment.size()) std::abort();
      const char c = static_cast<char>(std::stoi(std::string(segment.substr(at + 1, 2)), nullptr, 16));
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = qmr::domain::utf8_lossy(bytes);
  // Repairing valid text changes nothing.
  if (qmr::domain::utf8_lossy(text) != text) std::abort();
  check(text);
  check(bytes);
  return 0;
}
