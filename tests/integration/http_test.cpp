// The HTTP download against real servers on loopback: nginx serving a folder with autoindex
// over HTTP and HTTPS (a test CA made with openssl, trusted through SSL_CERT_FILE), and a
// scripted Python server (http_peer.py) for HEAD refused, missing headers, redirects, cut
// bodies, a huge folder page and a server that never answers. Every server is started here
// and stopped by its PID.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/env_override.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/names.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/http/download.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {
namespace {

using namespace std::chrono;
using namespace test::names;

// ---------------------------------------------------------------------------------------
// Peers

void set_mtime(const fs::path& path, sys_seconds t) { fs::last_write_time(path, file_clock::from_sys(t)); }

sys_seconds mtime(const fs::path& path) { return floor<seconds>(file_clock::to_sys(fs::last_write_time(path))); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const sys_seconds kServedTime = sys_days(2020y / May / 6) + 7h + 8min + 9s;
const sys_seconds kScriptedTime = sys_days(2001y / February / 3) + 4h + 5min + 6s;

struct Peers {
  qmr::test::TempDir folder;  // every file of the peers, removed with them
  fs::path root = folder.path();
  fs::path www;
  fs::path ca;
  int http_port = 0;
  int https_port = 0;
  int script_port = 0;
  int script_port2 = 0;
  std::optional<Process> nginx;
  std::optional<Process> script;
  std::string single;  // the content of www/single.bin

  Peers() {
    www = root / "www";
    fs::create_directories(www / "files" / "sub");
    for (int i = 0; i < 300'000; ++i) single += static_cast<char>('a' + (i * 7) % 26);
    write_file(www / "single.bin", single);
    write_file(www / "files" / "a.zip", "zip a");
    write_file(www / "files" / "B.ZIP", "zip B");
    write_file(www / "files" / "c.txt", "text c");
    write_file(www / "files" / "my file.zip", "zip with a blank");
    write_file(www / "files" / "sub" / "inner.zip", "inner");
    write_file(www / "empty.txt", "");
    for (auto& e : fs::recursive_directory_iterator(www)) {
      if (e.is_regular_file()) set_mtime(e.path(), kServedTime);
    }
    make_certificates();
    start_nginx();
    start_script();
  }

  ~Peers() {
    nginx.reset();
    script.reset();
  }

  void make_certificates() {
    const std::string d = root.string();
    write_file(root / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run(
        fmt::format("cd '{0}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.pem -days 2 -subj '/CN=qmr test CA' >openssl.log 2>&1 && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
                    "-out srv.csr -subj '/CN=127.0.0.1' >>openssl.log 2>&1 && "
                    "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
                    "-days 2 -extfile ext.cnf >>openssl.log 2>&1",
                    d));
    ca = root / "ca.pem";
  }

  void start_nginx() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      http_port = free_port();
      https_port = free_port();
      const std::string servers = fmt::format(R"(  server {{
    listen 127.0.0.1:{1};
    root {0}/www;
    autoindex on;
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {0}/srv.pem;
    ssl_certificate_key {0}/srv.key;
    root {0}/www;
    autoindex on;
    location = /tohttp.bin {{ return 302 http://127.0.0.1:{1}/single.bin; }}
  }}
)",
                                              root.string(), http_port, https_port);
      if (qmr::test::start_nginx(nginx, root, 256, servers,
                                 {static_cast<std::uint16_t>(http_port), static_cast<std::uint16_t>(https_port)}))
        return;
      // a port was taken meanwhile: try others
    }
    throw std::runtime_error("nginx did not start: " + read_file(root / "nginx-error.log"));
  }

  void start_script() {
    const fs::path ports = root / "script.ports";
    script.emplace(std::vector<std::string>{"/usr/bin/python3", test::test_path(QMR_HTTP_PEER), ports.string()},
                   root / "script.out");
    if (!eventually([&] { return fs::exists(ports); })) {
      throw std::runtime_error("scripted server did not start: " + read_file(root / "script.out"));
    }
    std::istringstream in(read_file(ports));
    in >> script_port >> script_port2;
  }

  std::string http(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", http_port, path); }
  std::string https(std::string_view path) const { return fmt::format("https://127.0.0.1:{}/{}", https_port, path); }
  std::string scripted(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", script_port, path); }
};

Peers* peers = nullptr;

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { peers = new Peers(); }
  void TearDown() override {
    delete peers;
    peers = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// ---------------------------------------------------------------------------------------
// Fixture: a fresh local folder, the test CA trusted, the progress reports recorded.

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(local / "tmp"); }

  WorkItem item(std::string source, const fs::path& dest) const {
    WorkItem w;
    w.source = std::move(source);
    w.dest = dest.string();
    w.temp_folder = local / "tmp";
    return w;
  }

  TransferOutcome download(const WorkItem& w) {
    reports.clear();
    return http_download(w, [&](TransferProgress p) { reports.push_back(std::move(p)); });
  }

  bool temp_folder_empty() const { return fs::is_empty(local / "tmp"); }

  std::string script_log() {
    WorkItem w = item(peers->scripted("__log"), local / "log.txt");
    w.temp_folder.reset();
    http_download(w, {});
    return read_file(local / "log.txt");
  }

  qmr::test::TempDir local_folder;
  fs::path local = local_folder.path();
  qmr::test::EnvOverride trusted{"SSL_CERT_FILE", peers->ca.string()};
  std::vector<TransferProgress> reports;
};

std::vector<TransferProgress> up_to_date_reports(const std::string& counter) {
  return {progress::Starting{domain::JobMode::download}, progress::Text{counter}};
}

// ---------------------------------------------------------------------------------------
// nginx

TEST_F(HttpDownload, SingleFileIsFetchedStampedAndThenUpToDate) {
  const fs::path dest = local / "out" / "single.copy";
  const std::string url = peers->http("single.bin");
  // The dispatch picks this download whatever the case of the scheme.
  WorkItem w = item(url, dest);
  w.source = "HTTP" + url.substr(4);
  reports.clear();
  auto outcome = run_transfer(w, [&](TransferProgress p) { reports.push_back(std::move(p)); });

  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(outcome.details,
            std::vector<std::string>{fmt::format("[1 / 1] File downloaded. {} --> {}", w.source, dest.string())});
  EXPECT_EQ(read_file(dest), peers->single);
  EXPECT_EQ(mtime(dest), kServedTime);
  EXPECT_TRUE(temp_folder_empty());
  // Starting, then the bytes so far after each chunk, ending at the size.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), TransferProgress(progress::Starting{domain::JobMode::download}));
  std::uint64_t last = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const auto* bytes = std::get_if<progress::Bytes>(&reports[i]);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->label, "[1 / 1]");
    EXPECT_GT(bytes->total, last);
    EXPECT_LE(bytes->total - last, 102'400u);
    last = bytes->total;
  }
  EXPECT_EQ(last, peers->single.size());

  // Same size, not older: nothing is fetched.
  outcome = download(item(url, dest));
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_EQ(reports, up_to_date_reports("[1 / 1]"));

  // Another size: fetched again, whatever the time says.
  write_file(dest, "short");
  set_mtime(dest, kServedTime + days(1000));
  outcome = download(item(url, dest));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.details.size(), 1u);
  EXPECT_EQ(read_file(dest), peers->single);

