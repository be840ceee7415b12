// vsftpd on loopback as the tests run it: anonymous logins into a folder of the test's,
// passive and active data connections, its other settings left at their defaults (its listen
// backlog among them), in the foreground and ended by its PID when the object goes. `extra`
// adds lines to its configuration (TLS, say).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/readable_temp_dir.hpp"

namespace qmr::test {

class Vsftpd {
 public:
  Vsftpd(const std::filesystem::path& root, int family = AF_INET, const std::string& extra = "") : family_(family) {
    using namespace std::chrono_literals;
    // A port found free may be taken by another test's server before vsftpd binds it; then
    // vsftpd exits and the port answers for that other server, so a start counts only when
    // our vsftpd is still there once the port answers.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port(family);
      start(root, extra);
      for (int i = 0; i < 3000 && process_->running() && !accepts(family_, port_); ++i)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(50ms);
      if (process_->running()) return;
    }
  }
  std::uint16_t port() const { return port_; }
  bool running() const { return process_ && process_->running(); }

 private:
  void start(const std::filesystem::path& root, const std::string& extra) {
    std::string conf = fmt::format(
        "listen=YES\nbackground=NO\nlisten_port={}\n"
        "anonymous_enable=YES\nanon_root={}\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
        "connect_from_port_20=NO\nseccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
        "xferlog_enable=NO\npasv_enable=YES\nport_enable=YES\n",
        port_, root.string());
    conf += family_ == AF_INET ? "listen_ipv6=NO\nlisten_address=127.0.0.1\n"
                               : "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
    if (family_ != AF_INET) conf.replace(conf.find("listen=YES\n"), 11, "");
    conf += extra;
    write_file(conf_.path() / "vsftpd.conf", conf);
    process_ =
        std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/vsftpd", (conf_ / "vsftpd.conf").string()});
  }

  int family_;
  std::uint16_t port_ = 0;
  ReadableTempDir conf_;
  std::unique_ptr<Process> process_;
};

}  // namespace qmr::test
