#include "qmr-server/cli.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"

namespace qmr::server {

namespace asio = boost::asio;

namespace {

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal 0..65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Strict dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros.
std::optional<asio::ip::address_v4> parse_ipv4(const std::string& text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (part < 4) {
    const std::size_t end = text.find('.', pos);
    const std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!all_digits(piece) || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    const int value = std::stoi(piece);
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (part != 4 || text.find('.', pos) != std::string::npos) return std::nullopt;
  // A trailing dot leaves a fifth, empty part: refuse it.
  if (!text.empty() && text.back() == '.') return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(const std::string& text) {
  if (text.empty() || text.find(' ') != std::string::npos) return std::nullopt;
  if (text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    const std::string host = text.substr(1, close - 1);
    auto port = parse_port(text.substr(close + 2));
    if (!port || host.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(address, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto address = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *port);
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::variant<CliOptions, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                     std::optional<std::string> env_token) {
  CliOptions options;
  if (env_token && !env_token->empty()) options.token = std::move(env_token);
  const std::string usage = std::string(kUsage) + "\n";
  std::string shown;
  auto show = [&](const std::string& arg) {
    if (!shown.empty()) shown += ' ';
    shown += arg;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!domain::is_valid_utf8(arg)) return CliExit{2, fmt::format("argomento non valido (non UTF-8)\n{}", usage)};
    if (arg == "-h" || arg == "--help") return CliExit{2, usage};
    std::optional<std::string>* target = nullptr;
    bool is_name = false;
    if (arg == "--web") {
      target = &options.web;
    } else if (arg == "--root") {
      target = &options.root;
    } else if (arg == "--token") {
      target = &options.token;
    } else if (arg == "--name") {
      is_name = true;
    } else {
      return CliExit{2, fmt::format("argomento sconosciuto: {}\n{}", arg, usage)};
    }
    if (i + 1 >= args.size()) return CliExit{2, usage};
    const std::string& value = args[++i];
    if (!domain::is_valid_utf8(value)) return CliExit{2, fmt::format("argomento non valido (non UTF-8)\n{}", usage)};
    show(arg);
    if (is_name) {
      options.name = value;
      show(value);
    } else {
      *target = value;
      // The token's value never reaches the engine's texts; nothing marks its place.
      if (target != &options.token) show(value);
    }
  }
  options.command_line = std::move(shown);
  return options;
}

std::variant<WebOptions, std::string> parse_web_address(const std::optional<std::string>& web,
                                                        const std::optional<std::string>& token) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 8090);
  if (web) {
    std::string digits = *web;
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    if (auto port = parse_port(digits)) {
      endpoint.port(*port);
    } else if (auto parsed = parse_socket_address(*web)) {
      endpoint = *parsed;
    } else {
      return fmt::format("indirizzo web {} non valido: invalid socket address syntax", *web);
    }
  }
  WebOptions options;
  if (token && !token->empty()) options.token = *token;
  if (!options.token && !is_loopback(endpoint.address())) {
    return fmt::format("il server web su {} risponde anche ad altri computer: serve un token (--token o QMR_TOKEN)",
                       endpoint_text(endpoint));
  }
  options.listen_address = endpoint;
  return options;
}

}  // namespace qmr::server
