/*
 * Reads qmr-server's arguments and its --web address. parse_command_line walks the arguments as
 * option and value pairs, fills CliOptions, and joins the shown arguments into the command-line
 * text. parse_web_address turns the --web text and the token into a listening endpoint. It reads
 * the text either as a bare port or, through parse_socket_address, with parse_authority,
 * parse_ipv4 and parse_ipv6. It refuses an endpoint that is not loopback when there is no token.
 * endpoint_text writes an endpoint back in host:port form, with brackets for IPv6.
 */
#include "qmr-server/cli.hpp"

#include <fmt/format.h>

#include "qmr-domain/port.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-server/authority.hpp"

namespace qmr::server {

namespace asio = boost::asio;

namespace {

// An IPv4 literal or a bracketed IPv6 one, and a port (authority.hpp), which may be 0: any
// free port.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(const std::string& text) {
  if (text.find(' ') != std::string::npos) return std::nullopt;
  const auto authority = parse_authority(text);
  if (!authority || !authority->port) return std::nullopt;
  // Only a bracketed host is read as IPv6, and only an unbracketed one as IPv4; a name such as
  // "localhost" fails parse_ipv4 and is refused.
  if (authority->bracketed) {
    const auto address = parse_ipv6(authority->host);
    if (!address) return std::nullopt;
    return asio::ip::tcp::endpoint(*address, *authority->port);
  }
  const auto address = parse_ipv4(authority->host);
  if (!address) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *authority->port);
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  // The brackets keep the port's colon apart from the colons of the address, as in [::1]:8090.
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::variant<CliOptions, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                     std::optional<std::string> env_token) {
  CliOptions options;
  // An empty QMR_TOKEN counts as unset. A --token argument writes the same member later, so it
  // wins over the environment.
  if (env_token && !env_token->empty()) options.token = std::move(env_token);
  const std::string usage = std::string(kUsage) + "\n";
  std::string shown;
  auto show = [&](const std::string& arg) {
    if (!shown.empty()) shown += ' ';
    shown += arg;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Each option name is checked here and its value below, so no text that is not UTF-8 reaches
    // the options or the shown text.
    if (!domain::is_valid_utf8(arg)) return CliExit{2, fmt::format("argomento non valido (non UTF-8)\n{}", usage)};
    if (arg == "-h" || arg == "--help") return CliExit{2, usage};
    // The three optional-string options share one path through this pointer; --name fills a plain
    // string, so it has its own flag.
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
      // Any other text, a lone value included, stops the parse.
      return CliExit{2, fmt::format("argomento sconosciuto: {}\n{}", arg, usage)};
    }
    // An option given last, with no value after it, shows only the usage.
    if (i + 1 >= args.size()) return CliExit{2, usage};
    // The value is taken as it is, even if it looks like an option: "--name --web" names the
    // instance "--web". An option given twice keeps its last value, but the shown text lists both.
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
  // For {"--token", "s", "--web", "8091"} the text is "--token --web 8091".
  options.command_line = std::move(shown);
  return options;
}

std::variant<WebOptions, std::string> parse_web_address(const std::optional<std::string>& web,
                                                        const std::optional<std::string>& token) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 8090);
  if (web) {
    // A text that is a port alone, such as "9000", changes only the port and keeps 127.0.0.1.
    if (auto port = domain::parse_port(*web)) {
      endpoint.port(*port);
    } else if (auto parsed = parse_socket_address(*web)) {
      endpoint = *parsed;
    } else {
      return fmt::format("indirizzo web {} non valido: invalid socket address syntax", *web);
    }
  }
  WebOptions options;
  // An empty token counts as none, which keeps WebOptions::token non-empty.
  if (token && !token->empty()) options.token = *token;
  if (!options.token && !is_loopback(endpoint.address())) {
    return fmt::format("il server web su {} risponde anche ad altri computer: serve un token (--token o QMR_TOKEN)",
                       endpoint_text(endpoint));
  }
  options.listen_address = endpoint;
  return options;
}

}  // namespace qmr::server