  // Same size but older: fetched again.
  set_mtime(dest, kServedTime - seconds(1));
  outcome = download(item(url, dest));
  EXPECT_EQ(outcome.details.size(), 1u);
  EXPECT_EQ(mtime(dest), kServedTime);
}

TEST_F(HttpDownload, EmptyFileIsCreatedEmptyWithoutByteReports) {
  const fs::path dest = local / "empty.txt";
  auto outcome = download(item(peers->http("empty.txt"), dest));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_EQ(reports, std::vector<TransferProgress>{progress::Starting{domain::JobMode::download}});
}

TEST_F(HttpDownload, SingleModeDestWithTrailingSeparatorIsAFolder) {
  for (const char* sep : {"/", "\\"}) {
    SCOPED_TRACE(sep);
    const fs::path folder = local / (std::string("in") + (sep[0] == '/' ? "1" : "2"));
    auto outcome = download(item(peers->http("files/c.txt"), folder.string() + sep));
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(read_file(folder / "c.txt"), "text c");
    // A blank in the source is sent as "%20"; the name keeps it.
    outcome = download(item(peers->http("files/my file.zip"), folder.string() + sep));
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(read_file(folder / "my file.zip"), "zip with a blank");
  }
}

TEST_F(HttpDownload, ListingFetchesMatchingLinksOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::string folder = tls ? peers->https("files/") : peers->http("files/");
    const fs::path dest = local / (tls ? "https" : "http") / "in";  // no trailing separator, not there yet
    auto outcome = download(item(folder + "*.ZIP", dest));
    ASSERT_TRUE(outcome.ok) << outcome.message;
    // nginx lists names in byte order; the pattern ignores case; sub/ is a folder.
    EXPECT_EQ(
        outcome.details,
        (std::vector<std::string>{
            fmt::format("[1 / 3] File downloaded. {}B.ZIP --> {}", folder, (dest / "B.ZIP").string()),
            fmt::format("[2 / 3] File downloaded. {}a.zip --> {}", folder, (dest / "a.zip").string()),
            fmt::format("[3 / 3] File downloaded. {}my%20file.zip --> {}", folder, (dest / "my file.zip").string()),
        }));
    EXPECT_EQ(read_file(dest / "a.zip"), "zip a");
    EXPECT_EQ(read_file(dest / "my file.zip"), "zip with a blank");
    EXPECT_EQ(mtime(dest / "B.ZIP"), kServedTime);
    EXPECT_FALSE(fs::exists(dest / "c.txt"));
    EXPECT_TRUE(temp_folder_empty());

    // The second run finds all three up to date.
    outcome = download(item(folder + "*.zip", dest));
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.details.empty());
    EXPECT_EQ(reports,
              (std::vector<TransferProgress>{progress::Starting{domain::JobMode::download}, progress::Text{"[1 / 3]"},
                                             progress::Text{"[2 / 3]"}, progress::Text{"[3 / 3]"}}));
  }
}

