#include "qmr-transfer/application.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "qmr-domain/text.hpp"
#include "qmr-posix/system_calls.hpp"
#include "qmr-posix/thread_name.hpp"
#include "qmr-transfer/transfer_failure.hpp"

extern char** environ;

namespace qmr::transfer {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::unexpected<std::error_code> spawn_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// Nobody reads the child's exit; waiting for it only frees its process table entry.
void start_reaper(pid_t pid) {
  try {
    std::thread([pid] {
      posix::set_thread_name("qmr-reaper");
      int status = 0;
      (void)posix::retry_interrupted(::waitpid, pid, &status, 0);
    }).detach();
  } catch (const std::system_error&) {
    // The program runs all the same; without a thread it stays a zombie once it has ended,
    // until this process ends. Not worth failing a start that has already happened.
  }
}

// The server's environment less what names the web page's access token: a started
// program is somebody else's code and has no business driving this server.
std::vector<char*> child_environment() {
  constexpr std::string_view kToken = "QMR_TOKEN=";
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kToken)) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// Owns the spawn attributes for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> split_args(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool started = false;
  bool quoting = false;
  domain::for_each_utf8_char(line, [&](char32_t c, std::string_view bytes) {
    if (c == U'"') {
      quoting = !quoting;
      started = true;
    } else if (domain::is_white_space(c) && !quoting) {
      if (started) {
        args.push_back(std::move(current));
        current.clear();
        started = false;
      }
    } else {
      current += bytes;  // a byte that is not valid UTF-8 is passed on as it stands
      started = true;
    }
  });
  if (started) args.push_back(std::move(current));
  return args;
}

std::expected<pid_t, std::error_code> start_process(const std::string& program, const std::vector<std::string>& args,
                                                    const std::filesystem::path& working_folder) {
  // The kernel would see each text cut at its first NUL: another program, argument or folder.
  if (holds_nul(program) || holds_nul(working_folder.native())) return spawn_error(EINVAL);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) {
    if (holds_nul(arg)) return spawn_error(EINVAL);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!working_folder.empty()) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, working_folder.c_str()); rc != 0) {
      return spawn_error(rc);
    }
  }
  // Only standard input, output and error go to the child. Everything else this process
  // holds (the web server's sockets, a running download's connection, log files) would
  // otherwise stay open for as long as the program runs, even after this server has ended.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
    return spawn_error(rc);
  }
  // A program started from here should not inherit the server's signal handling (an
  // ignored SIGPIPE, a blocked signal of a worker thread): it starts as from a fresh shell.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> env = child_environment();
  pid_t pid = 0;
  // glibc reports a failed chdir or exec in the child as the result of the call itself.
  if (const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), env.data());
      rc != 0) {
    return spawn_error(rc);
  }
  start_reaper(pid);
  return pid;
}

TransferOutcome run_application(const WorkItem& item, const ProgressCallback& progress) {
  progress(progress::Starting{item.mode});
  const auto started = start_process(item.source, split_args(item.dest),
                                     std::filesystem::path(std::string(domain::trim_white_space(item.from_folder))));
  if (!started) return failed_outcome(failure::System{started.error()});
  return TransferOutcome{{}, {}, true};
}

}  // namespace qmr::transfer
