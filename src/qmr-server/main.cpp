// qmr-server: reads the options, prints where the instance's files are, starts the engine
// and waits for its host thread for the rest of the process's life.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qmr-config/paths.hpp"
#include "qmr-domain/date_names.hpp"
#include "qmr-domain/fatal.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-server/cli.hpp"
#include "qmr-server/web_server.hpp"

namespace {

inline constexpr const char* kTokenNotText = "QMR_TOKEN non è un testo valido (non UTF-8)";

// QMR_TOKEN as set; empty means no token. A value that is not UTF-8 is refused rather than
// dropped: dropping it would open the interface without the token its owner meant to set.
std::optional<std::string> env_token(bool& unreadable) {
  unreadable = false;
  const char* value = std::getenv("QMR_TOKEN");
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!qmr::domain::is_valid_utf8(text)) {
    unreadable = true;
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Every WebSocket session holds a descriptor and the server allows a thousand of them, past
// the usual soft limit of 1,024 with the log and job files beside them: take all that the
// hard limit allows. A refusal leaves the soft limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmr;
  raise_open_file_limit();
  bool token_unreadable = false;
  auto token = env_token(token_unreadable);
  if (token_unreadable) {
    std::fprintf(stderr, "%s\n", kTokenNotText);
    return 2;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = server::parse_command_line(args, std::move(token));
  if (auto* exit = std::get_if<server::CliExit>(&parsed)) {
    std::fputs(exit->message.c_str(), stderr);
    return exit->code;
  }
  auto& options = std::get<server::CliOptions>(parsed);

  auto web = server::parse_web_address(options.web, options.token);
  if (auto* error = std::get_if<std::string>(&web)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }

  std::optional<std::filesystem::path> root;
  if (options.root) root = std::filesystem::path(*options.root);
  config::Paths paths(root, options.name);
  std::cout << fmt::format("Configurazione: {}\n", paths.config_file().string());
  std::cout << fmt::format("Log: {}\n", paths.log_dir.string()) << std::flush;

  engine::EngineConfig engine_config{paths, options.command_line, domain::italian_date_names()};
  // The web server takes its bound from the same limit when it starts, just below.
  if (auto few = server::few_connections_note(server::connection_limit())) {
    std::fprintf(stderr, "%s\n", few->console.c_str());
    engine_config.start_notes.push_back(std::move(few->service_log));
  }

  try {
    engine::EngineHandle engine = engine::start_engine(std::move(engine_config));
    auto& web_options = std::get<server::WebOptions>(web);
    const bool with_token = web_options.token.has_value();
    auto web_server = server::start_web_server(engine.sender, std::move(web_options));
    if (!web_server) {
      std::fprintf(stderr, "%s\n", web_server.error().c_str());
      engine.stop();
      std::fflush(stderr);
      std::_Exit(1);  // the host thread is not waited for
    }
    std::cout << fmt::format("Interfaccia web su http://{}/{}\n", server::endpoint_text(web_server->local_addr),
                             with_token ? " (con token)" : "")
              << std::flush;
    web_server->join_handle.detach();
    engine.thread.join();
    if (engine.ended_by_fatal->load()) return 101;
  } catch (const Fatal& fatal) {
    std::fprintf(stderr, "%s\n", fatal.what());
    return 101;
  }
  return 0;
}
