// Folder pages as the web servers users run write them: Apache 2.4 (mod_autoindex with
// FancyIndexing and HTMLTable), lighttpd 1.4 (dir-listing), nginx (autoindex, and the
// fancyindex module), caddy (browse), mini_httpd, micro-httpd (which refuses HEAD), rclone,
// webfs, Python's http.server and npm's serve and http-server. Their link texts cut long names, escape "&", mark
// folders after the link or hold markup, their anchors carry other attributes, and a folder URL may redirect to a
// release folder ("latest" pointing at one, while only the release folder holds the files);
// the files must come all the same; a page in Latin-1 names its files as its encoding reads
// them. Every server listens on 127.0.0.1 and is stopped by its PID.
#include <sys/socket.h>
#include <sys/stat.h>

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
#include "qmr-test/names.hpp"
#include "qmr-test/nginx.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/readable_temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-transfer/http/download.hpp"

namespace qmr::transfer {
namespace {

using namespace test::names;

// A temporary folder that the servers, which drop their rights, can still read.
using Folder = qmr::test::ReadableTempDir;

// Longer than the 23 characters Apache shows by default and the 50 of nginx.
const std::string kLongName = "a_very_long_file_name_that_index_pages_shorten_in_their_text.zip";

// 2001-02-03 04:05:06 UTC and the seconds after it.
constexpr std::int64_t kFileTime = 981173106;

void set_time(const fs::path& file, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::int64_t time_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// A server started on a free port of 127.0.0.1: `start` makes the process for a port.
struct Server {
  std::unique_ptr<Process> process;
  std::optional<Process> nginx;  // the nginx helper keeps its own
  std::uint16_t port = 0;
};

// A server that found its port taken exits at once; one still starting (node takes many
// seconds on a busy machine) is waited for as long as the default wait allows.
void start_on_free_port(Server& server, const std::function<std::unique_ptr<Process>(std::uint16_t)>& start) {
  for (int attempt = 0; attempt < 5 && server.port == 0; ++attempt) {
    const std::uint16_t port = free_port(AF_INET);
    server.process = start(port);
    if (eventually([&] { return !server.process->running() || accepts(port); }) && server.process->running())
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
    // Each file its own time, which the download gives its copy.
    std::int64_t stamp = kFileTime;
    for (const char* name : {"a&b.zip", "short.zip", "notes.txt"}) set_time(release / name, stamp++);
    set_time(release / kLongName, stamp);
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
LoadModule mime_module {m}/mod_mime.so
TypesConfig /etc/mime.types
User nobody
Group nogroup
DocumentRoot "{www}"
<Directory "{www}">
  Options Indexes
  Require all granted
</Directory>
IndexOptions FancyIndexing HTMLTable
<Directory "{www}/latin1">
  AddDefaultCharset windows-1252
</Directory>
RedirectMatch 302 ^/latest/$ /pub/1.2/
)",
                                                    fmt::arg("d", conf_.str()), fmt::arg("port", port),
                                                    fmt::arg("m", m), fmt::arg("www", www_.str())));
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

