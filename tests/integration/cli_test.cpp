// The command line as a user meets it: the built executable, its standard output, standard
// error and exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qmr-test/http_request.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/test_paths.hpp"

// The test process's own environment, copied into each child's environment by run_server.
extern char** environ;

namespace {

// The usage line the server writes on standard error; a refusal expects it alone (help, or a flag
// missing its value) or after an "argomento sconosciuto" line naming the unknown argument.
const std::string kUsage =
    "qmr-server [--name <istanza>] [--root <cartella>] [--web <indirizzo:porta>] [--token <token>]\n";

struct Result {
  // Also -1 when the process ended by a signal rather than by exiting.
  int code = -1;  // -1 when the process was still running and got killed
  std::string out;
  std::string err;
};

// Runs the server with `args` and the environment `env` (QMR_TOKEN taken out unless given).
// A process still running once `until_out` appears on standard output (or after 60 s) is
// killed by its PID; `while_running` is called with that PID just before.
Result run_server(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::string& until_out = "", const std::function<void(pid_t)>& while_running = {}) {
  // O_CLOEXEC keeps the read ends and the parent's write ends out of the child; the dup2 copies
  // onto descriptors 1 and 2 lose that flag, so those two alone reach the server.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // QMR_TOKEN and ProgramData are dropped by exact name prefix so the machine's own values cannot
  // change a test's outcome; the entries of `env` are then appended.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QMR_TOKEN=", 10) != 0 && std::strncmp(*e, "ProgramData=", 12) != 0) env_text.emplace_back(*e);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into env_text and argv_text, which are not resized afterwards, so the
  // pointers stay valid through posix_spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is the built executable, resolved by test_path; its arguments follow the path.
  std::vector<std::string> argv_text{qmr::test::test_path(QMR_SERVER_EXE)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed, or read would never see end of file once the child
  // dies and the loop below would never end.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Result result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    // `until_out` is searched before each poll, so while_running sees the process still alive and
    // only then is it killed.
    if (!killed && !until_out.empty() && result.out.find(until_out) != std::string::npos) {
      if (while_running) while_running(pid);
      kill(pid, SIGKILL);
      killed = true;
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Entries with descriptor -1 are ignored by poll, so a stream already at end of file is
    // skipped; the 100 ms timeout makes the checks above run at least that often.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, 100);
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // A read of 0 (end of file, reported as POLLHUP) or an error marks that stream closed;
      // anything else is appended to out or err.
      const ssize_t n = read(i == 0 ? out_pipe[0] : err_pipe[0], buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Reaps the child once both streams are closed.
  waitpid(pid, &status, 0);
  // Example: a refused argument with exit(2) gives 2; a server killed here gives -1 whatever it
  // exited with.
  result.code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each case must exit with 2, write nothing on standard output and exactly the expected text on
// standard error; an argument "-h" anywhere wins over the other arguments, even over an unknown
// flag or a bad address.
TEST(CommandLine, RefusalsWriteTheirMessageAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"--help"}, {}, kUsage},
      {{"-h", "--bogus"}, {}, kUsage},
      {{"--bogus"}, {}, "argomento sconosciuto: --bogus\n" + kUsage},
      {{"north"}, {}, "argomento sconosciuto: north\n" + kUsage},
      {{"--token=abc"}, {}, "argomento sconosciuto: --token=abc\n" + kUsage},
      {{"--Web", "8090"}, {}, "argomento sconosciuto: --Web\n" + kUsage},
      {{"--name"}, {}, kUsage},
      {{"--web", "bad", "-h"}, {}, kUsage},
      {{"--web", "65536"}, {}, "indirizzo web 65536 non valido: invalid socket address syntax\n"},
      {{"--web", "-1"}, {}, "indirizzo web -1 non valido: invalid socket address syntax\n"},
      {{"--web", "localhost:8090"}, {}, "indirizzo web localhost:8090 non valido: invalid socket address syntax\n"},
      {{"--web", "0.0.0.0:8090"},
       {},
       "il server web su 0.0.0.0:8090 risponde anche ad altri computer: serve un token (--token o QMR_TOKEN)\n"},
      {{"--web", "[::ffff:127.0.0.1]:8090"},
       {},
       "il server web su [::ffff:127.0.0.1]:8090 risponde anche ad altri computer: serve un token (--token o "
       "QMR_TOKEN)\n"},
      {{"--token", "", "--web", "0.0.0.0:8090"},
       {{"QMR_TOKEN", "secret"}},
       "il server web su 0.0.0.0:8090 risponde anche ad altri computer: serve un token (--token o QMR_TOKEN)\n"},
      // An empty QMR_TOKEN is no token; one that is not UTF-8 stops the start, whatever else.
      {{"--web", "0.0.0.0:8090"},
       {{"QMR_TOKEN", ""}},
       "il server web su 0.0.0.0:8090 risponde anche ad altri computer: serve un token (--token o QMR_TOKEN)\n"},
      {{"--root", "/nonexistent/qmr-cli", "--web", "0"},
       {{"QMR_TOKEN", "segreto\xff"}},
       "QMR_TOKEN non è un testo valido (non UTF-8)\n"},
      {{"--root", "/nonexistent/qmr-cli", "--token", "altro", "--web", "0"},
       {{"QMR_TOKEN", "\xc3"}},
       "QMR_TOKEN non è un testo valido (non UTF-8)\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // Arguments are traced in brackets so an empty argument still shows, as [].
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    Result r = run_server(c.args, c.env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLine, StartPrintsWhereTheFilesAreAndKeepsRunning) {
  // The folder is named by the test's PID so parallel runs do not collide, and removed first so
  // the server starts from nothing.
  const auto root = std::filesystem::temp_directory_path() / ("qmr-cli-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  Result r = run_server({"--root", root.string(), "--name", "north", "--web", "0"}, {}, "Log: ");
  // The server is killed once "Log: " appears, so -1 here means it was still running and had not
  // stopped on its own.
  EXPECT_EQ(r.code, -1) << r.err;  // still running when killed
  const std::string expected = "Configurazione: " + (root / "Quillmere/Quillmere_Configuration-north.xml").string() +
                               "\nLog: " + (root / "LogApplication/Quillmere/north").string() + "\n";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  std::filesystem::remove_all(root);
}

TEST(CommandLine, TokenFromEnvironmentAllowsEveryAddress) {
  const auto root = std::filesystem::temp_directory_path() / ("qmr-cli-env-" + std::to_string(getpid()));
  // A non-loopback address with port 0 is accepted only because QMR_TOKEN supplies a token.
  Result r = run_server({"--root", root.string(), "--web", "0.0.0.0:0"}, {{"QMR_TOKEN", "secret"}}, "Log: ");
  EXPECT_EQ(r.code, -1) << r.err;
  EXPECT_NE(r.out.find("Configurazione: "), std::string::npos);
  std::filesystem::remove_all(root);
}

// A port written with leading zeros or a "+" is the same port: the server listens on it and
// serves the page there.
TEST(CommandLine, APortWithLeadingZerosOrAPlusServes) {
  const auto root = std::filesystem::temp_directory_path() / ("qmr-cli-port-" + std::to_string(getpid()));
  for (const char* form : {"0{}", "+0000{}"}) {
    const std::uint16_t port = qmr::test::free_port();
    // With port 8090, "0{}" gives "08090" and "+0000{}" gives "+00008090".
    const std::string web = fmt::format(fmt::runtime(form), port);
    SCOPED_TRACE(web);
    int status = 0;
    // The page is requested from inside while_running, while the server is still alive; status
    // stays 0 when no answer comes.
    Result r = run_server({"--root", root.string(), "--web", web}, {}, "Interfaccia web su", [&](pid_t) {
      const auto answer = qmr::test::http_request(port, "GET", "/", "", std::chrono::seconds(10));
      status = answer ? answer->status : 0;
    });
    EXPECT_EQ(r.code, -1) << r.err;
    EXPECT_NE(r.out.find(fmt::format("Interfaccia web su http://127.0.0.1:{}/", port)), std::string::npos) << r.out;
    EXPECT_EQ(status, 200);
  }
  std::filesystem::remove_all(root);
}

// The soft limit of open files of a running process, from /proc/<pid>/limits.
std::string open_files_soft_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    // rfind with position 0 succeeds only when the line starts with the label.
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label is 14 characters, so the first field after it is the soft limit: "Max open files
    // 1024  4096  files" gives "1024".
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    return soft;
  }
  // Returned when the file cannot be read or has no such line, which never equals a number.
  return "<none>";
}

TEST(CommandLine, StartRaisesTheSoftLimitOfOpenFilesToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // Without a finite hard limit above 256, lowering the soft limit to 256 could not show a raise.
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
  // The server inherits a low soft limit from this process, which takes its own back after.
  rlimit low = own;
  low.rlim_cur = 256;
  // The child inherits this soft limit of 256, so the server starts from a low value that it must
  // raise itself.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto root = std::filesystem::temp_directory_path() / ("qmr-cli-nofile-" + std::to_string(getpid()));
  std::string seen;
  Result r = run_server({"--root", root.string(), "--web", "0"}, {}, "Interfaccia web su",
                        [&](pid_t pid) { seen = open_files_soft_limit(pid); });
  // The test process's soft limit is restored right after the run, before any check can fail.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(r.code, -1) << r.err;
  // Passes only when the server raised its soft limit to the full hard limit, compared as decimal
  // text.
  EXPECT_EQ(seen, std::to_string(own.rlim_max));
  std::filesystem::remove_all(root);
}

}  // namespace
