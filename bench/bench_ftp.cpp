// The FTP download against the curl command line, both fetching from one vsftpd on loopback,
// plain and over implicit TLS: one large file (1 GiB; QMR_BENCH_FTP_MIB sets another size in
// MiB) and a folder of 1,000 files of 4 KiB. Each run happens in a child process of its own,
// so that its peak resident memory is its own; each case runs three times and the fastest
// run counts (the machine may be busy). The table gives throughputs, their ratios and peaks.
//
// The large file is fetched twice by run_transfer: with a temporary folder, as the engine
// always runs it, and without one. Both land the data in a hidden file beside the
// destination that is renamed over it; the temporary folder serves only when the
// destination's folder refuses that file. The folder is fetched by one
// wildcard transfer (LIST, then MDTM and RETR per file); curl gets the 1,000 files with one
// URL range in one process over one connection (over TLS only the first 100, see below).
//
// Run: build-*/bench/bench_ftp   (needs vsftpd, curl and /usr/bin/python3 with cryptography)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qmr-test/loopback_port.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-transfer/transfer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct Measure {
  double seconds = 1e9;
  long peak_kib = 0;
  bool ok = false;
};

Measure finish(pid_t pid, steady_clock::time_point start) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = duration<double>(steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

Measure in_child(const std::function<bool()>& work) {
  auto start = steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return finish(pid, start);
}

Measure run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  return finish(pid, start);
}

Measure best_of_three(const std::function<Measure()>& once) {
  Measure best;
  for (int i = 0; i < 3; ++i) {
    Measure m = once();
    std::fprintf(stderr, "  run %d: %.3f s, %ld KiB%s\n", i + 1, m.seconds, m.peak_kib, m.ok ? "" : " (failed)");
    if (!m.ok) return m;
    if (m.seconds < best.seconds) best = m;
  }
  return best;
}

using qmr::test::accepts;
using qmr::test::free_port;

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start_vsftpd(Server& s, const fs::path& work, const fs::path& root, bool tls) {
  s.port = free_port();
  std::string conf = fmt::format(
      "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\nlisten_port={}\n"
      "anonymous_enable=YES\nanon_root={}\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
      "connect_from_port_20=NO\nseccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\nxferlog_enable=NO\n",
      s.port, root.string());
  if (tls)
    conf += fmt::format(
        "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_data_ssl=YES\nforce_anon_logins_ssl=YES\n"
        "rsa_cert_file={0}/good.pem\nrsa_private_key_file={0}/good.key\nssl_ciphers=HIGH\nimplicit_ssl=YES\n",
        (work / "pki").string());
  fs::path file = work / (tls ? "tls.conf" : "plain.conf");
  std::ofstream(file) << conf;
  std::string exe = "/usr/sbin/vsftpd", arg = file.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  ::posix_spawn(&s.pid, argv[0], nullptr, nullptr, argv, environ);
  for (int i = 0; i < 250 && !accepts(s.port); ++i) std::this_thread::sleep_for(20ms);
}

bool ours(const std::string& source, const fs::path& dest, std::optional<fs::path> temp) {
  qmr::transfer::WorkItem item;
  item.mode = qmr::domain::JobMode::download;
  item.source = source;
  item.dest = dest.string();
  item.passive = true;
  item.temp_folder = std::move(temp);
  auto outcome = qmr::transfer::run_transfer(item, [](qmr::transfer::TransferProgress) {});
  if (!outcome.ok) std::fprintf(stderr, "run_transfer: %s\n", outcome.message.c_str());
  return outcome.ok;
}

struct Row {
  std::string what;
  double bytes;
  Measure mine, curl;
  double curl_bytes = 0;  // when curl fetched another amount
};

}  // namespace

