// FTP and FTP-over-TLS downloads against real servers on loopback: vsftpd in its three
// set-ups (plain, explicit TLS, implicit TLS; passive and active; IPv6 with EPRT) and a
// scripted pyftpdlib server for what a stock server won't do (no greeting, a wrong
// password, no MDTM, DOS listings, bad certificates, a cut RETR, an endless listing).
// Certificates come from a test CA trusted through SSL_CERT_FILE. Every server is started
// here and stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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
#include "qmr-test/vsftpd.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {
namespace {

using namespace test::names;
using ::testing::MatchesRegex;

// A temporary folder that the servers, which drop their rights, can still read.
using Folder = qmr::test::ReadableTempDir;

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a file or folder immutable for a scope (no rename over it, no new file in it), when
// the file system and the user allow it.
class Immutable {
 public:
  explicit Immutable(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  explicit operator bool() const { return set_; }

 private:
  int fd_ = -1;
  bool set_ = false;
};

// The test CA and its certificates, made once for the whole executable.
const fs::path& pki() {
  static Folder folder;
  static bool made = [] {
    Process p({"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "pki", folder.path().string()});
    for (int i = 0; i < 6000 && p.running(); ++i) std::this_thread::sleep_for(20ms);
    ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    return fs::exists(folder / "wrongname.pem");
  }();
  if (!made) throw std::runtime_error("the test certificates could not be made");
  return folder.path();
}

enum class Tls { none, explicit_, implicit };

// vsftpd on loopback, anonymous logins into `root`, with TLS as asked.
class Vsftpd : public qmr::test::Vsftpd {
 public:
  // `extra`: more lines of its configuration.
  Vsftpd(const fs::path& root, Tls tls, int family = AF_INET, const std::string& extra = "")
      : qmr::test::Vsftpd(root, family, tls_lines(tls) + extra) {}

 private:
  static std::string tls_lines(Tls tls) {
    if (tls == Tls::none) return "";
    std::string lines = fmt::format(
        "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_data_ssl=YES\nforce_anon_logins_ssl=YES\n"
        "rsa_cert_file={}\nrsa_private_key_file={}\nssl_ciphers=HIGH\n",
        (pki() / "good.pem").string(), (pki() / "good.key").string());
    if (tls == Tls::implicit) lines += "implicit_ssl=YES\n";
    return lines;
  }
};

// The scripted pyftpdlib server.
class Peer {
 public:
  Peer(const std::string& behaviour, const fs::path& root, const std::string& cert = "") {
    std::vector<std::string> args{"/usr/bin/python3", test::test_path(QMR_FTP_PEER),  "serve",
                                  behaviour,          root.string(), (files_ / "port").string()};
    if (!cert.empty()) {
      args.push_back((pki() / (cert + ".pem")).string());
      args.push_back((pki() / (cert + ".key")).string());
    }
    process_ = std::make_unique<Process>(args);
    for (int i = 0; i < 3000 && !fs::exists(files_ / "port"); ++i) std::this_thread::sleep_for(20ms);
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(files_ / "port")));
  }
  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }

