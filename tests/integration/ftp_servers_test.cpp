// FTP downloads against the servers users run that conflict as packages with vsftpd, so
// that scripts/setup unpacks them into build-peers/root instead of installing them:
// proftpd (with mod_tls) and pure-ftpd. They answer PASV over IPv6 with an error or with no
// address, and list symbolic links with the size of the link itself. Certificates come
// from the test CA of ftp_peer.py, trusted through SSL_CERT_FILE. Every server listens on
// loopback only and is stopped by its PID.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/readable_temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {
namespace {

using namespace test::names;

const fs::path kPeers = test::test_path(QMR_PEERS_ROOT);

// A temporary folder that the servers, which drop their rights, can still read.
using Folder = qmr::test::ReadableTempDir;

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The test CA and its certificate for localhost, 127.0.0.1 and ::1, made once.
const fs::path& pki() {
  static Folder folder;
  static bool made = [] {
    Process p({"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "pki", folder.path().string()});
    eventually([&] { return !p.running(); });
    ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    return fs::exists(folder / "good.pem");
  }();
  if (!made) throw std::runtime_error("the test certificates could not be made");
  return folder.path();
}

// Starts `start(port)` until it accepts on 127.0.0.1 (and ::1 when asked) at a free port.
template <typename Start>
std::uint16_t start_on_free_port(std::unique_ptr<Process>& process, bool ipv6, const Start& start) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port(ipv6 ? AF_INET6 : AF_INET);
    process = start(port);
    const auto listening = [&] { return ipv6 ? accepts(AF_INET6, port) : accepts(AF_INET, port); };
    if (eventually([&] { return !process->running() || listening(); }) && process->running()) return port;
    process.reset();  // most often the port was taken meanwhile
  }
  return 0;
}

struct ProftpdOptions {
  bool tls = false;
  std::string anonymous_extra;  // more lines inside <Anonymous>
};

// proftpd on 127.0.0.1 and ::1, anonymous logins into `root`; with TLS, explicit only,
// required, and with the session reuse on data connections that it demands by default.
class Proftpd {
 public:
  Proftpd(const fs::path& root, ProftpdOptions options = {}) {
    port_ = start_on_free_port(process_, ipv6_loopback(), [&](std::uint16_t port) {
      std::string conf = fmt::format(R"(ServerType standalone
ServerName "qmr test"
Port {port}
UseIPv6 on
DefaultAddress 127.0.0.1{v6}
SocketBindTight on
User nobody
Group nogroup
PidFile {d}/proftpd.pid
ScoreboardFile {d}/proftpd.scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog {d}/proftpd.log
UseReverseDNS off
UseFtpUsers off
ModulePath {peers}/usr/lib/proftpd
)",
                                     fmt::arg("port", port), fmt::arg("v6", ipv6_loopback() ? " ::1" : ""),
                                     fmt::arg("d", conf_.path().string()), fmt::arg("peers", kPeers.string()));
      if (options.tls) {
        conf += fmt::format(R"(LoadModule mod_tls.c
TLSEngine on
TLSLog {d}/tls.log
TLSProtocol TLSv1.2 TLSv1.3
TLSECCertificateFile {pki}/good.pem
TLSECCertificateKeyFile {pki}/good.key
TLSVerifyClient off
TLSRequired on
)",
                            fmt::arg("d", conf_.path().string()), fmt::arg("pki", pki().string()));
      }
      conf += fmt::format(R"(<Anonymous {root}>
  User nobody
  Group nogroup
  UserAlias anonymous nobody
  RequireValidShell off
{extra}
</Anonymous>
)",
                          fmt::arg("root", root.string()), fmt::arg("extra", options.anonymous_extra));
      write_file(conf_ / "proftpd.conf", conf);
      return std::make_unique<Process>(
          std::vector<std::string>{(kPeers / "usr/sbin/proftpd").string(), "-n", "-c", (conf_ / "proftpd.conf").string()},
          conf_ / "proftpd.out");
    });
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return read_file(conf_ / "proftpd.out"); }

 private:
  Folder conf_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// pure-ftpd on ::1 with one virtual user, "bob" / "secret", chrooted into `root`.
