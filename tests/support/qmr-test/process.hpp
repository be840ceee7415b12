// A child process for a test's peer (a server on loopback): started with posix_spawn, its
// output sent to a file or left on the test's own, and ended by its PID (SIGTERM, then
// SIGKILL) when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qmr::test {

class Process {
 public:
  Process(std::vector<std::string> argv, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  // Its output goes where the test's own goes.
  explicit Process(std::vector<std::string> argv) {
    if (spawn(argv, nullptr) != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  // Takes over a child that the caller started itself.
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Sends `sig` and waits for the child to end, with SIGKILL after two seconds.
  void stop(int sig = SIGTERM) {
    if (!running()) return;
    kill(pid_, sig);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int spawn(std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], actions, nullptr, args.data(), environ);
    if (rc != 0) pid_ = -1;
    return rc;
  }

  pid_t pid_ = -1;
};

}  // namespace qmr::test