  // nginx with the fancyindex module on /pub/, and the folder as JSON and XML listings: a
  // configuration of its own, as the module is loaded before the http block.
  void nginx_more(Server& s) {
    const fs::path d = conf_ / "nginx-more";
    fs::create_directories(d);
    start_on_free_port(s, [&](std::uint16_t port) {
      const std::string release = (www_ / "pub" / "1.2").string() + "/";
      const std::string servers = fmt::format(R"(  server {{
    listen 127.0.0.1:{0};
    root {1};
    location /pub/ {{ fancyindex on; }}
    location /json/ {{ alias {2}; autoindex on; autoindex_format json; }}
    location /xml/ {{ alias {2}; autoindex on; autoindex_format xml; }}
  }}
)",
                                              port, www_.str(), release);
      write_file(d / "nginx.conf",
                 "load_module /usr/lib/nginx/modules/ngx_http_fancyindex_module.so;\n" +
                     qmr::test::nginx_conf({{"PREFIX", d.string()}, {"CONNECTIONS", "64"}, {"SERVERS", servers}}));
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/nginx", "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                                   (d / "nginx-error.log").string()},
          d / "nginx.out");
    });
  }

  void caddy(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      // caddy keeps its state under these folders: the test's own, never the user's.
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/env", "XDG_CONFIG_HOME=" + conf_.str(), "XDG_DATA_HOME=" + conf_.str(),
                                   "/usr/bin/caddy", "file-server", "--browse", "--listen",
                                   fmt::format("127.0.0.1:{}", port), "--root", www_.str()},
          conf_ / "caddy.out");
    });
  }

  void mini_httpd(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/mini_httpd", "-D", "-h", "127.0.0.1", "-p", std::to_string(port), "-d",
                                   www_.str(), "-u", "nobody", "-l", (conf_ / "mini_httpd.log").string(), "-i",
                                   (conf_ / "mini_httpd.pid").string()},
          conf_ / "mini_httpd.out");
    });
  }

  void webfs(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/webfsd", "-F", "-4", "-i", "127.0.0.1", "-p", std::to_string(port), "-r",
                                   www_.str(), "-u", "nobody", "-g", "nogroup"},
          conf_ / "webfs.out");
    });
  }

  // micro-httpd answers one connection on its standard input and output, as inetd runs it.
  void micro_httpd(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/python3", qmr::test::test_path(QMR_INETD_PEER), std::to_string(port),
                                   "/usr/sbin/micro-httpd", www_.str()},
          conf_ / "micro-httpd.out");
    });
  }

  void rclone(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      // Its configuration is the test's own, and it need not exist.
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/env", "RCLONE_CONFIG=" + (conf_ / "rclone.conf").string(),
                                   "/usr/bin/rclone", "serve", "http", www_.str(), "--addr",
                                   fmt::format("127.0.0.1:{}", port)},
          conf_ / "rclone.out");
    });
  }

  // npm's serve and http-server, from the folder scripts/setup installs them into.
  void serve(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{qmr::test::test_path(QMR_NPM_PEERS) + "/serve", "--no-clipboard",
                                   "--no-request-logging", "--no-etag", "--no-port-switching", "--no-compression",
                                   "--listen", fmt::format("tcp://127.0.0.1:{}", port), www_.str()},
          conf_ / "serve.out");
    });
  }

  void http_server(Server& s) {
    start_on_free_port(s, [&](std::uint16_t port) {
      return std::make_unique<Process>(
          std::vector<std::string>{qmr::test::test_path(QMR_NPM_PEERS) + "/http-server", www_.str(), "-a", "127.0.0.1",
                                   "-p", std::to_string(port), "-s"},
          conf_ / "http-server.out");
    });
  }

  // The files of the folder behind `source`, into a folder of their own.
  static TransferOutcome download(const std::string& source, const fs::path& into) {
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

TEST_F(FolderPages, MoreServersPagesGiveTheSameFilesOnceAndNotAgain) {
  struct Started {
    const char* what;
    std::function<void(Server&)> start;
  } started[] = {
      {"nginx fancyindex", [&](Server& s) { nginx_more(s); }},
      {"caddy", [&](Server& s) { caddy(s); }},
      {"mini_httpd", [&](Server& s) { mini_httpd(s); }},
      {"webfs", [&](Server& s) { webfs(s); }},
      {"serve", [&](Server& s) { serve(s); }},
      {"http-server", [&](Server& s) { http_server(s); }},
  };
  for (const auto& [what, start] : started) {
    SCOPED_TRACE(what);
    Server server;
    start(server);
    ASSERT_NE(server.port, 0) << "the server did not start; its output is in " << conf_.path();
    const std::string folder = fmt::format("http://127.0.0.1:{}/pub/1.2/", server.port);
    const fs::path into = dest_ / what;
    TransferOutcome outcome = download(folder + "*.zip", into);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    std::size_t fetched = 0;
    for (const std::string& line : outcome.details) {
      if (line.find(" File downloaded. " + folder) != std::string::npos) {
        ++fetched;
      } else {
        // A folder linked without its "/" shows as one; nothing else may fail.
        EXPECT_THAT(line, ::testing::HasSubstr("Folder passed over. " + folder + "folder.zip"));
      }
    }
    EXPECT_EQ(fetched, 3u) << ::testing::PrintToString(outcome.details);
    // mini_httpd links its folders without their "/".
    EXPECT_EQ(outcome.details.size(), std::string_view(what) == "mini_httpd" ? 4u : 3u);
    if (!fs::is_directory(into)) {
      ADD_FAILURE() << "nothing fetched";
      continue;
    }
    EXPECT_THAT(names_in(into), ElementsAre("a&b.zip", kLongName, "short.zip"));
    EXPECT_EQ(read_file(into / "a&b.zip"), "ampersand");
    EXPECT_EQ(read_file(into / kLongName), "long");
    EXPECT_EQ(read_file(into / "short.zip"), "short");
    EXPECT_EQ(time_of(into / "a&b.zip"), kFileTime);
    EXPECT_EQ(time_of(into / "short.zip"), kFileTime + 1);
    EXPECT_EQ(time_of(into / kLongName), kFileTime + 3);

    // Up to date: the second run fetches nothing.
    outcome = download(folder + "*.zip", into);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    for (const std::string& line : outcome.details)
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("File downloaded")));
  }
}