TEST_F(HttpDownload, ListingWithoutAMatchSucceedsWithNothing) {
  auto outcome = download(item(peers->http("files/*.none"), local / "none"));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "");
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_FALSE(fs::exists(local / "none"));
}

TEST_F(HttpDownload, HttpsRefusesAServerOutsideTheTrustStore) {
  const qmr::test::EnvOverride untrusted{"SSL_CERT_FILE", std::nullopt};
  const fs::path dest = local / "untrusted.bin";
  const std::string url = peers->https("single.bin");
  auto outcome = download(item(url, dest));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("ERROR, " + url + ": SSL certificate problem")) << outcome.message;
  ASSERT_EQ(outcome.details.size(), 2u);
  EXPECT_TRUE(outcome.details[0].starts_with("Ignoring download for " + url + ". Unable to retrieve properties. " +
                                             url + ": SSL certificate problem"))
      << outcome.details[0];
  EXPECT_EQ(outcome.details[1], fmt::format("[1 / 1] {}. {} --> {}", outcome.message, url, dest.string()));
  EXPECT_FALSE(fs::exists(dest));

  // A listing fails as a whole when its page cannot be had.
  outcome = download(item(peers->https("files/*.zip"), local / "in"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("ERROR, " + peers->https("files/") + ": SSL certificate problem"));
  EXPECT_TRUE(outcome.details.empty());
}

