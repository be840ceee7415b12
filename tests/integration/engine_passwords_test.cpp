// Passwords against real FTP and HTTP peers: one typed into a source URL reaches no log and
// nothing the page is sent, and a stored one goes to its own server only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-config/config.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-test/files.hpp"
#include "qmr-test/process.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-test/transfer.hpp"
#include "qmr-test/wait.hpp"
#include "qmr-test/ws_client.hpp"

#include "engine_files_fixture.hpp"

namespace qmr {
namespace {

using namespace engine_files;

// A password typed into a source URL is the server's alone: the job logs, the service log
// and every progress text, log event and running status sent to the page show the URL
// without it, after downloads by FTP and HTTP from real peers and a source whose URL is not
// valid. The job and its view keep the source as typed.
TEST_F(EngineFiles, PasswordInASourceReachesNoLog) {
  fs::create_directories(dir / "ftp");
  test::write_file(dir / "ftp" / "f.txt", std::string(300'000, 'f'));
  test::Process ftp({"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "serve", "plain", (dir / "ftp").string(),
                     (dir / "ftp.port").string()},
                    dir / "ftp.out");
  test::Process web({"/usr/bin/python3", test::test_path(QMR_HTTP_PEER), (dir / "http.ports").string()}, dir / "http.out");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "ftp.port") && fs::exists(dir / "http.ports"); }))
      << test::read_file(dir / "ftp.out") << test::read_file(dir / "http.out");
  const int ftp_port = std::stoi(test::read_file(dir / "ftp.port"));
  const int http_port = std::stoi(test::read_file(dir / "http.ports"));

  // The peers' user is bob with the password "right".
  const struct {
    const char* id;
    std::string source;
  } sources[] = {
      {"ftp", fmt::format("ftp://bob:right@127.0.0.1:{}/f.txt", ftp_port)},
      {"http", fmt::format("http://bob:right@127.0.0.1:{}/file/h.txt", http_port)},
      {"invalid", "ftp://bob:right@127.0.0.1:x/f.txt"},
  };
  std::vector<domain::Job> jobs;
  for (const auto& s : sources) {
    domain::Job job = copy_job(s.id, std::string(s.id) + ".txt");
    job.mode = domain::JobMode::download;
    job.transfers[0].source = s.source;
    jobs.push_back(job);
  }
  write_config(jobs);
  start();

