#include "qmr-transfer/http/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "qmr-domain/port.hpp"

namespace qmr::transfer {

std::string wire_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of the URL, or nothing when it has none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, TextDeleter> text(raw);
  return std::string(text.get());
}

// An IPv6 literal in one form for each address: libcurl shortens one only when the short
// form is shorter than the written one, so "[::FFFF:102:304]" and "[::ffff:1.2.3.4]" would
// otherwise name one server twice.
std::string one_form(std::string host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  in6_addr address{};
  char text[INET6_ADDRSTRLEN] = {};
  const std::string inner = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1 || !::inet_ntop(AF_INET6, &address, text, sizeof text)) {
    return host;
  }
  return "[" + std::string(text) + "]";
}

}  // namespace

std::optional<HttpServer> http_server_of(std::string_view url) {
  if (!is_http_url(url)) return std::nullopt;
  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // The flags libcurl itself reads an easy handle's CURLOPT_URL with.
  const std::string wire = wire_url(url);
  if (curl_url_set(u.get(), CURLUPART_URL, wire.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  const auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto number = port ? domain::parse_port(*port) : std::nullopt;
  if (!scheme || !host || !number) return std::nullopt;
  return HttpServer{domain::ascii_lowered(*scheme), one_form(domain::ascii_lowered(*host)), *number,
                    part(u.get(), CURLUPART_ZONEID).value_or(""), part(u.get(), CURLUPART_USER)};
}

}  // namespace qmr::transfer