TEST_F(FolderPages, ListingsThatAreNotHtmlEndTheTransfer) {
  Server server;
  nginx_more(server);
  ASSERT_NE(server.port, 0) << "nginx did not start; its output is in " << conf_.path();
  for (const char* format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const std::string folder = fmt::format("http://127.0.0.1:{}/{}/", server.port, format);
    const TransferOutcome outcome = download(folder + "*.zip", dest_ / format);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message,
              fmt::format("ERROR, {}: the folder page is not HTML (Content-Type {}), its links cannot be read", folder,
                          std::string_view(format) == "json" ? "application/json" : "text/xml; charset=utf-8"));
    EXPECT_FALSE(fs::exists(dest_ / format / "short.zip"));
  }
}

TEST_F(FolderPages, NamesThatAreNotUtf8KeepTheirBytes) {
  // Latin-1 names, as an older server's disk holds them: two files, two copies, by their bytes.
  const fs::path latin = www_ / "latin";
  write_file(latin / "\xE9.zip", "e acute");
  write_file(latin / "\xE8.zip", "e grave");
  for (const auto& e : fs::recursive_directory_iterator(latin))
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(latin, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  Server server;
  apache(server);
  ASSERT_NE(server.port, 0) << "Apache did not start; its output is in " << conf_.path();
  const std::string folder = fmt::format("http://127.0.0.1:{}/latin/", server.port);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const TransferOutcome outcome = download(folder + "*.zip", dest_ / "latin");
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.details.size(), run == 0 ? 2u : 0u) << ::testing::PrintToString(outcome.details);
    EXPECT_EQ(read_file(dest_ / "latin" / "\xE9.zip"), "e acute");
    EXPECT_EQ(read_file(dest_ / "latin" / "\xE8.zip"), "e grave");
  }
  EXPECT_EQ(names_in(dest_ / "latin").size(), 2u);
}