TEST_F(HttpDownload, HttpsRedirectedToPlainHttpIsRefused) {
  const std::string url = peers->https("tohttp.bin");
  const fs::path dest = local / "clear.bin";
  auto outcome = download(item(url, dest));
  EXPECT_FALSE(outcome.ok);
  const std::string error = url + ": redirect from HTTPS to HTTP refused";
  EXPECT_EQ(outcome.message, "ERROR, " + error);
  EXPECT_EQ(outcome.details, (std::vector<std::string>{
                                 fmt::format("Ignoring download for {}. Unable to retrieve properties. {}", url, error),
                                 fmt::format("[1 / 1] ERROR, {}. {} --> {}", error, url, dest.string()),
                             }));
  EXPECT_FALSE(fs::exists(dest));
}

// ---------------------------------------------------------------------------------------
// The scripted server

TEST_F(HttpDownload, ServerTimeOutsideTheDateRangeIsUnknown) {
  const fs::path dest = local / "old.txt";
  auto outcome = download(item(peers->scripted("oldtime/old.txt"), dest));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // Never stamped with the year 1601 (which the file system would make 1901).
  EXPECT_LT(abs(mtime(dest) - floor<seconds>(system_clock::now())), hours(1));
  // The size alone decides the next time.
  outcome = download(item(peers->scripted("oldtime/old.txt"), dest));
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_EQ(reports, up_to_date_reports("[1 / 1]"));
}

TEST_F(HttpDownload, LinkNamesWithControlCharactersAreNeverFiles) {
  // Escaped control characters make no file; a raw line break in a target is dropped as a
  // browser drops it, so that target names a file on one line.
  const std::string folder = peers->scripted("crlf/");
  auto outcome = download(item(folder + "*.txt", local / "in"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  const std::string forged = "forged12.00.00.000 DOWNLOADED a.txt";
  EXPECT_EQ(outcome.details,
            (std::vector<std::string>{
                fmt::format("[1 / 2] File downloaded. {}forged12.00.00.000%20DOWNLOADED%20a.txt --> {}", folder,
                            (local / "in" / forged).string()),
                fmt::format("[2 / 2] File downloaded. {}ok.txt --> {}", folder, (local / "in" / "ok.txt").string())}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local / "in")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{forged, "ok.txt"}));
}

TEST_F(HttpDownload, HeadRefusedIsNotedAndTheFileFetchedEveryTime) {
  const std::string url = peers->scripted("head405/h.txt");
  const fs::path dest = local / "h.txt";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto outcome = download(item(url, dest));
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.details,
              (std::vector<std::string>{
                  fmt::format("Ignoring download for {0}. Unable to retrieve properties. {0}: status code 405", url),
                  fmt::format("[1 / 1] File downloaded. {} --> {}", url, dest.string()),
              }));
    EXPECT_EQ(read_file(dest), "content of the scripted file\n");
    // Without HEAD the server's time is not known, so it is not set.
    EXPECT_NE(mtime(dest), kScriptedTime);
  }
}

TEST_F(HttpDownload, UpToDateTestUsesWhatTheServerTells) {
  const std::string body = "content of the scripted file\n";
  // Neither size nor time: fetched on every run, even onto an identical copy.
  const fs::path bare = local / "bare.txt";
  for (int round = 0; round < 2; ++round) {
    auto outcome = download(item(peers->scripted("bare/b.txt"), bare));
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.details.size(), 1u);
    EXPECT_EQ(read_file(bare), body);
  }
  // The size alone is trusted, whatever the local time.
  const fs::path sized = local / "sized.txt";
  write_file(sized, std::string(body.size(), 'x'));
  set_mtime(sized, kScriptedTime - days(5000));
  auto outcome = download(item(peers->scripted("lenonly/l.txt"), sized));
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_EQ(reports, up_to_date_reports("[1 / 1]"));
  write_file(sized, "other size");
  outcome = download(item(peers->scripted("lenonly/l.txt"), sized));
  EXPECT_EQ(outcome.details.size(), 1u);
  EXPECT_EQ(read_file(sized), body);
}