int main() {
  const char* mib_env = std::getenv("QMR_BENCH_FTP_MIB");
  const std::uint64_t big = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024) << 20;
  fs::path work = fs::temp_directory_path() / fmt::format("qmr-bench-ftp-{}", ::getpid());
  fs::path root = work / "root";
  fs::create_directories(root / "small");
  fs::create_directories(work / "pki");
  fs::create_directories(work / "temp");
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);

  {
    std::ofstream out(root / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t done = 0; done < big; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string small(4096, 's');
  for (int i = 1; i <= 1000; ++i) std::ofstream(root / "small" / fmt::format("f{:04}.dat", i)) << small;

  std::string peer = qmr::test::test_path(QMR_FTP_PEER), pki = (work / "pki").string();
  run_program({"/usr/bin/python3", peer, "pki", pki});
  ::setenv("SSL_CERT_FILE", (work / "pki" / "ca.pem").c_str(), 1);

  Server plain, tls;
  start_vsftpd(plain, work, root, false);
  start_vsftpd(tls, work, root, true);

  std::vector<Row> rows;
  for (bool secure : {false, true}) {
    const std::string base = fmt::format("{}://127.0.0.1:{}/", secure ? "ftps" : "ftp", secure ? tls.port : plain.port);
    const std::string label = secure ? "TLS" : "plain";
    std::vector<std::string> curl_tls;
    if (secure) curl_tls = {"--cacert", (work / "pki" / "ca.pem").string()};

    auto curl = [&](std::vector<std::string> args) {
      std::vector<std::string> all{"curl", "-s", "-S", "--ftp-pasv"};
      all.insert(all.end(), curl_tls.begin(), curl_tls.end());
      all.insert(all.end(), args.begin(), args.end());
      return run_program(all);
    };
    fs::path out = work / "out";
    for (bool with_temp : {true, false}) {
      Row row{fmt::format("{} MiB file, {}, {}", big >> 20, label, with_temp ? "temp folder" : "no temp folder"),
              static_cast<double>(big),
              {},
              {}};
      std::fprintf(stderr, "%s\n", row.what.c_str());
      row.mine = best_of_three([&] {
        fs::remove_all(out);
        fs::create_directories(out);
        return in_child([&] {
          return ours(base + "big.bin", out / "big.bin", with_temp ? std::optional(work / "temp") : std::nullopt);
        });
      });
      row.curl = best_of_three([&] {
        fs::remove_all(out);
        fs::create_directories(out);
        return curl({"-o", (out / "big.bin").string(), base + "big.bin"});
      });
      rows.push_back(row);
    }
    Row many{fmt::format("1000 files of 4 KiB, {}", label), 1000.0 * 4096, {}, {}};
    std::fprintf(stderr, "%s\n", many.what.c_str());
    many.mine = best_of_three([&] {
      fs::remove_all(out);
      fs::create_directories(out);
      return in_child([&] { return ours(base + "small/*.dat", out / "", work / "temp"); });
    });
    // Over TLS curl spends about 0.4 s on every file against this server, so it gets the
    // first 100 files once, and its rate is taken from those.
    const int curl_files = secure ? 100 : 1000;
    many.curl_bytes = curl_files * 4096.0;
    auto curl_many = [&] {
      fs::remove_all(out);
      fs::create_directories(out);
      return curl({"-o", (out / "#1.dat").string(), base + fmt::format("small/f[0001-{:04}].dat", curl_files)});
    };
    many.curl = secure ? curl_many() : best_of_three(curl_many);
    rows.push_back(many);
  }

  std::printf("%-42s %12s %12s %8s %14s %14s\n", "case", "ours MB/s", "curl MB/s", "ratio", "ours peak KiB",
              "curl peak KiB");
  for (const Row& r : rows) {
    if (!r.mine.ok || !r.curl.ok) {
      std::printf("%-42s failed (ours %s, curl %s)\n", r.what.c_str(), r.mine.ok ? "ok" : "failed",
                  r.curl.ok ? "ok" : "failed");
      continue;
    }
    double mine = r.bytes / r.mine.seconds / 1e6;
    double theirs = (r.curl_bytes > 0 ? r.curl_bytes : r.bytes) / r.curl.seconds / 1e6;
    std::printf("%-42s %12.1f %12.1f %7.0f%% %14ld %14ld\n", r.what.c_str(), mine, theirs, 100 * mine / theirs,
                r.mine.peak_kib, r.curl.peak_kib);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