 private:
  Folder files_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

struct Result {
  TransferOutcome outcome;
  std::vector<TransferProgress> reports;
  std::vector<std::string> texts;  // progress_text of each report
};

struct Download {
  Download(std::string source_, fs::path dest_, bool passive_ = true, std::string user_ = "",
           std::string password_ = "", std::chrono::milliseconds timeout_ = 10s)
      : source(std::move(source_)),
        dest(std::move(dest_)),
        passive(passive_),
        user(std::move(user_)),
        password(std::move(password_)),
        timeout(timeout_) {}
  std::string source;
  fs::path dest;
  bool passive = true;
  std::string user, password;
  std::chrono::milliseconds timeout = 10s;
  std::optional<fs::path> temp;
  std::function<void(const TransferProgress&)> on_progress;
};

Result download(const Download& d) {
  WorkItem item;
  item.mode = domain::JobMode::download;
  item.source = d.source;
  item.dest = d.dest.string();
  item.passive = d.passive;
  item.user = d.user;
  item.password = d.password;
  item.timeout = d.timeout;
  item.temp_folder = d.temp;
  Result run;
  run.outcome = run_transfer(item, [&](TransferProgress p) {
    if (d.on_progress) d.on_progress(p);
    run.texts.push_back(progress_text(p));
    run.reports.push_back(std::move(p));
  });
  return run;
}

std::chrono::sys_seconds mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

class FtpIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    pki();
    write_file(root_ / "pub" / "a.zip", "first file");
    write_file(root_ / "pub" / "b.Zip", std::string(300'000, 'b'));
    write_file(root_ / "pub" / "c.txt", "not matched");
    fs::create_directories(root_ / "pub" / "sub.zip");
    fs::create_directories(dest_ / "in");
    fs::create_directories(temp_.path());
  }
  Folder root_, dest_, temp_;
};

// ---------------------------------------------------------------------------------------
// vsftpd

struct ModeCase {
  const char* name;
  Tls tls;
  bool passive;
  const char* scheme;
};

TEST_F(FtpIntegration, WildcardDownloadThenUpToDate) {
  const ModeCase cases[] = {
      {"plain passive", Tls::none, true, "ftp"},
      {"plain active", Tls::none, false, "ftp"},
      {"explicit TLS passive", Tls::explicit_, true, "ftps"},
      {"explicit TLS active", Tls::explicit_, false, "ftps"},
      {"implicit TLS passive", Tls::implicit, true, "ftps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_ / "in");
    Vsftpd server(root_.path(), c.tls);
    std::string base = fmt::format("{}://localhost:{}/pub/", c.scheme, server.port());
    Download d{base + "*.ZIP", dest_ / "in", c.passive};
    d.dest += "/";  // a folder that does not exist yet
    d.temp = temp_.path();
    Result first = download(d);
    EXPECT_TRUE(first.outcome.ok) << first.outcome.message;
    std::vector<std::string> lines = first.outcome.details;
    if (c.tls == Tls::explicit_) {
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines.front(),
                  MatchesRegex(fmt::format("FTPS implicito su localhost:{} non riuscito \\(.+\\), provo esplicito",
                                           server.port())));
      lines.erase(lines.begin());
    }
    EXPECT_THAT(
        lines,
        ElementsAre(fmt::format("[1 / 2] File downloaded. {}a.zip --> {}", base, (dest_ / "in" / "a.zip").string()),
                    fmt::format("[2 / 2] File downloaded. {}b.Zip --> {}", base, (dest_ / "in" / "b.Zip").string())));
    EXPECT_EQ(read_file(dest_ / "in" / "a.zip"), "first file");
    EXPECT_TRUE(read_file(dest_ / "in" / "b.Zip") == std::string(300'000, 'b'));
    EXPECT_EQ(mtime(dest_ / "in" / "a.zip"), std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(
                                                 fs::last_write_time(root_ / "pub" / "a.zip"))));
    EXPECT_TRUE(fs::is_empty(temp_.path()));
    EXPECT_EQ(first.texts.front(), "Connecting....");
    EXPECT_EQ(first.texts.back(), "292 KB [2 / 2]");

    Result again = download(d);
    EXPECT_TRUE(again.outcome.ok) << again.outcome.message;
    EXPECT_EQ(again.outcome.details.size(), c.tls == Tls::explicit_ ? 1u : 0u);
    EXPECT_THAT(again.texts, ElementsAre("Connecting....", "[1 / 2]", "[2 / 2]"));
  }
}

TEST_F(FtpIntegration, ActiveModeOverIpv6UsesEprt) {
  Vsftpd server(root_.path(), Tls::none, AF_INET6);
  Download d{fmt::format("ftp://[::1]:{}/pub/a.zip", server.port()), dest_ / "a.zip", false};
  Result run = download(d);
  EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
  EXPECT_THAT(run.outcome.details, ElementsAre(fmt::format("[1 / 1] File downloaded. ftp://[::1]:{}/pub/a.zip --> {}",
                                                           server.port(), (dest_ / "a.zip").string())));
  EXPECT_EQ(read_file(dest_ / "a.zip"), "first file");
}

TEST_F(FtpIntegration, FailuresAfterLoginEndWithQuit) {
  Vsftpd server(root_.path(), Tls::none);
  std::string base = fmt::format("ftp://127.0.0.1:{}/", server.port());
  Result cwd = download({base + "nodir/a.zip", dest_ / "x"});
  EXPECT_FALSE(cwd.outcome.ok);
  EXPECT_THAT(cwd.outcome.message, MatchesRegex("ERROR, nodir: Invalid response: \\[550\\] 550 [^\\\\]*[^\\\\ ]"));
  Result none = download({base + "pub/*.none", dest_ / "x"});
  EXPECT_EQ(none.outcome.message, "ERROR, No matching files found");
  Result folder_only = download({base + "pub/sub.zip", dest_ / "x"});
  EXPECT_EQ(folder_only.outcome.message, "ERROR, No matching files found");
  // A single file to a path that is no folder: saved under that name.
  Result single = download({base + "pub/a.zip", dest_ / "renamed.bin"});
  EXPECT_TRUE(single.outcome.ok) << single.outcome.message;
  EXPECT_EQ(read_file(dest_ / "renamed.bin"), "first file");
}

// A server full of clients refuses the next at its greeting: the reply's text is shown as
// the server wrote it, without the line end that closes it. A clean-clone run once saw the
// second client let in (before the server fixture made sure the port it waits on is its
// own vsftpd's), so the refusal is asked for up to three times.
TEST_F(FtpIntegration, RefusalAtTheGreetingShowsNoLineEnd) {
  Vsftpd server(root_.path(), Tls::none, AF_INET, "max_clients=1\n");
  std::optional<Result> refused;
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval limit{5, 0};
    ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char greeting[64];
    ASSERT_GT(::recv(held, greeting, sizeof greeting, 0), 0);  // the one client is in
    Result second = download({fmt::format("ftp://127.0.0.1:{}/pub/a.zip", server.port()), dest_ / "x"});
    ::close(held);
    if (!second.outcome.ok) refused = std::move(second);
  }
  ASSERT_TRUE(refused) << "the server let a second client in three times";
  EXPECT_EQ(refused->outcome.message,
            "ERROR, Invalid response: [421] 421 There are too many connected users, please try later.");
}

TEST_F(FtpIntegration, ImplicitAttemptUsesTheUrlPortAndUnresolvableHostsFailAtOnce) {
  Result run = download({"ftps://host.invalid/a.txt", dest_ / "x"});
  EXPECT_FALSE(run.outcome.ok);
  EXPECT_THAT(run.outcome.message, StartsWith("ERROR, host.invalid: "));
  EXPECT_THAT(run.outcome.details, IsEmpty());
  // Nothing listens: both attempts go to the URL's port.
  std::uint16_t port = free_port(AF_INET);
  Result refused = download({fmt::format("ftps://127.0.0.1:{}/a.txt", port), dest_ / "x"});
  EXPECT_EQ(refused.outcome.message, "ERROR, Connection error: Connection refused");
  EXPECT_THAT(refused.outcome.details,
              ElementsAre(fmt::format(
                  "FTPS implicito su 127.0.0.1:{} non riuscito (Connection error: Connection refused), provo esplicito",
                  port)));
}

// ---------------------------------------------------------------------------------------
// The scripted server

TEST_F(FtpIntegration, GreetingThatNeverComesTimesOut) {
  Peer peer("silent", root_.path());
  Result run = download({fmt::format("ftp://127.0.0.1:{}/a.txt", peer.port()), dest_ / "x", true, "", "", 300ms});
  EXPECT_EQ(run.outcome.message, "ERROR, Connection error: Connection timed out");
}

TEST_F(FtpIntegration, LoginRules) {
  Peer peer("plain", root_.path());
  std::string url = fmt::format("ftp://127.0.0.1:{}/pub/a.zip", peer.port());
  Result wrong = download({url, dest_ / "x", true, "bob", "wrong"});
  EXPECT_FALSE(wrong.outcome.ok);
  // The reply as received, without the line end that closes it.
  EXPECT_THAT(wrong.outcome.message, MatchesRegex("ERROR, Invalid response: \\[530\\] 530 [^\\\\]*[^\\\\ ]"));
  // The item's user wins over the URL's, whose password is never used then.
  Result item_user =
      download({fmt::format("ftp://bob:wrong@127.0.0.1:{}/pub/a.zip", peer.port()), dest_ / "y", true, "bob", "right"});
  EXPECT_TRUE(item_user.outcome.ok) << item_user.outcome.message;
  Result url_user = download({fmt::format("ftp://bob:right@127.0.0.1:{}/pub/a.zip", peer.port()), dest_ / "z"});
  EXPECT_TRUE(url_user.outcome.ok) << url_user.outcome.message;
  EXPECT_THAT(url_user.outcome.details.back(), Not(HasSubstr("right")));
}

TEST_F(FtpIntegration, WithoutMdtmUnixFilesAreFetchedEveryRun) {
  Peer peer("nomdtm", root_.path());
  std::string base = fmt::format("ftp://127.0.0.1:{}/pub/", peer.port());
  for (int round = 0; round < 2; ++round) {
    Result run = download({base + "a.zip", dest_ / "in", false});
    EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
    ASSERT_EQ(run.outcome.details.size(), 2u);
    EXPECT_THAT(run.outcome.details[0],
                MatchesRegex(fmt::format("Ignoring download for {}a.zip. Unable to retrieve properties. Invalid "
                                         "response: \\[500\\] 500 [^\\\\]*[^\\\\ ]",
                                         base)));
    EXPECT_THAT(run.outcome.details[1], StartsWith("[1 / 1] File downloaded."));
  }
}

TEST_F(FtpIntegration, DosListingTimeDecidesAndUnsafeNamesAreNeverFetched) {
  Peer peer("dos", root_ / "pub");
  std::string base = fmt::format("ftp://127.0.0.1:{}/", peer.port());
  Result first = download({base + "*", dest_ / "in"});
  EXPECT_TRUE(first.outcome.ok) << first.outcome.message;
  EXPECT_THAT(first.outcome.details, ElementsAre("Error while parsing line: \"this line is no listing\". Cannot parse "
                                                 "\"Size Date File\" token from this line is no listing",
                                                 StartsWith("[1 / 3] File downloaded. " + base + "a.zip"),
                                                 StartsWith("[2 / 3] File downloaded. " + base + "b.Zip"),
                                                 StartsWith("[3 / 3] File downloaded. " + base + "c.txt")));
  auto listed =
      std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(10) + std::chrono::minutes(30);
  EXPECT_EQ(mtime(dest_ / "in" / "a.zip"), listed);
  EXPECT_FALSE(fs::exists(dest_ / "x.txt"));
  EXPECT_FALSE(fs::exists(dest_ / "in" / "sub"));

  Result again = download({base + "*.zip", dest_ / "in"});
  EXPECT_TRUE(again.outcome.ok);
  EXPECT_EQ(again.outcome.details.size(), 1u);  // only the unreadable line
  EXPECT_THAT(again.texts, ElementsAre("Connecting....", "[1 / 2]", "[2 / 2]"));
}

TEST_F(FtpIntegration, BadCertificatesFailTheHandshake) {
  for (const char* cert : {"expired", "wrongname"}) {
    SCOPED_TRACE(cert);
    Peer peer("tls", root_.path(), cert);
    Result run = download({fmt::format("ftps://localhost:{}/pub/a.zip", peer.port()), dest_ / "x"});
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_THAT(run.outcome.message, StartsWith("ERROR, TLS: Secure error: certificate verify failed: "));
    ASSERT_EQ(run.outcome.details.size(), 1u);
    EXPECT_THAT(run.outcome.details[0],
                StartsWith(fmt::format("FTPS implicito su localhost:{} non riuscito (", peer.port())));
  }
  // The same server with a good certificate.
  Peer good("tls", root_.path(), "good");
  Result run = download({fmt::format("ftps://localhost:{}/pub/a.zip", good.port()), dest_ / "good"});
  EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
  EXPECT_EQ(read_file(dest_ / "good"), "first file");
}

TEST_F(FtpIntegration, ConnectionCutDuringRetr) {
  write_file(root_ / "big.bin", std::string(2'000'000, 'z'));
  write_file(dest_ / "big.bin", "old");
  Peer peer("slow", root_.path());
  Download d{fmt::format("ftp://127.0.0.1:{}/big.bin", peer.port()), dest_ / "big.bin"};
  d.temp = temp_.path();
  d.on_progress = [&](const TransferProgress& p) {
    if (std::holds_alternative<progress::Bytes>(p)) peer.process().stop(SIGKILL);
  };
  Result run = download(d);
  EXPECT_FALSE(run.outcome.ok);
  EXPECT_THAT(run.outcome.message, StartsWith("ERROR, "));
  ASSERT_EQ(run.outcome.details.size(), 1u);
  EXPECT_THAT(run.outcome.details[0], StartsWith("[1 / 1] ERROR, "));
  EXPECT_EQ(read_file(dest_ / "big.bin"), "old");  // only a whole file replaces it
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  EXPECT_THAT(names_in(dest_.path()), ElementsAre("big.bin", "in"));  // no hidden .hrf left
}

// While a new version arrives, the destination is the old file, whole; then the new one,
// whole, with the old one's mode. Nobody ever sees a partial file under its name.
TEST_F(FtpIntegration, ReplacedDestinationIsNeverSeenPartial) {
  std::string content;
  for (int i = 0; content.size() < 8'000'000; ++i) content += std::to_string(i) + '\n';
  write_file(root_ / "big.bin", content);
  const fs::path dest = dest_ / "big.bin";
  write_file(dest, "old content");
  ::chmod(dest.c_str(), 0640);
  Vsftpd server(root_.path(), Tls::none);
  Download d{fmt::format("ftp://127.0.0.1:{}/big.bin", server.port()), dest};
  d.temp = temp_.path();

  std::atomic<bool> done{false};
  std::atomic<long> partial_size{-1};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::stat(dest.c_str(), &st) == 0 && st.st_size != 11 && st.st_size != static_cast<off_t>(content.size()))
        partial_size = st.st_size;
    }
  });
  Result run = download(d);
  done = true;
  watcher.join();
  ASSERT_TRUE(run.outcome.ok) << run.outcome.message;
  EXPECT_EQ(partial_size.load(), -1) << "a partial destination was seen";
  EXPECT_TRUE(read_file(dest) == content);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_THAT(names_in(dest_.path()), ElementsAre("big.bin", "in"));
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(FtpIntegration, RefusedRenameKeepsTheOldDestinationAndRefusingFolderFallsBack) {
  Vsftpd server(root_.path(), Tls::none);
  const std::string url = fmt::format("ftp://127.0.0.1:{}/pub/a.zip", server.port());
  const fs::path dest = dest_ / "in" / "a.zip";
  write_file(dest, "old bytes");
  {
    // An immutable destination refuses to be replaced.
    Immutable locked(dest);
    if (!locked) GTEST_SKIP() << "this file system or user cannot make files immutable";
    Download d{url, dest};
    d.temp = temp_.path();
    Result run = download(d);
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_EQ(run.outcome.message, "ERROR, Copying file");
    EXPECT_THAT(run.outcome.details,
                ElementsAre(fmt::format("[1 / 1] ERROR, Copying file. {} --> {}", url, dest.string())));
  }
  EXPECT_EQ(read_file(dest), "old bytes");
  EXPECT_THAT(names_in(dest_ / "in"), ElementsAre("a.zip"));
  EXPECT_TRUE(fs::is_empty(temp_.path()));

  // A folder that takes no new file: the bytes come through the temporary folder and are
  // copied onto the destination, which may still be written.
  {
    Immutable locked(dest_ / "in");
    ASSERT_TRUE(locked);
    Download d{url, dest};
    d.temp = temp_.path();
    Result run = download(d);
    EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
  }
  EXPECT_EQ(read_file(dest), "first file");
  EXPECT_THAT(names_in(dest_ / "in"), ElementsAre("a.zip"));
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

TEST_F(FtpIntegration, HostileNamesAndTimesReachNoOtherFileAndNoLogLine) {
  Peer peer("hostile", root_ / "pub");
  write_file(dest_ / "in" / "victim.txt", "must stay");
  const std::string base = fmt::format("ftp://127.0.0.1:{}/", peer.port());
  Download d{base + "*.zip", dest_ / "in"};
  d.temp = temp_.path();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result run = [&] {
      WorkItem w;
      w.source = d.source;
      w.dest = d.dest.string();
      w.temp_folder = d.temp;
      w.delete_dest_first = true;
      Result r;
      r.outcome = run_transfer(w, [&](TransferProgress p) { r.reports.push_back(std::move(p)); });
      return r;
    }();
    EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
    // Only a.zip; the MDTM of the year 9999 is no time, so it is fetched every run.
    EXPECT_THAT(run.outcome.details,
                ElementsAre(fmt::format("Ignoring download for {}a.zip. Unable to retrieve properties. "
                                        "Invalid response: [213] 213 99991231235959",
                                        base),
                            StartsWith("[1 / 1] File downloaded. " + base + "a.zip")));
    EXPECT_EQ(read_file(dest_ / "in" / "victim.txt"), "must stay");
    EXPECT_THAT(names_in(dest_ / "in"), ElementsAre("a.zip", "victim.txt"));
    // Not stamped with a time the file system would clamp.
    EXPECT_LT(std::chrono::abs(mtime(dest_ / "in" / "a.zip") -
                               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
              std::chrono::hours(1));
  }
}

// A listing of 1,005 matching names whose files all fail: the first 1,000 failures are
// written, the other five are counted in one closing line, and every one of them counts.
// Handed a sink, the download gives it the same lines as they arise and keeps none.
TEST_F(FtpIntegration, FailedFilesPastAThousandAreCountedNotWritten) {
  for (int i = 0; i < 1005; ++i) write_file(root_ / "many" / fmt::format("f{:04}.dat", i), "x");
  write_file(dest_ / "blocked", "a file where the destination's folder would be");
  Peer peer("plain", root_.path());
  // Every file fails before it is fetched: its folder cannot be made.
  Download d{fmt::format("ftp://127.0.0.1:{}/many/*.dat", peer.port()), (dest_ / "blocked").string() + "/in/"};
  const Result collected = download(d);
  EXPECT_FALSE(collected.outcome.ok);
  EXPECT_EQ(collected.outcome.failed_files, 1005u);
  ASSERT_EQ(collected.outcome.details.size(), 1001u);
  EXPECT_THAT(collected.outcome.details[999], StartsWith("[1000 / 1005] ERROR, Creating folder "));
  EXPECT_EQ(collected.outcome.details.back(), "... 5 more files not downloaded");
  EXPECT_THAT(collected.outcome.message, StartsWith("ERROR, Creating folder "));

  WorkItem item;
  item.source = d.source;
  item.dest = d.dest.string();
  std::vector<std::string> lines;
  const TransferOutcome streamed = run_transfer(item, {}, [&](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_THAT(streamed.details, IsEmpty());
  EXPECT_EQ(streamed.failed_files, 1005u);
  EXPECT_EQ(lines, collected.outcome.details);
}

TEST_F(FtpIntegration, UnreadableLinesAreNotedOnlyUpToAHundred) {
  Peer peer("unreadable", root_ / "pub");
  Result run = download({fmt::format("ftp://127.0.0.1:{}/*.zip", peer.port()), dest_ / "in"});
  EXPECT_TRUE(run.outcome.ok) << run.outcome.message;
  const std::size_t lines = 1 + 4 * 1024 * 1024 / (3 * 4096) * 4096;
  ASSERT_EQ(run.outcome.details.size(), 102u);
  // The long line and the parser's text quoting it are cut to 1,024 bytes each.
  std::string y;
  for (int i = 0; i < 512; ++i) y += "y ";
  const std::string prefix = "Cannot parse \"Size Date File\" token from ";
  EXPECT_EQ(run.outcome.details[0],
            "Error while parsing line: \"" + y + "...\". " + prefix + y.substr(0, 1024 - prefix.size()) + "...");
  EXPECT_EQ(run.outcome.details[1], "Error while parsing line: \"x\". Cannot parse \"Size Date File\" token from x");
  EXPECT_EQ(run.outcome.details[99], run.outcome.details[1]);
  EXPECT_EQ(run.outcome.details[100], fmt::format("... {} more lines not read", lines - 100));
  EXPECT_THAT(run.outcome.details[101], StartsWith("[1 / 1] File downloaded. "));
  EXPECT_EQ(read_file(dest_ / "in" / "a.zip"), "first file");
}

TEST_F(FtpIntegration, EndlessListingIsBounded) {
  Peer peer("huge", root_.path());
  Result run = download({fmt::format("ftp://127.0.0.1:{}/*", peer.port()), dest_ / "x"});
  EXPECT_FALSE(run.outcome.ok);
  EXPECT_EQ(run.outcome.message, "ERROR, Listing too long: more than 67108864 bytes");
}

}  // namespace
}  // namespace qmr::transfer
