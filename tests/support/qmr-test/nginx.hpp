// nginx as a test's HTTP peer on 127.0.0.1: in the foreground with one worker, every file it
// writes (pid, error log, temporary bodies) under the test's folder, stopped by its PID.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::test {

// Writes `prefix`/nginx.conf with `servers` (the server blocks) and starts nginx on it; true
// once it accepts on every port. On false nginx is stopped again, most often because one
// of the ports was taken meanwhile, and `prefix`/nginx-error.log says why.
inline bool start_nginx(std::optional<Process>& nginx, const std::filesystem::path& prefix, int connections,
                        const std::string& servers, const std::vector<std::uint16_t>& ports) {
  const std::string d = prefix.string();
  write_file(prefix / "nginx.conf", fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections {1}; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp-body;
  proxy_temp_path {0}/tmp-proxy;
  fastcgi_temp_path {0}/tmp-fastcgi;
  uwsgi_temp_path {0}/tmp-uwsgi;
  scgi_temp_path {0}/tmp-scgi;
  default_type application/octet-stream;
{2}}}
)",
                                                d, connections, servers));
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

}  // namespace qmr::test
