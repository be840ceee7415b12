// Stored passwords when the key file is not the one they were protected with: a real key
// file under a HOME of the test's own, a real configuration file, and the engine started on
// them. Nothing may be lost, nothing sent empty, and the service log must say why.
#include <sys/stat.h>

#include <functional>
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "qmr-config/config.hpp"
#include "qmr-config/secret.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-test/test_paths.hpp"

namespace qmr::engine {
namespace {

using namespace test;

std::filesystem::path key_under(const std::filesystem::path& home) {
  return home / ".config" / "qmr-server" / "secret.key";
}

// What the transfers of a run were given, in order: "source password".
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;

transfer::TransferOutcome recording_runner(const transfer::WorkItem& item, const transfer::ProgressCallback&,
                                           const transfer::DetailCallback&) {
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(item.source + " " + item.password);
  return {"", {}, true};
}

class PasswordsTest : public test::EngineFixture {
 protected:
  // The configuration as another HOME wrote it: job "a" with a password, job "b" without.
  // Returns the key it was protected with.
  std::string write_config_elsewhere() {
    test::TempDir* home = &homes_.emplace_back();
    EnvOverride other{"HOME", home->path().string()};
    write_config({make_job("a", "Alpha", k0800,
                           {make_transfer("ftp://one/x", "u1", "p1"), make_transfer("ftp://two/y", "u2", "")},
                           domain::JobMode::download),
                  make_job("b", "Beta", k0800, {make_transfer("/in", "", "")})});
    return read_file(key_under(home->path()));
  }

  std::string stored_text(const std::string& row = "Row1", int n = 1) const {
    auto doc = config::load_document(paths.config_file());
    const std::string* value = doc ? doc->section(row)->get(fmt::format("FileSource_Password{}", n)) : nullptr;
    return value ? *value : "";
  }

  std::filesystem::path key() const { return key_under(dir.path() / "home"); }

