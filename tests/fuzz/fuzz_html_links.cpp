// Folder pages of any bytes, read as the download reads them: decoded in the encoding that
// the first byte's Content-Type, the page's byte-order mark or its <meta> choose, then by the
// HTML tokenizer; and as raw text, as it stands. The decoding always gives valid UTF-8, and
// every entry must be one the download may fetch: a name that is not empty, does not begin
// with ".", holds no "<", "/", "\", ":" or NUL, and a URL made of the page's folder and one
// percent-encoded path segment only, of no unreserved character written as an escape.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-domain/text.hpp"
#include "qmr-transfer/http/links.hpp"
#include "qmr-transfer/http/page_encoding.hpp"

namespace {

void check(std::string_view page) {
  static constexpr std::string_view kBase = "http://srv/dir/";
  for (const auto& link : qmr::transfer::html_links("http://srv/dir", page)) {
    const std::string_view name = link.name;
    if (name.empty() || name.front() == '.') std::abort();
    if (name.find_first_of(std::string_view("</\\:\0", 5)) != std::string_view::npos) std::abort();
    if (!std::string_view(link.url).starts_with(kBase)) std::abort();
    const std::string_view segment = std::string_view(link.url).substr(kBase.size());
    if (segment.find_first_of(" \"<>/?#\\\t\n\r") != std::string_view::npos) std::abort();
    // "%61" and "a" are one URL: the escapes left are of bytes a path cannot hold as they are.
    for (std::size_t at = segment.find('%'); at != std::string_view::npos; at = segment.find('%', at + 1)) {
      if (at + 2 >= segment.size()) std::abort();
      const char c = static_cast<char>(std::stoi(std::string(segment.substr(at + 1, 2)), nullptr, 16));
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') std::abort();
    }
  }
}

constexpr std::array<const char*, 9> kTypes{
    nullptr,
    "text/html",
    "text/html; charset=utf-8",
    "text/html; charset=\"latin1\"",
    "text/html; charset=utf-16le",
    "text/html; charset=shift_jis",
    "text/html; charset=iso-2022-jp",
    "text/html; charset=replacement",
    "text/html; charset=x-user-defined",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = kTypes[data[0] % kTypes.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text =
      qmr::transfer::decoded_page(bytes, type ? std::optional<std::string_view>(type) : std::nullopt);
  if (!qmr::domain::is_valid_utf8(text)) std::abort();
  check(text);
  check(bytes);
  return 0;
}
