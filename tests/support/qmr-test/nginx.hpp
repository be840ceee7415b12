// nginx as a test's HTTP peer on 127.0.0.1: in the foreground with one worker, every file it
// writes (pid, error log, temporary bodies) under the test's folder, stopped by its PID. The
// configuration is nginx.conf.in beside this header, shared with the bench scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::test {

// nginx.conf.in, which the bench scripts fill in as well, with its @NAME@ placeholders
// replaced by `values` in order; a value is never searched for the placeholders after it.
inline std::string nginx_conf(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string conf = read_file(test_path(QMR_NGINX_CONF_TEMPLATE));
  for (const auto& [name, value] : values) {
    const std::string placeholder = "@" + name + "@";
    for (auto at = conf.find(placeholder); at != std::string::npos; at = conf.find(placeholder, at + value.size()))
      conf.replace(at, placeholder.size(), value);
  }
  return conf;
}

// Writes `prefix`/nginx.conf with `servers` (the server blocks) and starts nginx on it; true
// once it accepts on every port. On false nginx is stopped again, most often because one
// of the ports was taken meanwhile, and `prefix`/nginx-error.log says why.
inline bool start_nginx(std::optional<Process>& nginx, const std::filesystem::path& prefix, int connections,
                        const std::string& servers, const std::vector<std::uint16_t>& ports) {
  const std::string d = prefix.string();
  write_file(prefix / "nginx.conf",
             nginx_conf({{"PREFIX", d}, {"CONNECTIONS", std::to_string(connections)}, {"SERVERS", servers}}));
  nginx.emplace(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx-error.log"},
      prefix / "nginx.out");
  const auto all_accept = [&] {
    for (auto port : ports)
      if (!accepts(port)) return false;
    return true;
  };
  if (eventually([&] { return !nginx->running() || all_accept(); }, std::chrono::seconds(5)) && nginx->running())
    return true;
  nginx.reset();
  return false;
}

// nginx serving `folder`/www on a free port of its own, with `extra` in its server block,
// every file it writes under `folder`; the port, and `nginx` empty when it did not start
// (a port taken meanwhile is tried again, five times in all).
inline std::uint16_t serve_www(std::optional<Process>& nginx, const std::filesystem::path& folder, int connections,
                               const std::string& extra = "") {
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !nginx; ++attempt) {
    port = free_port();
    (void)start_nginx(
        nginx, folder, connections,
        "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + folder.string() + "/www; " + extra + " }\n",
        {port});
  }
  return port;
}

}  // namespace qmr::test
