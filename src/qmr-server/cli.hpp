// The command line of qmr-server: options, the web address and the token rule, and the
// command-line text that the engine shows (with the token's value left out). main turns the
// results into its messages and exit codes.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace qmr::server {

inline constexpr const char* kUsage =
    "qmr-server [--name <istanza>] [--root <cartella>] [--web <indirizzo:porta>] [--token <token>]";

struct CliOptions {
  std::optional<std::string> web;
  std::string name;
  std::optional<std::string> root;
  std::optional<std::string> token;
  std::string command_line;  // arguments joined by blanks, without the token's value
};

// What main must do instead of starting: write `message` (already with its usage line, if
// any) to standard error and exit with `code`.
struct CliExit {
  int code = 2;
  std::string message;
};

struct WebOptions {
  std::optional<std::string> token;  // never empty
  boost::asio::ip::tcp::endpoint listen_address;
};

// `env_token` is QMR_TOKEN as read (absent when unset; main refuses a value that is not UTF-8).
std::variant<CliOptions, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                     std::optional<std::string> env_token);

// The --web text (absent for the default 127.0.0.1:8090) under the token rule; the error
// is the whole message for standard error.
std::variant<WebOptions, std::string> parse_web_address(const std::optional<std::string>& web,
                                                        const std::optional<std::string>& token);

// 127.0.0.1:8090 or [::1]:8090.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qmr::server