  std::list<test::TempDir> homes_;
};

// Whatever is wrong with the key file, the stored password stays: the view still shows it,
// a save of another job writes it back unchanged without a key, a new password is refused
// with the key file's name, no new key is made, and the right key opens it again.
TEST_F(PasswordsTest, AKeyThatCannotOpenThemLosesNoStoredPassword) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& key, const std::string& good)> make;
    bool key_usable;  // a key of its own, which protects new passwords
  };
  const Case cases[] = {
      {"missing", [](const auto&, const auto&) {}, false},
      {"another key", [](const auto& key, const auto&) { write_file(key, std::string(32, 'x')); }, true},
      {"truncated", [](const auto& key, const auto& good) { write_file(key, good.substr(0, 20)); }, false},
      {"a link to the right key",
       [](const auto& key, const auto& good) {
         write_file(key.parent_path() / "elsewhere.key", good);
         std::filesystem::create_symlink(key.parent_path() / "elsewhere.key", key);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir case_home;
    EnvOverride home_env{"HOME", case_home.path().string()};
    std::filesystem::remove(paths.config_file());
    const std::string good = write_config_elsewhere();
    const std::string protected_text = stored_text();
    ASSERT_THAT(protected_text, ::testing::StartsWith("qmr1:"));
    const auto key = key_under(case_home.path());
    std::filesystem::create_directories(key.parent_path());
    c.make(key, good);
    const auto key_kind = std::filesystem::symlink_status(key).type();

    EngineState state(engine_config());
    ASSERT_GE(state.log().size(), 2u);
    EXPECT_EQ(state.log()[0].message, "******** START *********");
    EXPECT_EQ(state.log()[1].message,
              "PASSWORDS NOT READ: 1 stored passwords cannot be opened with the key file " + key.string());
    const auto view = state.snapshot().jobs.at(0);
    ASSERT_EQ(view.id, "a");
    EXPECT_TRUE(view.transfers.at(0).has_password);
    EXPECT_FALSE(view.transfers.at(1).has_password);

    // A save that brings no new password: the stored text goes back as it was.
    auto beta = state.config().find_job("b")->job;
    beta.description = "Beta 2";
    EXPECT_EQ(run(state, command::SaveJob{beta}).result, Reply{reply::Done{}});
    auto alpha = state.config().find_job("a")->job;
    for (auto& t : alpha.transfers) t.password.clear();  // as the page sends them
    alpha.description = "Alpha 2";
    EXPECT_EQ(run(state, command::SaveJob{alpha}).result, Reply{reply::Done{}});
    EXPECT_EQ(stored_text(), protected_text);
    EXPECT_TRUE(state.snapshot().jobs.at(0).transfers.at(0).has_password);

    // A new password needs a usable key; without one it is refused, naming the key file,
    // and no new key is made in its place.
    auto out = run(state, command::SaveJob{make_job("", "Nuovo", k0800, {make_transfer("ftp://n/z", "u", "new")})});
    if (c.key_usable) {
      EXPECT_TRUE(out.result);
    } else {
      ASSERT_FALSE(out.result);
      const auto* internal = std::get_if<rejection::Internal>(&out.result.error());
      ASSERT_NE(internal, nullptr);
      EXPECT_THAT(internal->message, HasSubstr(key.string()));
    }
    EXPECT_EQ(std::filesystem::symlink_status(key).type(), key_kind);
    EXPECT_EQ(stored_text(), protected_text);

    // The right key back in its place: the next start opens the password.
    std::filesystem::remove(key);
    write_file(key, good);
    ::chmod(key.c_str(), 0600);
    EngineState restored(engine_config());
    EXPECT_EQ(restored.config().find_job("a")->job.transfers.at(0).password, "p1");
    // (What was protected meanwhile with the other key is now the one that cannot be opened.)
    EXPECT_EQ(config::count_sealed_passwords(restored.config().jobs), c.key_usable ? 1u : 0u);
  }
}

// A run never sends a password that could not be opened as an empty one: that transfer
// fails with the reason, the others run; once the key is back the next run has it.
TEST_F(PasswordsTest, ARunFailsTheTransferWhosePasswordCannotBeOpened) {
  write_config_elsewhere();
  EngineState state(engine_config(&recording_runner));
  g_seen.clear();
  const auto now = test::local_at(2026, 1, 5, 14);
  ASSERT_EQ(run(state, command::RunNow{"a"}, now).result, Reply{reply::Done{}});
  finish_runs(state, now, base);
  EXPECT_THAT(g_seen, ElementsAre("ftp://two/y "));
  const std::string log = read_file(paths.job_log_file("a"));
  EXPECT_THAT(log, HasSubstr("NOT DOWNLOADED ftp://one/x"));
  EXPECT_THAT(log, HasSubstr("ERROR, the stored password cannot be opened with the key file " + key().string()));
  EXPECT_TRUE(state.config().find_job("a")->last_error);

  // The key put back while the engine runs: the next run opens the stored text.
  write_file(key(), read_file(key_under(homes_.front().path())));
  ::chmod(key().c_str(), 0600);
  g_seen.clear();
  ASSERT_EQ(run(state, command::RunNow{"a"}, now).result, Reply{reply::Done{}});
  finish_runs(state, now, base);
  EXPECT_THAT(g_seen, ElementsAre("ftp://one/x p1", "ftp://two/y "));
}

TEST_F(PasswordsTest, AKeyOthersCanReadIsUsedWithOneWarning) {
  write_config({make_job("a", "Alpha", k0800, {make_transfer("ftp://one/x", "u1", "p1")})});
  // A fresh HOME holding the same key, readable by group and others.
  test::TempDir loose;
  EnvOverride home_env{"HOME", loose.path().string()};
  const auto loose_key = key_under(loose.path());
  write_file(loose_key, read_file(key()));
  ASSERT_EQ(::chmod(loose_key.c_str(), 0644), 0);

  EngineState state(engine_config());
  EXPECT_EQ(state.config().find_job("a")->job.transfers.at(0).password, "p1");
  ASSERT_EQ(state.log().size(), 2u);
  EXPECT_EQ(state.log()[1].message, "KEY FILE " + loose_key.string() + " IS READABLE BY OTHER USERS");
  auto out = run(state, command::SaveJob{make_job("", "Nuovo", k0800, {make_transfer("ftp://n/z", "u", "new")})});
  ASSERT_TRUE(out.result);
  EXPECT_THAT(test::tags(out.events), ElementsAre("order", "log", "job"));  // no second warning
}

// A stored password follows its login: a save that changes only the folder or file of a
// source keeps it (and the next run logs in with it); a change of scheme, host, port or
// user, in the URL or in the user field, drops it. The transfer is first in a job of two, so
// the other stored password is never the one that a changed transfer takes instead.
TEST_F(PasswordsTest, AStoredPasswordStaysWithItsLoginAndNeverPassesToAnother) {
  struct Case {
    const char* source;
    const char* user;
    bool kept;
  };
  const Case cases[] = {
      {"ftp://srv:2121/in/a.txt", "bob", true},
      {"ftp://srv:2121/out/other/*.zip", "bob", true},
      {"FTP://Srv:2121/in/a.txt", "bob", true},
      {"ftps://srv:2121/in/a.txt", "bob", false},
      {"ftp://elsewhere:2121/in/a.txt", "bob", false},
      {"ftp://srv:21/in/a.txt", "bob", false},
      {"ftp://srv/in/a.txt", "bob", false},
      {"ftp://srv:2121/in/a.txt", "eve", false},
      {"ftp://srv:2121/in/a.txt", "", false},
      {"ftp://eve@srv:2121/in/a.txt", "bob", false},
      {"ftp://srv:2121.evil/in/a.txt", "bob", false},
      {"/in/a.txt", "bob", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.user);
    std::filesystem::remove(paths.config_file());
    write_config({make_job("a", "Alpha", k0800,
                           {make_transfer("ftp://srv:2121/in/a.txt", "bob", "p1"),
                            make_transfer("https://web.example/x", "ann", "p2")},
                           domain::JobMode::download)});
    EngineState state(engine_config(&recording_runner));
    auto job = state.config().find_job("a")->job;
    for (auto& t : job.transfers) t.password.clear();  // as the page sends them
    job.transfers[0].source = c.source;
    job.transfers[0].user = c.user;
    ASSERT_EQ(run(state, command::SaveJob{job}).result, Reply{reply::Done{}});
    const std::string expected = c.kept ? "p1" : "";
    EXPECT_EQ(state.snapshot().jobs.at(0).transfers.at(0).has_password, c.kept);
    EXPECT_EQ(config::load_config(paths.config_file())->find_job("a")->job.transfers.at(0).password, expected);
    EXPECT_EQ(config::load_config(paths.config_file())->find_job("a")->job.transfers.at(1).password, "p2");

    g_seen.clear();
    const auto now = test::local_at(2026, 1, 5, 14);
    ASSERT_EQ(run(state, command::RunNow{"a"}, now).result, Reply{reply::Done{}});
    finish_runs(state, now, base);
    EXPECT_THAT(g_seen, ElementsAre(std::string(c.source) + " " + expected, "https://web.example/x p2"));
  }
}

// One table of cases for the engine and the page's copy of its rule (tests/web): the source
// is read as the transfer reads it, so a password stays only where the transfer would send
// it to the same server as the same user.
TEST_F(PasswordsTest, TheSharedTableOfLogins) {
  const auto table = nlohmann::json::parse(read_file(qmr::test::test_path(QMR_LOGIN_CASES)));
  ASSERT_GE(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c.dump());
    std::filesystem::remove(paths.config_file());
    const auto text = [&](const char* which, std::size_t i) { return c.at(which).at(i).template get<std::string>(); };
    write_config({make_job("a", "Alpha", k0800, {make_transfer(text("stored", 0), text("stored", 1), "p1")},
                           domain::JobMode::download)});
    EngineState state(engine_config(&recording_runner));
    auto job = state.config().find_job("a")->job;
    job.transfers[0] = make_transfer(text("edited", 0), text("edited", 1), "");
    ASSERT_EQ(run(state, command::SaveJob{job}).result, Reply{reply::Done{}});
    const bool kept = c.at("kept").template get<bool>();
    EXPECT_EQ(state.snapshot().jobs.at(0).transfers.at(0).has_password, kept);
    EXPECT_EQ(config::load_config(paths.config_file())->find_job("a")->job.transfers.at(0).password, kept ? "p1" : "");
  }
}

}  // namespace
}  // namespace qmr::engine