class PureFtpd {
 public:
  explicit PureFtpd(const fs::path& root) {
    const std::string d = conf_.path().string();
    const std::string add = fmt::format(
        "printf 'secret\\nsecret\\n' | '{}' useradd bob -u 65534 -g 65534 -d '{}' -f '{}/passwd' -F '{}/pure.pdb' -m "
        ">'{}/pure-pw.out' 2>&1",
        (kPeers / "usr/bin/pure-pw").string(), root.string(), d, d, d);
    if (std::system(add.c_str()) != 0) return;
    port_ = start_on_free_port(process_, true, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{(kPeers / "usr/sbin/pure-ftpd").string(), "-S", fmt::format("::1,{}", port), "-l",
                                   fmt::format("puredb:{}/pure.pdb", d), "-E", "-A", "-H"},
          conf_ / "pure-ftpd.out");
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  Folder conf_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

struct Result {
  TransferOutcome outcome;
  std::vector<std::string> texts;  // progress_text of each report
};

Result download(const std::string& source, const fs::path& dest, const std::string& user = "",
                const std::string& password = "") {
  WorkItem item;
  item.mode = domain::JobMode::download;
  item.source = source;
  item.dest = dest.string();
  item.passive = true;
  item.user = user;
  item.password = password;
  Result run;
  run.outcome = run_transfer(item, [&](TransferProgress p) { run.texts.push_back(progress_text(p)); });
  return run;
}

const std::chrono::sys_seconds kServedTime{std::chrono::sys_days(std::chrono::year(2020) / 5 / 6) + std::chrono::hours(7)};

class FtpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "proftpd and pure-ftpd change to the user nobody, which needs root";
    ASSERT_TRUE(fs::exists(kPeers / "usr/sbin/proftpd") && fs::exists(kPeers / "usr/sbin/pure-ftpd"))
        << kPeers << " lacks the servers: run scripts/setup";
    pki();
    write_file(root_ / "pub" / "a.zip", "first file");
    write_file(root_ / "pub" / "b.zip", std::string(300'000, 'b'));
    fs::create_directories(root_ / "mirror");
    fs::create_symlink("../pub/a.zip", root_ / "mirror" / "latest.zip");
    for (const char* name : {"a.zip", "b.zip"})
      fs::last_write_time(root_ / "pub" / name, std::chrono::file_clock::from_sys(kServedTime));
  }
  Folder root_, dest_;
};

TEST_F(FtpServers, PassiveOverIpv6AsksEpsvAndOverIpv4Pasv) {
  if (!ipv6_loopback()) GTEST_SKIP() << "::1 is not available on this machine";
  Proftpd proftpd(root_.path());
  Proftpd proftpd_tls(root_.path(), {.tls = true, .anonymous_extra = ""});
  PureFtpd pure(root_.path());
  ASSERT_NE(proftpd.port(), 0) << proftpd.log();
  ASSERT_NE(proftpd_tls.port(), 0) << proftpd_tls.log();
  ASSERT_NE(pure.port(), 0);
  struct Case {
    const char* what;
    std::string base;
    std::string user, password;
  } cases[] = {
      {"proftpd over IPv6", fmt::format("ftp://[::1]:{}/pub/", proftpd.port()), "", ""},
      {"proftpd with explicit TLS over IPv6", fmt::format("ftps://[::1]:{}/pub/", proftpd_tls.port()), "", ""},
      {"pure-ftpd over IPv6", fmt::format("ftp://[::1]:{}/pub/", pure.port()), "bob", "secret"},
      {"proftpd over IPv4", fmt::format("ftp://127.0.0.1:{}/pub/", proftpd.port()), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = dest_ / c.what;
    Result run = download(c.base + "*.zip", in.string() + "/", c.user, c.password);
    EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
    std::vector<std::string> lines = run.outcome.details;
    if (std::string_view(c.what).find("TLS") != std::string_view::npos && !lines.empty()) {
      EXPECT_THAT(lines.front(), StartsWith("FTPS implicito su ::1:"));
      lines.erase(lines.begin());
    }
    EXPECT_THAT(lines, ElementsAre(fmt::format("[1 / 2] File downloaded. {}a.zip --> {}", c.base, (in / "a.zip").string()),
                                   fmt::format("[2 / 2] File downloaded. {}b.zip --> {}", c.base, (in / "b.zip").string())));
    EXPECT_EQ(read_file(in / "a.zip"), "first file");
    EXPECT_TRUE(read_file(in / "b.zip") == std::string(300'000, 'b'));
  }
}

TEST_F(FtpServers, LinkedFileTakesItsSizeFromSize) {
  Proftpd proftpd(root_.path());
  ASSERT_NE(proftpd.port(), 0) << proftpd.log();
  const std::string url = fmt::format("ftp://127.0.0.1:{}/mirror/latest.zip", proftpd.port());
  const fs::path dest = dest_ / "latest.zip";

  Result first = download(url, dest);
  EXPECT_TRUE(first.outcome.ok) << first.outcome.message;
  EXPECT_THAT(first.outcome.details, ElementsAre(StartsWith("[1 / 1] File downloaded. " + url)));
  EXPECT_EQ(read_file(dest), "first file");
  // The link is listed with 12 bytes, its target's text: the file's own 10 say it is up to date.
  Result again = download(url, dest);
  EXPECT_TRUE(again.outcome.ok) << again.outcome.message;
  EXPECT_THAT(again.outcome.details, ::testing::IsEmpty());
  EXPECT_THAT(again.texts, ElementsAre("Connecting....", "[1 / 1]"));

  // A newer local copy of the link's listed size is not the file.
  write_file(dest, "twelve bytes");
  Result changed = download(url, dest);
  EXPECT_THAT(changed.outcome.details, ElementsAre(StartsWith("[1 / 1] File downloaded. " + url)));
  EXPECT_EQ(read_file(dest), "first file");
}

TEST_F(FtpServers, LinkedFileWithoutSizeIsJudgedByItsTime) {
  Proftpd proftpd(root_.path(), {.tls = false, .anonymous_extra = "  <Limit SIZE>\n    DenyAll\n  </Limit>"});
  ASSERT_NE(proftpd.port(), 0) << proftpd.log();
  const std::string url = fmt::format("ftp://127.0.0.1:{}/mirror/latest.zip", proftpd.port());
  const fs::path dest = dest_ / "latest.zip";
  Result first = download(url, dest);
  EXPECT_TRUE(first.outcome.ok) << first.outcome.message;
  EXPECT_EQ(read_file(dest), "first file");
  Result again = download(url, dest);
  EXPECT_TRUE(again.outcome.ok) << again.outcome.message;
  EXPECT_THAT(again.outcome.details, ::testing::IsEmpty());
  EXPECT_THAT(again.texts, ElementsAre("Connecting....", "[1 / 1]"));
}

}  // namespace
}  // namespace qmr::transfer