TEST_F(FolderPages, APageInLatin1NamesItsFilesAsItsEncodingReadsThem) {
  // Apache serves the page's raw Latin-1 bytes as windows-1252; the files' names on disk are
  // UTF-8, as the requests that a browser makes of the links.
  const fs::path latin1 = www_ / "latin1";
  write_file(latin1 / "caf\xC3\xA9.zip", "e acute");
  write_file(latin1 / "caf\xC3\xA8.zip", "e grave");
  write_file(latin1 / "index.html",
             "<html><body><a href=\"caf\xE9.zip\">caf\xE9</a> <a href=\"caf&eacute;.zip\">again</a>"
             " <a href=\"caf\xE8.zip\">caf\xE8</a></body></html>");
  for (const auto& e : fs::recursive_directory_iterator(www_.path()))
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  Server server;
  apache(server);
  ASSERT_NE(server.port, 0) << "Apache did not start; its output is in " << conf_.path();
  const std::string folder = fmt::format("http://127.0.0.1:{}/latin1/", server.port);
  const TransferOutcome outcome = download(folder + "*.zip", dest_ / "latin1");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_THAT(outcome.details, ElementsAre("[1 / 2] File downloaded. " + folder + "caf%C3%A9.zip --> " +
                                               (dest_ / "latin1" / "caf\xC3\xA9.zip").string(),
                                           "[2 / 2] File downloaded. " + folder + "caf%C3%A8.zip --> " +
                                               (dest_ / "latin1" / "caf\xC3\xA8.zip").string()));
  EXPECT_EQ(read_file(dest_ / "latin1" / "caf\xC3\xA9.zip"), "e acute");
  EXPECT_EQ(read_file(dest_ / "latin1" / "caf\xC3\xA8.zip"), "e grave");
}

TEST_F(FolderPages, NamesWithoutADotAreFetched) {
  const fs::path rel = www_ / "rel";
  for (const char* name : {"LATEST", "README", "SHA256SUMS", "a.zip", ".hidden"}) write_file(rel / name, name);
  fs::create_directories(rel / "sub");
  Server server;
  rclone(server);
  ASSERT_NE(server.port, 0) << "rclone did not start; its output is in " << conf_.path();
  const std::string folder = fmt::format("http://127.0.0.1:{}/rel/", server.port);
  TransferOutcome outcome = download(folder + "*", dest_ / "all");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.details.size(), 4u) << ::testing::PrintToString(outcome.details);
  EXPECT_THAT(names_in(dest_ / "all"), ElementsAre("LATEST", "README", "SHA256SUMS", "a.zip"));
  EXPECT_EQ(read_file(dest_ / "all" / "SHA256SUMS"), "SHA256SUMS");
  outcome = download(folder + "LAT*", dest_ / "latest");
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_THAT(names_in(dest_ / "latest"), ElementsAre("LATEST"));
}

TEST_F(FolderPages, AFolderOnAServerThatRefusesHeadIsPassedOver) {
  // micro-httpd answers HEAD with 501 and links its folders without their "/": only the GET's
  // redirect tells the folder, run after run.
  const fs::path pub = www_ / "mh";
  write_file(pub / "a.csv", "a");
  write_file(pub / "dir.csv" / "in.txt", "in a folder");
  for (const auto& e : fs::recursive_directory_iterator(www_.path()))
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  Server server;
  micro_httpd(server);
  ASSERT_NE(server.port, 0) << "micro-httpd did not start; its output is in " << conf_.path();
  const std::string folder = fmt::format("http://127.0.0.1:{}/mh/", server.port);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const TransferOutcome outcome = download(folder + "*.csv", dest_ / "mh");
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.message, "");
    ASSERT_EQ(outcome.details.size(), 3u) << ::testing::PrintToString(outcome.details);
    EXPECT_THAT(outcome.details[0], ::testing::StartsWith("Ignoring download for " + folder + "a.csv."));
    EXPECT_EQ(outcome.details[1],
              "[1 / 2] File downloaded. " + folder + "a.csv --> " + (dest_ / "mh" / "a.csv").string());
    EXPECT_EQ(outcome.details[2], "[2 / 2] Folder passed over. " + folder + "dir.csv --> " + folder + "dir.csv/");
    EXPECT_EQ(read_file(dest_ / "mh" / "a.csv"), "a");
    EXPECT_FALSE(fs::exists(dest_ / "mh" / "dir.csv"));
  }
}

}  // namespace
}  // namespace qmr::transfer
