// Folder pages as the web servers users run write them: Apache 2.4 (mod_autoindex with
// FancyIndexing and HTMLTable), lighttpd 1.4 (dir-listing), nginx (autoindex) and Python's
// http.server. Their link texts cut long names, escape "&" and mark folders after the link,
// and a folder URL may redirect to a release folder ("latest" pointing at one, while only
// the release folder holds the files); the files must come all the same.
// Every server listens on 127.0.0.1 and is stopped by its PID.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qmr-test/files.hpp"
#include "qmr-test/loopback_port.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/readable_temp_dir.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/http.hpp"

namespace qmr::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmr::test::accepts;
using qmr::test::eventually;
using qmr::test::free_port;
using qmr::test::Process;
using qmr::test::read_file;
using qmr::test::write_file;
using ::testing::ElementsAre;

// A temporary folder that the servers, which drop their rights, can still read.
using Folder = qmr::test::ReadableTempDir;

// Longer than the 23 characters Apache shows by default and the 50 of nginx.
const std::string kLongName = "a_very_long_file_name_that_index_pages_shorten_in_their_text.zip";

// A server started on a free port of 127.0.0.1: `start` makes the process for a port.
struct Server {
  std::unique_ptr<Process> process;
  std::optional<Process> nginx;  // the nginx helper keeps its own
  std::uint16_t port = 0;
};

void start_on_free_port(Server& server, const std::function<std::unique_ptr<Process>(std::uint16_t)>& start) {
  for (int attempt = 0; attempt < 5 && server.port == 0; ++attempt) {
    const std::uint16_t port = free_port(AF_INET);
    server.process = start(port);
    if (eventually([&] { return !server.process->running() || accepts(port); }, 10s) && server.process->running())
      server.port = port;
    else
      server.process.reset();  // most often the port was taken meanwhile
  }
}

class FolderPages : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path release = www_ / "pub" / "1.2";
    write_file(release / kLongName, "long");
    write_file(release / "a&b.zip", "ampersand");
    write_file(release / "short.zip", "short");
    write_file(release / "notes.txt", "not matched");
    write_file(release / "folder.zip" / "inner.txt", "a folder, never a file");
    fs::create_directories(dest_.path());
    for (const auto& e : fs::recursive_directory_iterator(www_.path()))
      fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  }

  void apache(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      const std::string m = "/usr/lib/apache2/modules";
      write_file(conf_ / "apache.conf", fmt::format(R"(ServerRoot "{d}"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
PidFile {d}/apache.pid
ErrorLog {d}/apache-error.log
DefaultRuntimeDir {d}
Mutex file:{d} default
LoadModule mpm_event_module {m}/mod_mpm_event.so
LoadModule authz_core_module {m}/mod_authz_core.so
LoadModule dir_module {m}/mod_dir.so
LoadModule alias_module {m}/mod_alias.so
LoadModule autoindex_module {m}/mod_autoindex.so
User nobody
Group nogroup
DocumentRoot "{www}"
<Directory "{www}">
  Options Indexes
  Require all granted
</Directory>
IndexOptions FancyIndexing HTMLTable
RedirectMatch 302 ^/latest/$ /pub/1.2/
)",
                                                    fmt::arg("d", conf_.str()), fmt::arg("port", port), fmt::arg("m", m),
                                                    fmt::arg("www", www_.str())));
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", (conf_ / "apache.conf").string()},
          conf_ / "apache.out");
    });
  }

  void lighttpd(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      write_file(conf_ / "lighttpd.conf", fmt::format(R"(server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {port}
server.username = "nobody"
server.groupname = "nogroup"
server.modules = ("mod_redirect", "mod_dirlisting")
dir-listing.activate = "enable"
url.redirect = ("^/latest/$" => "/pub/1.2/")
)",
                                                      fmt::arg("www", www_.str()), fmt::arg("port", port)));
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", (conf_ / "lighttpd.conf").string()},
          conf_ / "lighttpd.out");
    });
  }

  void python(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                   www_.str(), std::to_string(port)},
          conf_ / "python.out");
    });
  }

  void nginx(Server& s) {
    for (int attempt = 0; attempt < 5 && s.port == 0; ++attempt) {
      const std::uint16_t port = free_port(AF_INET);
      const std::string servers = fmt::format(R"(  server {{
    listen 127.0.0.1:{};
    root {};
    autoindex on;
    location = /latest/ {{ return 302 /pub/1.2/; }}
  }}
)",
                                              port, www_.str());
      if (qmr::test::start_nginx(s.nginx, conf_.path(), 64, servers, {port})) s.port = port;
    }
  }

  // The files of the folder behind `source`, into a folder of their own.
  TransferOutcome download(const std::string& source, const fs::path& into) {
    WorkItem item;
    item.mode = domain::JobMode::download;
    item.source = source;
    item.dest = into.string();
    return http_download(item, {});
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Folder www_, conf_, dest_;
};

TEST_F(FolderPages, FilesComeFromTheLinkTargetsOfTheReleaseFolder) {
  Server servers[4];
  apache(servers[0]);
  lighttpd(servers[1]);
  nginx(servers[2]);
  python(servers[3]);
  const char* what[] = {"Apache", "lighttpd", "nginx", "Python"};
  for (std::size_t i = 0; i < std::size(servers); ++i) {
    SCOPED_TRACE(what[i]);
    ASSERT_NE(servers[i].port, 0) << "the server did not start; its output is in " << conf_.path();
    const std::string host = fmt::format("http://127.0.0.1:{}/", servers[i].port);
    // Python's server has no redirects: only its release folder is asked for directly.
    std::vector<std::string> folders{"pub/1.2/"};
    if (std::string_view(what[i]) != "Python") folders.push_back("latest/");
    for (const std::string& folder : folders) {
      SCOPED_TRACE(folder);
      const fs::path into = dest_ / what[i] / folder;
      TransferOutcome outcome = download(host + folder + "*.zip", into);
      EXPECT_TRUE(outcome.ok) << outcome.message;
      EXPECT_EQ(outcome.details.size(), 3u) << ::testing::PrintToString(outcome.details);
      for (const std::string& line : outcome.details)
        EXPECT_THAT(line, ::testing::HasSubstr(" File downloaded. " + host + "pub/1.2/"));
      ASSERT_TRUE(fs::is_directory(into));
      EXPECT_THAT(names_in(into), ElementsAre("a&b.zip", kLongName, "short.zip"));
      EXPECT_EQ(read_file(into / "a&b.zip"), "ampersand");
      EXPECT_EQ(read_file(into / kLongName), "long");
      EXPECT_EQ(read_file(into / "short.zip"), "short");
    }
  }
}

}  // namespace
}  // namespace qmr::transfer