TEST_F(HttpDownload, RedirectsAreFollowedUpToFive) {
  auto outcome = download(item(peers->scripted("redirect/5/r.txt"), local / "r5.txt"));
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(read_file(local / "r5.txt"), "content of the scripted file\n");
  EXPECT_EQ(mtime(local / "r5.txt"), kScriptedTime);  // the final answer's headers count

  const std::string first = peers->scripted("redirect/6/r.txt");
  outcome = download(item(first, local / "r6.txt"));
  EXPECT_FALSE(outcome.ok);
  const std::string error = fmt::format("{}: too many redirects, at most 5 are followed (redirected from {})",
                                        peers->scripted("redirect/1/r.txt"), first);
  EXPECT_EQ(outcome.message, "ERROR, " + error);
  EXPECT_EQ(outcome.details,
            (std::vector<std::string>{
                fmt::format("Ignoring download for {}. Unable to retrieve properties. {}", first, error),
                fmt::format("[1 / 1] ERROR, {}. {} --> {}", error, first, (local / "r6.txt").string()),
            }));
  EXPECT_FALSE(fs::exists(local / "r6.txt"));

  // A status error after a redirect names both URLs.
  const std::string gone = peers->scripted("gone/g.txt");
  outcome = download(item(gone, local / "g.txt"));
  EXPECT_EQ(outcome.message,
            fmt::format("ERROR, {}: status code 410 (redirected from {})", peers->scripted("status/410/g.txt"), gone));
}