  test::WsClient page(test::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ASSERT_TRUE(page.open());
  const std::string snapshot = page.next_text();
  EXPECT_THAT(snapshot, HasSubstr("ftp://bob:right@127.0.0.1"));  // the view keeps the source as typed

  std::vector<std::string> shown;  // every progress text, log line and running status sent
  std::size_t ends = 0;
  for (const auto& s : sources) {
    auto started = command(port, fmt::format(R"({{"cmd":"run_now","id":"{}"}})", s.id));
    ASSERT_TRUE(started) << "run_now was not answered";
    while (ends < jobs.size()) {
      const auto message = nlohmann::json::parse(page.next_text());
      if (message.value("kind", "") != "event") continue;
      const auto& event = message["event"];
      const auto type = event.value("type", "");
      if (type == "progress") shown.push_back(event.value("status", ""));
      if (type == "job" && event["running"].is_string()) shown.push_back(event["running"]);
      if (type == "log") {
        shown.push_back(event.dump());
        if (event.dump().find(" END") != std::string::npos) {
          ++ends;
          break;
        }
      }
    }
  }
  ASSERT_EQ(ends, jobs.size());
  EXPECT_EQ(test::read_file(dir / "out" / "ftp.txt"), std::string(300'000, 'f'));
  EXPECT_TRUE(fs::exists(dir / "out" / "http.txt"));
  EXPECT_THAT(shown, testing::Contains(HasSubstr(" KB")));  // the progress texts were seen

  for (const auto& text : shown) EXPECT_THAT(text, Not(HasSubstr("right"))) << text;
  for (const auto& file : {paths.job_log_file("ftp"), paths.job_log_file("http"), paths.job_log_file("invalid"),
                           service_log_file(paths)}) {
    const std::string text = test::read_file(file);
    EXPECT_THAT(text, Not(HasSubstr("right"))) << file << ":\n" << text;
  }
  EXPECT_THAT(test::read_file(paths.job_log_file("ftp")),
              HasSubstr(fmt::format("DOWNLOADED ftp://127.0.0.1:{}/f.txt ---> ", ftp_port)));
  EXPECT_THAT(test::read_file(paths.job_log_file("invalid")), HasSubstr("ERROR, URL non valido: ftp://127.0.0.1:x/f.txt"));
  auto saved = config::load_config(paths.config_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find_job("ftp")->job.transfers[0].source, sources[0].source);
}

// A stored password goes to its own server only: a source that the page sends without a
// password keeps the stored one only when the FTP reader finds the same server and user in
// it. Two real FTP servers on loopback, G (where the password belongs) and E, both of which
// would take it; each records what it was sent.
TEST_F(EngineFiles, AStoredPasswordGoesOnlyToItsOwnServer) {
  fs::create_directories(dir / "ftp");
  test::write_file(dir / "ftp" / "a.txt", "from the server");
  std::vector<std::unique_ptr<test::Process>> peers;
  std::vector<int> ports;
  for (const char* name : {"g", "e"}) {
    const auto port_file = dir / (std::string(name) + ".port");
    peers.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{"/usr/bin/python3", test::test_path(QMR_FTP_PEER), "serve", "record",
                                 (dir / "ftp").string(), port_file.string()},
        dir / (std::string(name) + ".out")));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); })) << test::read_file(dir / "g.out");
    ports.push_back(std::stoi(test::read_file(port_file)));
  }
  const auto commands_of = [&](const char* name) {
    return test::read_file(dir / (std::string(name) + ".port.commands"));
  };
  start({"HOME=" + (dir / "home").string()});
  const auto save = [&](const std::string& source, const std::string& password) {
    nlohmann::json job = nlohmann::json::parse(test::job_json("pw", "Scarico"));
    job["transfers"] = {{{"enabled", true},
                         {"source", source},
                         {"user", "bob"},
                         {"password", password},
                         {"dest", (dir / "out" / "a.txt").string()},
                         {"from_folder", ""},
                         {"delete_dest_first", false},
                         {"passive", true}}};
    auto answer = command(port, nlohmann::json{{"cmd", "save_job"}, {"job", job}}.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  };
  const auto has_password = [&] {
    auto answer = exchange(port, "GET", "/api/snapshot");
    if (!answer) return false;
    auto snapshot = nlohmann::json::parse(answer->body);
    return snapshot["jobs"][0]["transfers"][0]["has_password"].get<bool>();
  };
  const struct {
    std::string source;
    bool kept;
  } cases[] = {
      {fmt::format("ftp://127.0.0.1:{}?@127.0.0.1:{}/a.txt", ports[0], ports[1]), false},
      {fmt::format("ftp://127.0.0.1:{}#@127.0.0.1:{}/a.txt", ports[0], ports[1]), false},
      {fmt::format("ftp://127.0.0.1:0{}/a.txt", ports[0]), true},  // G's port with a leading zero
  };
  const auto job_log = paths.job_log_file("pw");
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(dir / "g.port.commands");
    fs::remove(dir / "e.port.commands");
    fs::remove(dir / "out" / "a.txt");
    save(fmt::format("ftp://127.0.0.1:{}/a.txt", ports[0]), "right");
    save(c.source, "");
    EXPECT_EQ(has_password(), c.kept);
    run_to_end("pw", job_log, "DOWNLOAD END");
    ++runs;
    ASSERT_TRUE(test::eventually([&] {
      const std::string text = test::read_file(job_log);
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find("DOWNLOAD END", at)) != std::string::npos; ++at) ++n;
      return n == runs;
    }));
    EXPECT_THAT(commands_of("e"), Not(HasSubstr("PASS right")));
    if (c.kept) {
      EXPECT_THAT(commands_of("g"), HasSubstr("PASS right"));
      EXPECT_EQ(test::read_file(dir / "out" / "a.txt"), "from the server");
    } else {
      EXPECT_THAT(commands_of("e"), HasSubstr("USER bob"));  // it went there, without the password
      EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    }
  }
}

}  // namespace
}  // namespace qmr
