// The qmr-server executable as the end-to-end tests run it: its instance under a folder of
// the test's, its web server on a port of 127.0.0.1, its output in a file, stopped by its
// PID when the Process goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/env_override.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::test {

// Starts `exe` with `--root root --web 127.0.0.1:port`, run through `launcher` when it is
// given (env(1) with settings, prlimit(1) with limits: a program and its arguments), its
// output appended to `output`. QMR_TOKEN, should the test's own environment hold one, is
// kept from the server, whose requests then need no token. True once the port accepts.
inline bool start_qmr_server(std::optional<Process>& server, const std::string& exe, const std::filesystem::path& root,
                             std::uint16_t port, const std::filesystem::path& output,
                             std::vector<std::string> launcher = {}) {
  const EnvOverride no_token{"QMR_TOKEN", std::nullopt};
  launcher.insert(launcher.end(), {exe, "--root", root.string(), "--web", fmt::format("127.0.0.1:{}", port)});
  server.emplace(std::move(launcher), output);
  return eventually([&] { return accepts(port); });
}

}  // namespace qmr::test