TEST_F(HttpDownload, CredentialsGoOnlyToTheUrlAskedForAndNeverIntoTexts) {
  WorkItem w = item(peers->scripted("auth/a.txt"), local / "a.txt");
  w.user = "op";
  w.password = "s3cret!";
  ASSERT_TRUE(download(w).ok);
  EXPECT_EQ(read_file(local / "a.txt"), "Basic b3A6czNjcmV0IQ==");
  ASSERT_TRUE(download(item(peers->scripted("agent/u.txt"), local / "u.txt")).ok);
  EXPECT_EQ(read_file(local / "u.txt"), "Quillmere Client");

  // Redirected to another port (another host) and to the same server: both targets get none.
  for (const char* kind : {"cross", "same"}) {
    SCOPED_TRACE(kind);
    w.source = peers->scripted(fmt::format("{}/{}.txt", kind, kind));
    w.dest = (local / kind).string();
    auto outcome = download(w);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(read_file(local / kind), "none");
  }
  // Credentials written in the URL are not carried either.
  WorkItem u = item(fmt::format("http://op:s3cret!@127.0.0.1:{}/cross/url.txt", peers->script_port), local / "url");
  ASSERT_TRUE(download(u).ok);
  EXPECT_EQ(read_file(local / "url"), "none");

  const std::string log = script_log();
  EXPECT_NE(log.find(fmt::format("GET {} /cross/cross.txt Basic b3A6czNjcmV0IQ==", peers->script_port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("HEAD {} /auth/cross.txt none", peers->script_port2)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("GET {} /auth/cross.txt none", peers->script_port2)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("GET {} /auth/same.txt none", peers->script_port)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("GET {} /cross/url.txt Basic b3A6czNjcmV0IQ==", peers->script_port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("GET {} /auth/url.txt none", peers->script_port2)), std::string::npos) << log;

  // A folder page that redirects to another server: neither the page there nor the files it
  // links get the login, whether the transfer's own or one written in the URL.
  for (const bool in_url : {false, true}) {
    SCOPED_TRACE(in_url ? "login in the URL" : "login of the transfer");
    const fs::path into = local / (in_url ? "crossdir-url" : "crossdir");
    WorkItem d = item(in_url ? fmt::format("http://op:s3cret!@127.0.0.1:{}/crossdir/*.zip", peers->script_port)
                             : peers->scripted("crossdir/*.zip"),
                      into);
    if (!in_url) {
      d.user = "op";
      d.password = "s3cret!";
    }
    auto outcome = download(d);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(read_file(into / "a.zip"), "none");
    EXPECT_EQ(read_file(into / "b.zip"), "none");
  }
  const std::string cross_log = script_log();
  EXPECT_NE(cross_log.find(fmt::format("GET {} /crossdir/ Basic b3A6czNjcmV0IQ==", peers->script_port)),
            std::string::npos)
      << cross_log;
  for (const char* path : {"/authdir/ ", "/authdir/a.zip ", "/authdir/b.zip "}) {
    EXPECT_NE(cross_log.find(fmt::format("GET {} {}none", peers->script_port2, path)), std::string::npos) << cross_log;
    EXPECT_EQ(cross_log.find(fmt::format("{} {}Basic", peers->script_port2, path)), std::string::npos) << cross_log;
  }

  // A user and password written in the URL never show.
  for (const char* path : {"status/404/x.txt", "redirect/6/x.txt", "files/*.txt"}) {
    SCOPED_TRACE(path);
    WorkItem v = item(fmt::format("http://op:s3cret!@127.0.0.1:{}/{}", peers->script_port, path), local / "x");
    v.user = "op";
    v.password = "s3cret!";
    auto outcome = download(v);
    EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find("op:"), std::string::npos) << outcome.message;
    for (const auto& line : outcome.details) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST_F(HttpDownload, FailuresOfOneFile) {
  // A body cut short fails the file and leaves no destination behind the temporary file.
  const std::string cut = peers->scripted("short/s.bin");
  auto outcome = download(item(cut, local / "s.bin"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("ERROR, " + cut + ": ")) << outcome.message;
  EXPECT_FALSE(fs::exists(local / "s.bin"));
  EXPECT_TRUE(temp_folder_empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(local), {}), 1);  // only tmp: no hidden .hrf left

  // A status of 400 or more.
  const std::string missing = peers->scripted("status/404/m.txt");
  outcome = download(item(missing, local / "m.txt"));
  EXPECT_EQ(outcome.message, fmt::format("ERROR, {}: status code 404", missing));

  // A redirect that leads nowhere is not a file.
  const std::string lost = peers->scripted("nolocation/n.txt");
  outcome = download(item(lost, local / "n.txt"));
  EXPECT_EQ(outcome.message, fmt::format("ERROR, {}: status code 302 without a Location to follow", lost));
  EXPECT_FALSE(fs::exists(local / "n.txt"));

  // A server that never answers: both requests end at the read time-out.
  const std::string silent = peers->scripted("silent/t.txt");
  WorkItem w = item(silent, local / "t.txt");
  w.timeout = 300ms;
  outcome = download(w);
  EXPECT_FALSE(outcome.ok);
  const std::string timed_out = fmt::format("{}: operation timed out, no data received for 300 milliseconds", silent);
  EXPECT_EQ(outcome.message, "ERROR, " + timed_out);
  EXPECT_EQ(outcome.details.front(),
            fmt::format("Ignoring download for {}. Unable to retrieve properties. {}", silent, timed_out));

  // Nobody listening.
  const std::string refused = fmt::format("http://127.0.0.1:{}/x.txt", free_port());
  outcome = download(item(refused, local / "x.txt"));
  EXPECT_TRUE(outcome.message.starts_with("ERROR, " + refused + ": ")) << outcome.message;
}

TEST_F(HttpDownload, ListingEdgeCases) {
  // One link fails, the next is fetched: success, the failure only in the lines.
  const std::string mixed = peers->scripted("mixed/");
  const fs::path dest = local / "mixed";
  auto outcome = download(item(mixed + "*.txt", dest));
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "");
  const std::string missing_error = fmt::format("{}missing.txt: status code 404", mixed);
  EXPECT_EQ(
      outcome.details,
      (std::vector<std::string>{
          fmt::format("Ignoring download for {}missing.txt. Unable to retrieve properties. {}", mixed, missing_error),
          fmt::format("[1 / 2] ERROR, {}. {}missing.txt --> {}", missing_error, mixed, (dest / "missing.txt").string()),
          fmt::format("[2 / 2] File downloaded. {}ok.txt --> {}", mixed, (dest / "ok.txt").string()),
      }));

  // A page of broken anchors and invalid UTF-8: its good link, and the last one, whose text
  // the page's end cuts short after its tag.
  const std::string junk = peers->scripted("junk/");
  outcome = download(item(junk + "*", local / "junk"));
  EXPECT_TRUE(outcome.ok) << outcome.message;
  // The byte that is no UTF-8 is U+FFFD, a name without a dot: a file like any other.
  EXPECT_EQ(outcome.details,
            (std::vector<std::string>{
                fmt::format("[1 / 3] File downloaded. {}%EF%BF%BD --> {}", junk,
                            (local / "junk" / "\xEF\xBF\xBD").string()),
                fmt::format("[2 / 3] File downloaded. {}good%C3%A4.txt --> {}", junk,
                            (local / "junk" / "good\xC3\xA4.txt").string()),
                fmt::format("[3 / 3] File downloaded. {}z.txt --> {}", junk, (local / "junk" / "z.txt").string())}));

  // A folder page over 10 MiB counts as a page without links.
  outcome = download(item(peers->scripted("bigpage/*.txt"), local / "big"));
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_EQ(script_log().find("late.txt"), std::string::npos);

  // A folder linked without its "/" answers with a redirect to its folder URL: passed over
  // with a line, its index page never saved as a file; the other file comes.
  const std::string folders = peers->scripted("folders/");
  outcome = download(item(folders + "*.zip", local / "folders"));
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.details,
            (std::vector<std::string>{
                fmt::format("[1 / 2] Folder passed over. {0}sub.zip --> {0}sub.zip/", folders),
                fmt::format("[2 / 2] File downloaded. {}f.zip --> {}", folders, (local / "folders" / "f.zip").string()),
            }));
  EXPECT_FALSE(fs::exists(local / "folders" / "sub.zip"));
  // Only the folder matched: nothing to fetch, no error, as with no match at all.
  outcome = download(item(folders + "sub*", local / "folders-only"));
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.details.size(), 1u);
  EXPECT_FALSE(fs::exists(local / "folders-only" / "sub.zip"));
  // A single source that is a folder is no file either.
  outcome = download(item(folders + "sub.zip", local / "single-sub.zip"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, fmt::format("ERROR, {}sub.zip/ is a folder", folders));
  EXPECT_FALSE(fs::exists(local / "single-sub.zip"));

  // One file linked in three spellings of its URL is fetched once.
  const std::string escaped = peers->scripted("escaped/");
  outcome = download(item(escaped + "*.zip", local / "escaped"));
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.details, std::vector<std::string>{fmt::format("[1 / 1] File downloaded. {}a.zip --> {}", escaped,
                                                                  (local / "escaped" / "a.zip").string())});

  // A folder URL that answers with no HTML page ends the transfer with an error that says so.
  for (const char* type : {"application_json", "text_xml", "text_plain"}) {
    SCOPED_TRACE(type);
    const std::string typed = peers->scripted(fmt::format("typed/{}/", type));
    std::string media = type;
    media[media.find('_')] = '/';
    outcome = download(item(typed + "*.zip", local / "typed"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message,
              fmt::format("ERROR, {}: the folder page is not HTML (Content-Type {}), its links cannot be read", typed,
                          media));
  }
  for (const char* type : {"text_html", "TEXT_HTML;charset=utf-8", "application_xhtml+xml", "none"}) {
    SCOPED_TRACE(type);
    outcome = download(item(peers->scripted(fmt::format("typed/{}/*.zip", type)), local / "typed" / type));
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_TRUE(fs::exists(local / "typed" / type / "a.zip"));
  }

  // A folder page that cannot be had ends the transfer.
  outcome = download(item(peers->scripted("status/404/*.txt"), local / "none"));
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.message, fmt::format("ERROR, {}: status code 404", peers->scripted("status/404/")));
  EXPECT_TRUE(outcome.details.empty());
}

}  // namespace
}  // namespace qmr::transfer
