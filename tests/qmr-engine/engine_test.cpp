// The engine state driven by hand: start-up from real files, the service log, the saves,
// and real runs of local copies started by ticks at chosen local date-times and monotonic
// instants (no waiting for schedules; only for the runs themselves).
#include "qmr-engine/engine_state.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmr-config/config.hpp"
#include "qmr-config/stats.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/runtime.hpp"
#include "qmr-test/engine_events.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::engine {
namespace {

using namespace std::chrono_literals;
using namespace test;
using qmr::test::log_texts;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The unnamed instance, started with an empty command line; its states run on the driven clock.
class EngineTest : public test::EngineFixture {
 protected:
  EngineTest() : EngineFixture("", "") {}

  std::filesystem::path in(const std::string& name) const { return dir.path() / "in" / name; }
  std::filesystem::path out(const std::string& name) const { return dir.path() / "out" / name; }

  // A copy job of one transfer, due every day at `time_from`.
  static domain::Job copy_job(const std::string& id, const std::string& description, std::int64_t time_from,
                              const std::filesystem::path& source, const std::string& dest) {
    domain::Job job;
    job.id = id;
    job.mode = domain::JobMode::file_copy;
    job.description = description;
    job.days = 0x7F;
    job.time_from = time_from;
    job.time_to = 86'399'000;
    job.transfers.push_back(domain::Transfer{true, source.string(), "", "", dest, "", false, true, "", false});
    return job;
  }

  // An active watchdog that sends nowhere: failure mails are queued, nothing leaves.
  static config::WatchdogSettings quiet_watchdog() { return {true, "", 0, 2000, "L"}; }

  // A state that books its retries by the driven clock, its runs carried out by `runner`.
  EngineState start(TransferRunner runner = nullptr) { return EngineState(driven_config(runner)); }

  std::string job_log(const std::string& id) const { return read_file(paths.job_log_file(id)); }

  // Three copy jobs c0, c1, c2 due at 08:00:02, saved, and a state whose ticks start one due
  // job each, as a burst cut by the start budget does; ticked once on time at 08:00.
  std::vector<domain::Job> write_cut_burst_jobs() {
    write_file(in("a.txt"), "payload");
    std::vector<domain::Job> jobs;
    for (int n = 0; n < 3; ++n) {
      jobs.push_back(copy_job(fmt::format("c{}", n), fmt::format("Copy {}", n), k0800 + 2'000, in("a.txt"),
                              out(fmt::format("c{}.txt", n)).string()));
    }
    write_config(jobs);
    return jobs;
  }
  EngineState start_one_start_per_tick() {
    EngineConfig config = driven_config();
    config.tick_start_budget = std::chrono::nanoseconds(0);
    EngineState state(std::move(config));
    EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8), base).empty());
    return state;
  }
  // Ends the runs in progress by draining their messages, not by more ticks, so that the
  // next tick meets them ended.
  static void end_runs(EngineState& state, LocalDateTime now) {
    EXPECT_TRUE(test::eventually(
        [&] {
          state.drain_run_messages(now);
          return state.running().empty();
        },
        60s));
  }

  // The events less the service-log lines of a late tick: a test that moves both clocks on
  // by minutes makes a tick that late, and it says so.
  static NumberedEvents without_lateness(NumberedEvents events) {
    std::erase_if(events, [](const NumberedEvent& e) {
      const auto* log = std::get_if<event::Log>(&e.second);
      return log != nullptr && log->line.message.find(" s LATE") != std::string::npos;
    });
    return events;
  }
  std::string service_file(const std::string& date) const { return read_file(paths.log_dir / (date + ".log")); }
};

// 2026-01-05 is a Monday.

TEST_F(EngineTest, FirstStartWithNothing) {
  EngineState state = start();
  EXPECT_TRUE(state.config().jobs.empty());
  EXPECT_EQ(state.config().watchdog, config::WatchdogSettings{});
  EXPECT_EQ(state.config().watchdog.interval, 2000u);
  ASSERT_EQ(state.log().size(), 1u);
  EXPECT_EQ(state.log().front().message, "******** START *********");
  EXPECT_TRUE(state.pending_events().empty());  // start-up events are nobody's

  const auto at = state.log().front().at;
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  const auto file = fmt::format("{:04}{:02}{:02}", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
  EXPECT_EQ(service_file(file), joblog_time_text(at) + " ******** START *********\r\n");
  EXPECT_EQ(state.snapshot().log, std::vector<LogLine>{state.log().front()});

  state.shutdown();
  EXPECT_EQ(state.log().back().message, "******** END *********");
  EXPECT_TRUE(state.pending_events().empty());
}

TEST_F(EngineTest, UnreadableConfigurationIsKeptBesideItself) {
  const std::string broken = "<Settings><Row1><Id>a</Id></Wrong></Settings>";
  write_file(paths.config_file(), broken);

  EngineState state = start();
  EXPECT_TRUE(state.config().jobs.empty());
  EXPECT_EQ(state.config().watchdog, config::WatchdogSettings{});
  ASSERT_EQ(state.log().size(), 2u);
  EXPECT_EQ(state.log()[0].message, "******** START *********");
  EXPECT_THAT(state.log()[1].message, HasSubstr("CONFIGURATION NOT READ (xml: "));
  EXPECT_THAT(state.log()[1].message, HasSubstr("COPY KEPT AS " + paths.data_dir.string()));

  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(paths.data_dir)) {
    if (entry.path().extension() == ".bad") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].filename().string(), ::testing::StartsWith("Quillmere_Configuration.xml."));
  EXPECT_THAT(state.log()[1].message, EndsWith(copies[0].string()));

  // The next save writes the (empty) list; the copy stays as it was.
  ASSERT_TRUE(state.save_config());
  EXPECT_EQ(read_file(copies[0]), broken);
  EXPECT_NE(read_file(paths.config_file()), broken);

  // A second start from the same broken file within the same second keeps both copies.
  write_file(paths.config_file(), broken);
  EngineState again(engine_config());
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(paths.data_dir))
    count += entry.path().extension() == ".bad";
  EXPECT_EQ(count, 2u);
}

// A file cut short from outside (this program's saves close every element) loads what it
// holds, but says so and keeps the file as it was read before any save replaces it. A whole
// file says nothing and leaves no copy.
TEST_F(EngineTest, DamagedConfigurationIsLoadedSaidAndKept) {
  auto b = make_job("b", "Beta", 9 * 3'600'000, {make_transfer("/in/b1", "", ""), make_transfer("/in/b2", "", "")});
  write_config({make_job("a", "Alpha", k0800, {make_transfer("/in/a", "", "")}), b,
                make_job("c", "Gamma", 10 * 3'600'000, {make_transfer("/in/c", "", "")})});
  const std::string whole = read_file(paths.config_file());
  const auto cut_before = [&](std::string_view marker) { return whole.substr(0, whole.find(marker)); };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ids;
    std::size_t b_transfers;
    std::size_t left_open;  // 0: no note, no copy
  };
  const Case cases[] = {
      {"whole", whole, {"a", "b", "c"}, 2, 0},
      {"between rows", cut_before("<Row3>"), {"a", "b"}, 2, 1},
      {"inside a row, between transfers", cut_before("<Enabled2>"), {"a", "b"}, 1, 2},
      {"inside a value", cut_before("/in/b2") + "/in/b", {"a", "b"}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(paths.data_dir);
    write_file(paths.config_file(), c.text);
    EngineState state = start();
    std::vector<std::string> ids;
    for (const auto& entry : state.config().jobs) ids.push_back(entry.job.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(state.config().find_job("b")->job.transfers.size(), c.b_transfers);

    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(paths.data_dir)) {
      if (entry.path().extension() == ".bad") copies.push_back(entry.path());
    }
    if (c.left_open == 0) {
      EXPECT_EQ(state.log().size(), 1u);
      EXPECT_THAT(copies, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(state.log().size(), 2u);
    EXPECT_EQ(state.log()[1].message, fmt::format("CONFIGURATION DAMAGED (ELEMENTS LEFT OPEN AT ITS END: {}): {} JOBS "
                                                  "READ, COPY KEPT AS {}",
                                                  c.left_open, c.ids.size(), copies[0].string()));
    // The next save writes what was read; the copy keeps what was there.
    ASSERT_TRUE(state.save_config());
    EXPECT_EQ(read_file(copies[0]), c.text);
    EXPECT_NE(read_file(paths.config_file()), c.text);
  }
}

// A job id from the file that cannot name a file in the log folder gets a new id, said in
// the service log and saved, so that no command reaches a file outside that folder.
TEST_F(EngineTest, IdsThatCannotNameALogFileGetNewOnes) {
  const std::string long_id(201, 'x');
  write_config({copy_job("../../victim", "V", k0800, in("x"), out("x").string()),
                copy_job(long_id, "L", k0800, in("x"), out("x").string()),
                copy_job("ok", "O", k0800, in("x"), out("x").string())});
  const auto victim = dir.path() / "victim.txt";
  write_file(victim, "keep");

  EngineState state = start();
  ASSERT_EQ(state.config().jobs.size(), 3u);
  const std::string v = state.config().jobs[0].job.id;
  const std::string l = state.config().jobs[1].job.id;
  EXPECT_EQ(v.size(), 36u);
  EXPECT_EQ(l.size(), 36u);
  EXPECT_EQ(state.config().jobs[2].job.id, "ok");
  ASSERT_EQ(state.log().size(), 3u);
  EXPECT_EQ(state.log()[1].message, "JOB ID NOT VALID (../../victim): NEW ID " + v);
  EXPECT_EQ(state.log()[2].message, "JOB ID NOT VALID (" + long_id + "): NEW ID " + l);
  auto saved = config::load_config(paths.config_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->jobs[0].job.id, v);
  EXPECT_EQ(saved->jobs[1].job.id, l);

  const auto now = local_at(2026, 1, 5, 9);
  for (const auto& id : {v, l, std::string("ok")}) {
    state.handle_command(ClientMessage{1, command::RunNow{id}}, now);
    finish_runs(state, now, base);
    EXPECT_TRUE(std::filesystem::exists(paths.job_log_file(id)));
    state.handle_command(ClientMessage{2, command::DeleteJob{id}}, now);
  }
  EXPECT_TRUE(state.config().jobs.empty());
  EXPECT_EQ(read_file(victim), "keep");
}

// Links planted at the names of the files the engine writes are never written through:
// the service log, a job log and the configuration's temporary sibling.
TEST_F(EngineTest, FilesAreNeverWrittenThroughAPlantedLink) {
  write_config({copy_job("a", "A", k0800, in("x"), out("x").string())});
  write_file(in("x"), "data");
  const auto victim = dir.path() / "victim";
  write_file(victim, "keep");
  const auto now = local_now();
  const auto day = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now)};
  const auto service_file =
      paths.log_dir / fmt::format("{:04}{:02}{:02}.log", int{day.year()}, unsigned{day.month()}, unsigned{day.day()});
  std::filesystem::create_directories(paths.log_dir);
  std::filesystem::create_symlink(victim, service_file);
  std::filesystem::create_symlink(victim, paths.job_log_file("a"));
  std::filesystem::create_symlink(victim, config::temporary_path(paths.config_file()));

  EngineState state = start();
  state.handle_command(ClientMessage{1, command::RunNow{"a"}}, now);
  finish_runs(state, now, base);
  EXPECT_EQ(read_file(out("x")), "data");
  ASSERT_TRUE(state.save_config());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(service_file));
  EXPECT_FALSE(std::filesystem::exists(config::temporary_path(paths.config_file())));
  EXPECT_EQ(config::load_config(paths.config_file())->jobs.at(0).job.id, "a");
}

// A FIFO where the configuration or the statistics should be is a file that cannot be
// read: the engine starts at once instead of waiting for a writer for ever.
TEST_F(EngineTest, AConfigurationOrStatisticsFileThatIsNotARegularFileIsUnreadable) {
  write_config({copy_job("a", "A", k0800, in("x"), out("x").string())});
  for (const auto& fifo : {paths.stats_file(), paths.config_file()}) {
    SCOPED_TRACE(fifo.filename().string());
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto started = std::async(std::launch::async, [this] {
      EngineState state(engine_config());
      return std::pair{state.config().jobs.size(), state.log().back().message};
    });
    if (started.wait_for(10s) != std::future_status::ready) {
      // Let the stuck reader go before failing.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "the engine waited on a FIFO";
    }
    const auto [jobs, last_line] = started.get();
    if (fifo == paths.stats_file()) {
      EXPECT_EQ(jobs, 1u);
    } else {
      EXPECT_EQ(jobs, 0u);
      EXPECT_THAT(last_line, HasSubstr("CONFIGURATION NOT READ (not a regular file)"));
    }
  }
}

TEST_F(EngineTest, StartUpReadsStatisticsAndLastErrors) {
  write_config(
      {copy_job("a", "A", k0800, in("x"), out("x").string()), copy_job("b", "B", k0800, in("y"), out("y").string())});
  std::vector<config::JobEntry> stats{{copy_job("a", "A", k0800, in("x"), ""), local_at(2026, 1, 4, 8), false}};
  ASSERT_TRUE(config::save_stats(stats, paths.stats_file()));
  write_file(paths.job_log_file("b"), "ok" + kSep + "10:00:00.000 NOT COPIED x y\r\n" + kSep);

  EngineState state = start();
  ASSERT_EQ(state.config().jobs.size(), 2u);
  EXPECT_EQ(state.config().jobs[0].last_execution, local_at(2026, 1, 4, 8));
  EXPECT_EQ(state.config().jobs[1].last_execution, std::nullopt);
  EXPECT_FALSE(state.config().jobs[0].last_error);
  EXPECT_TRUE(state.config().jobs[1].last_error);
}

TEST_F(EngineTest, ServiceLogFilesAndMemory) {
  EngineState state = start();
  state.service_log("late", local_at(2026, 1, 5, 23, 59, 59, 999));
  state.service_log("early", local_at(2026, 1, 6, 0, 0, 0, 4));
  state.service_log("two\nlines", local_at(2026, 1, 6, 0, 0, 1));
  EXPECT_EQ(service_file("20260105"), "23:59:59.999 late\r\n");
  // A line break inside a message is shown, not written: one message, one line of the file.
  EXPECT_EQ(service_file("20260106"), "00:00:00.004 early\r\n00:00:01.000 two\\nlines\r\n");
  const auto events = state.take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<event::Log>(events[1].second).line, (LogLine{local_at(2026, 1, 6, 0, 0, 0, 4), "early"}));

  // START plus 500 more: memory keeps lines 2 to 501, the file keeps everything.
  for (int i = 0; i < 497; ++i) state.service_log(fmt::format("line {}", i), local_at(2026, 2, 1, 10));
  ASSERT_EQ(state.log().size(), 500u);
  EXPECT_EQ(state.log().front().message, "late");
  EXPECT_EQ(state.log().back().message, "line 496");
  EXPECT_EQ(count_of(service_file("20260201"), "\r\n"), 497u);
}

TEST_F(EngineTest, ServiceLogWithoutALogFolder) {
  write_file(paths.log_dir, "a plain file where the log folder should be");
  EngineState state = start();
  state.service_log("still here", local_at(2026, 1, 5, 9));
  EXPECT_EQ(state.log().back().message, "still here");
  EXPECT_THAT(log_texts(state.take_events()), ElementsAre("still here"));
}

TEST_F(EngineTest, SavesConfigurationAndStatistics) {
  write_config({copy_job("a", "A", k0800, in("x"), out("x").string()),
                copy_job("b", "B", 9 * 3'600'000, in("y"), out("y").string())},
               {true, "127.0.0.1", 9, 1500, "lab"});
  EngineState state = start();
  ASSERT_TRUE(state.save_config());
  auto reloaded = config::load_config(paths.config_file());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->watchdog, (config::WatchdogSettings{true, "127.0.0.1", 9, 1500, "lab"}));
  ASSERT_EQ(reloaded->jobs.size(), 2u);
  EXPECT_EQ(reloaded->jobs[1].job, state.config().jobs[1].job);

  state.save_stats();
  auto stats = config::load_document(paths.stats_file());
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->sections.size(), 2u);
  EXPECT_EQ(stats->sections[0].name, "Row1");
  EXPECT_EQ(stats->sections[1].get_string("LastExecution"), "0001-01-01 00:00:00");
  EXPECT_EQ(stats->sections[1].get_string("Id"), "b");
}

TEST_F(EngineTest, FailedConfigurationSaveIsInternalWithTheSystemText) {
  std::filesystem::create_directories(config::temporary_path(paths.config_file()));  // the save's sibling is a folder
  EngineState state = start();
  auto saved = state.save_config();
  ASSERT_FALSE(saved);
  ASSERT_TRUE(std::holds_alternative<rejection::Internal>(saved.error()));
  EXPECT_EQ(std::get<rejection::Internal>(saved.error()).message,
            std::make_error_code(std::errc::is_a_directory).message());
}

TEST_F(EngineTest, DueJobRunsOncePerSlot) {
  write_file(in("a.txt"), "payload");
  // The destination names the second at which the paths were resolved.
  write_config({copy_job("j1", "Copy A", k0800, in("a.txt"), out("a-<ss>.txt").string())});
  EngineState state = start();

  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 7, 59, 59), base).empty());  // not yet

  // Three seconds after the slot: the run shows the slot's time, the paths the tick's.
  const auto now = local_at(2026, 1, 5, 8, 0, 3, 250);
  auto started = tick(state, now, base);
  EXPECT_THAT(tags(started), ElementsAre("log", "job"));
  EXPECT_THAT(log_texts(started), ElementsAre("AUTOMATIC COPY FILE [08:00:00] Copy A"));
  const auto& view = *std::get<event::Job>(started[1].second).view;
  EXPECT_EQ(view.running, std::optional<std::string>(""));
  EXPECT_EQ(state.config().jobs[0].last_execution, now);
  ASSERT_TRUE(state.running().contains("j1"));
  EXPECT_EQ(state.running().at("j1").scheduled_time, k0800);

  auto ended = finish_runs(state, now, base);
  EXPECT_THAT(tags(ended), ElementsAre("progress", "log", "job"));
  EXPECT_EQ(std::get<event::Progress>(ended[0].second).status, "Copying....");
  EXPECT_THAT(log_texts(ended), ElementsAre("COPY FILE END [08:00:00] Copy A"));
  EXPECT_FALSE(std::get<event::Job>(ended[2].second).view->running.has_value());
  EXPECT_EQ(read_file(out("a-03.txt")), "payload");

  EXPECT_EQ(job_log("j1"),
            "08:00:03.250 AUTOMATIC START AT lunedì 5 gennaio 2026   08:00:00\r\n"
            "08:00:03.250          Copy A\r\n"
            "\r\n"
            "08:00:03.250 COPIED " +
                in("a.txt").string() + " " + out("a-03.txt").string() +
                "\r\n"
                "\r\n"
                "08:00:03.250 COPY FILE END\r\n" +
                kSep);
  EXPECT_FALSE(state.config().jobs[0].last_error);
  EXPECT_TRUE(state.retries().empty());
  // The run's end wrote the statistics with the run's start.
  auto stats = config::load_document(paths.stats_file());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->sections.at(0).get_string("LastExecution"), "2026-01-05 08:00:03");

  // Later within the slot's window: not again. The next day: again.
  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8, 0, 5), base).empty());
  EXPECT_THAT(tags(tick(state, local_at(2026, 1, 6, 8, 0, 1), base)), ElementsAre("log", "job"));
  finish_runs(state, local_at(2026, 1, 6, 8, 0, 1), base);
  EXPECT_EQ(count_of(job_log("j1"), "START AT"), 2u);
}

// A tick 20 s late by the monotonic clock (the host held by a burst of starts) runs every
// job whose slot it passed over, once, late: dated by its slot, its paths resolved as a tick
// on time would have. Later ticks run none of them again; the job due after it runs on time.
TEST_F(EngineTest, ALateTickRunsEachSlotItPassedOverOnce) {
  write_file(in("a.txt"), "payload");
  const std::vector<int> offsets = {2, 5, 12, 19, 26};
  std::vector<domain::Job> jobs;
  for (int s : offsets) {
    jobs.push_back(copy_job(fmt::format("c{}", s), fmt::format("Copy +{}", s), k0800 + s * 1000, in("a.txt"),
                            out(fmt::format("c{}-<ss>.txt", s)).string()));
  }
  write_config(jobs);
  EngineState state = start();
  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8), base).empty());

  const auto late = local_at(2026, 1, 5, 8, 0, 20);
  EXPECT_THAT(log_texts(tick(state, late, base + 20s)),
              ElementsAre("AUTOMATIC COPY FILE [08:00:02] Copy +2", "AUTOMATIC COPY FILE [08:00:05] Copy +5",
                          "AUTOMATIC COPY FILE [08:00:12] Copy +12", "AUTOMATIC COPY FILE [08:00:19] Copy +19"));
  finish_runs(state, late, base + 20s);
  // Ticks on time after it, up to past the last slot's window.
  for (int quarter = 1; quarter <= 60; ++quarter) {
    tick(state, late + quarter * 250ms, base + 20s + quarter * 250ms);
    finish_runs(state, late + quarter * 250ms, base + 20s + quarter * 250ms);
  }
  for (int s : offsets) {
    SCOPED_TRACE(s);
    const std::string log = job_log(fmt::format("c{}", s));
    EXPECT_EQ(count_of(log, " AUTOMATIC START AT "), 1u) << log;
    EXPECT_THAT(log, HasSubstr(fmt::format("START AT lunedì 5 gennaio 2026   08:00:{:02}\r\n", s)));
    EXPECT_EQ(read_file(out(fmt::format("c{}-{:02}.txt", s, s))), "payload");
  }
  EXPECT_THAT(job_log("c12"), ::testing::StartsWith("08:00:20.000 AUTOMATIC START AT "));
  EXPECT_THAT(job_log("c26"), ::testing::StartsWith("08:00:26.000 AUTOMATIC START AT "));
}

// A late tick whose start budget runs out leaves the rest to the next, which judges the
// same instants again: a run started for its slot, and ended since, is not started again for
// that slot. Here the budget lets one start through per tick.
TEST_F(EngineTest, ALateBurstCutByTheStartBudgetRunsEachJobOnce) {
  const auto jobs = write_cut_burst_jobs();
  EngineState state = start_one_start_per_tick();
  auto now = local_at(2026, 1, 5, 8, 0, 20);
  auto instant = base + 20s;
  for (int quarter = 0; quarter < 12; ++quarter, now += 250ms, instant += 250ms) {
    tick(state, now, instant);
    end_runs(state, now);
  }
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.id);
    EXPECT_EQ(count_of(job_log(job.id), " AUTOMATIC START AT "), 1u) << job_log(job.id);
    EXPECT_EQ(read_file(out(job.id + ".txt")), "payload");
  }
}

// A run by hand, or a job deleted and saved again under its id, between two slices of a cut
// burst: the slot already run is not run again when the next slice judges its instants once
// more, and the job saved anew under a run job's id, which never ran itself, still runs.
TEST_F(EngineTest, ARunByHandOrAJobSavedAgainBetweenTheSlicesOfACutBurst) {
  const auto jobs = write_cut_burst_jobs();
  EngineState state = start_one_start_per_tick();
  auto now = local_at(2026, 1, 5, 8, 0, 20);
  auto instant = base + 20s;
  tick(state, now, instant);  // c0 for its slot; c1 and c2 wait for the next slices
  end_runs(state, now);
  ASSERT_TRUE(run(state, command::RunNow{"c0"}, now).result);
  end_runs(state, now);
  const auto next_slice = [&] {
    now += 250ms;
    instant += 250ms;
    tick(state, now, instant);
    end_runs(state, now);
  };
  next_slice();
  ASSERT_EQ(count_of(job_log("c1"), " AUTOMATIC START AT "), 1u) << job_log("c1");
  ASSERT_TRUE(run(state, command::DeleteJob{"c1"}, now).result);
  ASSERT_TRUE(run(state, command::SaveJob{jobs[1]}, now).result);
  for (int quarter = 0; quarter < 12; ++quarter) next_slice();
  EXPECT_EQ(count_of(job_log("c0"), " AUTOMATIC START AT "), 1u) << job_log("c0");
  EXPECT_EQ(count_of(job_log("c0"), " MANUAL START AT "), 1u) << job_log("c0");
  for (const auto& id : {"c1", "c2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count_of(job_log(id), " AUTOMATIC START AT "), 1u) << job_log(id);
    EXPECT_EQ(read_file(out(std::string(id) + ".txt")), "payload");
  }
}

// Past the bound a late tick runs the slots of its last 60 s and says which older ones it
// missed; a step of the wall clock is no lateness: the slots it jumps over are not run.
TEST_F(EngineTest, ALateTickPastTheBoundMissesOlderSlotsWithALine) {
  write_file(in("a.txt"), "payload");
  write_config({copy_job("c30", "Copy +30", k0800 + 30'000, in("a.txt"), out("c30.txt").string()),
                copy_job("c90", "Copy +90", k0800 + 90'000, in("a.txt"), out("c90.txt").string()),
                copy_job("h", "Half past", k0800 + 1'800'000, in("a.txt"), out("h.txt").string())});
  EngineState state = start();
  tick(state, local_at(2026, 1, 5, 8), base);
  const auto late = local_at(2026, 1, 5, 8, 2);
  EXPECT_THAT(
      log_texts(tick(state, late, base + 120s)),
      ElementsAre("TICK 120 s LATE: SLOTS FROM 08:00:00 TO 08:01:00 NOT RUN",
                  "SLOT MISSED, TICK 120 s LATE [08:00:30] Copy +30", "AUTOMATIC COPY FILE [08:01:30] Copy +90"));
  finish_runs(state, late, base + 120s);
  EXPECT_FALSE(std::filesystem::exists(paths.job_log_file("c30")));

  // The wall clock set forward by hand past 08:30: a quarter of a second by the monotonic clock.
  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8, 31), base + 120s + 250ms).empty());
  EXPECT_FALSE(std::filesystem::exists(paths.job_log_file("h")));
}

TEST_F(EngineTest, FailingJobIsRetriedThenMailed) {
  auto job = copy_job("j1", "Nightly", k0800, in("missing.txt"), out("<ss>.txt").string());
  job.max_retry = 2;
  job.retry_wait = 60'000;
  write_config({job}, quiet_watchdog());
  EngineState state = start();

  auto first = local_at(2026, 1, 5, 8, 0, 3);
  tick(state, first, base);
  auto ended = finish_runs(state, first, base);
  EXPECT_THAT(log_texts(ended), ElementsAre("COPY FILE END WITH ERRORS [08:00:00] Nightly"));
  ASSERT_EQ(state.retries().size(), 1u);
  EXPECT_EQ(state.retries()[0].count, 1u);
  EXPECT_EQ(state.retries()[0].scheduled_time, k0800);
  ASSERT_TRUE(state.retries()[0].next_attempt);
  EXPECT_EQ(*state.retries()[0].next_attempt, base + 60s);
  EXPECT_TRUE(state.config().jobs[0].last_error);

  // Before its time nothing starts.
  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8, 0, 30), base + 30s).empty());

  auto second = local_at(2026, 1, 5, 8, 1, 10);
  EXPECT_THAT(log_texts(tick(state, second, base + 70s)), ElementsAre("AUTOMATIC COPY FILE [08:00:00] Nightly"));
  EXPECT_FALSE(state.retries()[0].next_attempt);
  finish_runs(state, second, base + 70s);
  ASSERT_EQ(state.retries().size(), 1u);
  EXPECT_EQ(state.retries()[0].count, 2u);
  EXPECT_TRUE(state.watchdog_client().queued().empty());

  auto third = local_at(2026, 1, 5, 8, 2, 20);
  tick(state, third, base + 140s);
  finish_runs(state, third, base + 140s);
  EXPECT_TRUE(state.retries().empty());
  ASSERT_EQ(state.watchdog_client().queued().size(), 1u);
  EXPECT_THAT(state.watchdog_client().queued()[0],
              EndsWith("/COMMAND:MAIL-SEND /ERR:1 \"/VALUE:Error downloading (Retry 2 / 2) Nightly\""));

  // Every retry resolves at the first run's slot (second 00); the first run at its tick.
  const auto log = job_log("j1");
  EXPECT_THAT(log, HasSubstr("08:00:03.000 AUTOMATIC START AT lunedì 5 gennaio 2026   08:00:00\r\n"));
  EXPECT_THAT(log, HasSubstr("08:01:10.000 AUTOMATIC START AT lunedì 5 gennaio 2026   08:00:00 (Retry 1 / 2)\r\n"));
  EXPECT_THAT(log, HasSubstr("08:02:20.000 AUTOMATIC START AT lunedì 5 gennaio 2026   08:00:00 (Retry 2 / 2)\r\n"));
  EXPECT_EQ(count_of(log, "NOT COPIED " + in("missing.txt").string() + " " + out("03.txt").string()), 1u);
  EXPECT_EQ(count_of(log, "NOT COPIED " + in("missing.txt").string() + " " + out("00.txt").string()), 2u);
  EXPECT_EQ(count_of(log, "COPY FILE END\r\n" + kSep), 3u);

  // No more retries after the mail.
  EXPECT_TRUE(without_lateness(tick(state, local_at(2026, 1, 5, 8, 5), base + 400s)).empty());
}

TEST_F(EngineTest, FailureWithoutRetriesMailsAtOnce) {
  write_config({copy_job("j1", "Once", k0800, in("missing.txt"), out("x").string())}, quiet_watchdog());
  EngineState state = start();
  tick(state, local_at(2026, 1, 5, 8), base);
  finish_runs(state, local_at(2026, 1, 5, 8), base);
  EXPECT_TRUE(state.retries().empty());
  ASSERT_EQ(state.watchdog_client().queued().size(), 1u);
  EXPECT_THAT(state.watchdog_client().queued()[0], EndsWith("\"/VALUE:Error downloading Once\""));
}

TEST_F(EngineTest, GoodRunCancelsAPendingRetry) {
  auto job = copy_job("j1", "Half hourly", k0800, in("a.txt"), out("a.txt").string());
  job.repeat_every = 30 * 60'000;
  job.time_to = 10 * 3'600'000;
  job.max_retry = 3;
  job.retry_wait = 60'000;
  write_config({job}, quiet_watchdog());
  EngineState state = start();

  tick(state, local_at(2026, 1, 5, 8), base);
  finish_runs(state, local_at(2026, 1, 5, 8), base);
  ASSERT_EQ(state.retries().size(), 1u);

  write_file(in("a.txt"), "now it exists");
  auto slot = local_at(2026, 1, 5, 8, 30, 1);
  EXPECT_THAT(log_texts(tick(state, slot, base + 10s)), ElementsAre("AUTOMATIC COPY FILE [08:30:00] Half hourly"));
  EXPECT_THAT(log_texts(finish_runs(state, slot, base + 10s)), ElementsAre("COPY FILE END [08:30:00] Half hourly"));
  EXPECT_TRUE(state.retries().empty());
  EXPECT_TRUE(state.watchdog_client().queued().empty());
  EXPECT_TRUE(
      without_lateness(tick(state, local_at(2026, 1, 5, 8, 31, 30), base + 120s)).empty());  // the retry never starts
}

// A transfer that waits until the test lets it fail.
std::atomic<bool> g_release{false};
transfer::TransferOutcome gated_failure(const transfer::WorkItem&, const transfer::ProgressCallback&,
                                        const transfer::DetailCallback&) {
  for (int i = 0; i < 1000 && !g_release; ++i) std::this_thread::sleep_for(5ms);
  return {"ERROR, gated", {}, false};
}

TEST_F(EngineTest, RetryDueDuringARunWaitsForThatRunsEnd) {
  auto job = copy_job("j1", "Busy", k0800, in("a.txt"), out("a.txt").string());
  job.max_retry = 3;
  job.retry_wait = 60'000;
  write_config({job});
  EngineState state = start(&gated_failure);
  g_release = true;
  tick(state, local_at(2026, 1, 5, 8), base);
  finish_runs(state, local_at(2026, 1, 5, 8), base);
  ASSERT_EQ(state.retries().size(), 1u);

  // A manual run is in progress when the retry's time comes: the retry loses its attempt.
  g_release = false;
  state.start_run(0, std::nullopt, local_at(2026, 1, 5, 8), local_at(2026, 1, 5, 9), RunKind::manual);
  ASSERT_TRUE(state.running().contains("j1"));
  state.take_events();
  EXPECT_TRUE(without_lateness(tick(state, local_at(2026, 1, 5, 9, 1, 5), base + 70s)).empty());
  EXPECT_FALSE(state.retries()[0].next_attempt);
  EXPECT_EQ(count_of(job_log("j1"), "START AT"), 2u);  // no START of the retry

  // That run fails: it counts for the entry, booked from its own end.
  g_release = true;
  finish_runs(state, local_at(2026, 1, 5, 9, 1, 6), base + 71s);
  ASSERT_EQ(state.retries().size(), 1u);
  EXPECT_EQ(state.retries()[0].count, 2u);
  EXPECT_EQ(state.retries()[0].next_attempt, base + 131s);
}

TEST_F(EngineTest, StartRunOfARunningJobDoesNothing) {
  write_config({copy_job("j1", "Busy", k0800, in("a.txt"), out("a.txt").string())});
  EngineState state = start(&gated_failure);
  g_release = false;
  state.start_run(0, std::nullopt, local_at(2026, 1, 5, 8), local_at(2026, 1, 5, 9), RunKind::manual);
  state.take_events();
  const auto log = job_log("j1");
  state.start_run(0, std::nullopt, local_at(2026, 1, 5, 8), local_at(2026, 1, 5, 9, 30), RunKind::scheduled);
  EXPECT_TRUE(state.pending_events().empty());
  EXPECT_EQ(state.config().jobs[0].last_execution, local_at(2026, 1, 5, 9));
  EXPECT_EQ(job_log("j1"), log);
  EXPECT_THAT(log, HasSubstr("09:00:00.000 MANUAL START AT lunedì 5 gennaio 2026   08:00:00\r\n"));
  g_release = true;
  finish_runs(state, local_at(2026, 1, 5, 9), base);
}

TEST_F(EngineTest, TwoRunsEndingBetweenTicksCloseInOrder) {
  write_file(in("a.txt"), "a");
  write_file(in("b.txt"), "b");
  write_config({copy_job("ja", "A", k0800, in("a.txt"), out("a.txt").string()),
                copy_job("jb", "B", k0800, in("b.txt"), out("b.txt").string())});
  EngineState state = start();
  // B starts and ends first, then A; one tick sees both ends. A run thread calls the
  // waker once it has sent its last message.
  const auto ended = std::make_shared<std::atomic<int>>(0);
  state.set_run_waker([ended] { ++*ended; });
  auto wait_for = [&ended](int runs) {
    ASSERT_TRUE(qmr::test::eventually([&] { return *ended >= runs; }, 60s)) << "a run did not end";
  };
  state.start_run(1, std::nullopt, local_at(2026, 1, 5, 8), local_at(2026, 1, 5, 8), RunKind::manual);
  wait_for(1);
  state.start_run(0, std::nullopt, local_at(2026, 1, 5, 8), local_at(2026, 1, 5, 8), RunKind::manual);
  wait_for(2);
  state.take_events();

  auto events = tick(state, local_at(2026, 1, 5, 8, 0, 1), base);
  EXPECT_THAT(tags(events), ElementsAre("progress", "log", "job", "progress", "log", "job"));
  EXPECT_THAT(log_texts(events), ElementsAre("COPY FILE END [08:00:00] B", "COPY FILE END [08:00:00] A"));
  EXPECT_EQ(std::get<event::Job>(events[2].second).view->id, "jb");
  EXPECT_EQ(std::get<event::Job>(events[5].second).view->id, "ja");
  EXPECT_TRUE(state.running().empty());
  for (const char* id : {"ja", "jb"}) EXPECT_THAT(job_log(id), EndsWith("COPY FILE END\r\n" + kSep));
}

// The nice level of each run's thread, by the job's mode, as the transfer finds it.
std::atomic<int> g_copy_nice{-100};
std::atomic<int> g_application_nice{-100};
transfer::TransferOutcome note_nice(const transfer::WorkItem& item, const transfer::ProgressCallback&,
                                    const transfer::DetailCallback&) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  (item.mode == domain::JobMode::application ? g_application_nice : g_copy_nice) = errno == 0 ? nice : -200;
  return {"", {}, true};
}

// A run's thread works below the host's level, lowered once; an application's keeps the
// host's, which the program it starts inherits.
TEST_F(EngineTest, RunThreadsWorkBelowTheHostButApplicationsAtItsLevel) {
  auto app = copy_job("j2", "App", k0800, in("x"), "");
  app.mode = domain::JobMode::application;
  write_config({copy_job("j1", "Copy", k0800, in("a.txt"), out("a.txt").string()), app});
  errno = 0;
  const int host = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  EngineState state = start(&note_nice);
  tick(state, local_at(2026, 1, 5, 8), base);
  finish_runs(state, local_at(2026, 1, 5, 8), base);
  EXPECT_EQ(g_copy_nice, std::min(host + kRunNiceness, 19));
  EXPECT_EQ(g_application_nice, host);
}

transfer::TransferOutcome throwing_transfer(const transfer::WorkItem& item, const transfer::ProgressCallback&,
                                            const transfer::DetailCallback&) {
  if (item.source.ends_with("first")) throw std::runtime_error("boom");
  return {"", {}, true};
}

TEST_F(EngineTest, ATransferThatThrowsStillEndsTheRun) {
  auto job = copy_job("j1", "Thrower", k0800, in("first"), out("x").string());
  job.transfers.push_back(
      domain::Transfer{true, in("second").string(), "", "", out("y").string(), "", false, true, "", false});
  job.max_retry = 1;
  job.retry_wait = 60'000;
  write_config({job});
  EngineState state = start(&throwing_transfer);
  tick(state, local_at(2026, 1, 5, 8), base);
  auto ended = finish_runs(state, local_at(2026, 1, 5, 8), base);
  EXPECT_THAT(log_texts(ended), ElementsAre("COPY FILE END WITH ERRORS [08:00:00] Thrower"));
  const auto log = job_log("j1");
  EXPECT_THAT(log, HasSubstr("NOT COPIED " + in("first").string() + " " + out("x").string() + "\r\n" +
                             std::string(28, ' ') + "ERROR, boom\r\n"));
  EXPECT_THAT(log, HasSubstr(" COPIED " + in("second").string()));  // the run went on
  EXPECT_EQ(state.retries().size(), 1u);
}

// Sends its detail lines, then waits until the test lets it fail with them counted.
transfer::TransferOutcome gated_details(const transfer::WorkItem&, const transfer::ProgressCallback&,
                                        const transfer::DetailCallback& details) {
  for (int i = 1; i <= 3; ++i) details(fmt::format("[{} / 3] ERROR, gone.\r\nforged --> x", i));
  for (int i = 0; i < 1000 && !g_release; ++i) std::this_thread::sleep_for(5ms);
  return {"ERROR, gone", {}, false, 3};
}

// The detail lines reach the job log while the transfer still runs (nothing holds them for
// its end), each on one line; its result line follows them.
TEST_F(EngineTest, DetailLinesAreWrittenAsTheyArrive) {
  write_config({copy_job("j1", "Lines", k0800, in("a.txt"), out("a.txt").string())});
  EngineState state = start(&gated_details);
  g_release = false;
  const auto now = local_at(2026, 1, 5, 8);
  state.start_run(0, std::nullopt, now, now, RunKind::manual);
  const std::string lines =
      "[1 / 3] ERROR, gone.\\r\\nforged --> x\r\n"
      "[2 / 3] ERROR, gone.\\r\\nforged --> x\r\n"
      "[3 / 3] ERROR, gone.\\r\\nforged --> x\r\n";
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    tick(state, now, base);
    written = job_log("j1").ends_with(lines);
    if (!written) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(written) << job_log("j1");
  EXPECT_TRUE(state.running().contains("j1"));
  g_release = true;
  finish_runs(state, now, base);
  EXPECT_THAT(job_log("j1"), HasSubstr(lines + "08:00:00.000 NOT COPIED " + in("a.txt").string() + " " +
                                       out("a.txt").string() + "\r\n" + std::string(28, ' ') +
                                       "ERROR, gone\r\n\r\n\r\n08:00:00.000 COPY FILE END\r\n" + kSep));
  EXPECT_TRUE(state.config().jobs[0].last_error);
}

TEST_F(EngineTest, JobWithoutEnabledTransfersLeavesAnOpenBlock) {
  auto job = copy_job("j1", "Nothing", k0800, in("a.txt"), out("a.txt").string());
  job.transfers[0].enabled = false;
  write_config({job});
  EngineState state = start();
  auto now = local_at(2026, 1, 5, 8, 0, 1);
  EXPECT_THAT(tags(tick(state, now, base)), ElementsAre("job"));
  EXPECT_TRUE(state.running().empty());
  EXPECT_EQ(state.config().jobs[0].last_execution, now);
  EXPECT_TRUE(tick(state, local_at(2026, 1, 5, 8, 0, 4), base).empty());
  EXPECT_EQ(job_log("j1"),
            "08:00:01.000 AUTOMATIC START AT lunedì 5 gennaio 2026   08:00:00\r\n"
            "08:00:01.000          Nothing\r\n\r\n");
  EXPECT_EQ(state.log().size(), 1u);  // only START: no run line
}

TEST_F(EngineTest, UnwritableLogAndDataFoldersNeverStopRuns) {
  write_file(in("a.txt"), "payload");
  write_config({copy_job("j1", "Copy", k0800, in("a.txt"), out("a.txt").string())});
  write_file(paths.log_dir, "not a folder");
  std::filesystem::create_directories(paths.stats_file());  // the statistics file cannot be replaced
  EngineState state = start();

  EXPECT_THAT(tags(tick(state, local_at(2026, 1, 5, 8), base)), ElementsAre("log", "job"));
  auto ended = finish_runs(state, local_at(2026, 1, 5, 8), base);
  EXPECT_THAT(log_texts(ended), ElementsAre("COPY FILE END [08:00:00] Copy"));
  EXPECT_EQ(read_file(out("a.txt")), "payload");
  EXPECT_TRUE(std::filesystem::is_directory(paths.stats_file()));
  EXPECT_TRUE(state.retries().empty());
}

TEST_F(EngineTest, HugeWaitsAndTimesStayInRange) {
  auto job = copy_job("j1", "Far", k0800, in("missing"), out("x").string());
  job.max_retry = 1;
  job.retry_wait = 1'000'000'000'000'000;  // some 31,700 years
  write_config({job});
  EngineState state = start();
  tick(state, local_at(2026, 1, 5, 8), base);
  finish_runs(state, local_at(2026, 1, 5, 8), base);
  ASSERT_EQ(state.retries().size(), 1u);
  EXPECT_EQ(state.retries()[0].next_attempt, base + std::chrono::milliseconds(kMaxWaitMs));

  EXPECT_EQ(instant_after_ms(Clock::time_point::max() - 1s, 10'000), Clock::time_point::max());
  EXPECT_EQ(instant_after_ms(base, UINT64_MAX), base + std::chrono::milliseconds(kMaxWaitMs));
  EXPECT_EQ(add_ms(local_at(2026, 1, 5), INT64_MAX), std::nullopt);
  EXPECT_EQ(add_ms(local_at(2026, 1, 5), INT64_MIN), std::nullopt);
  EXPECT_EQ(add_ms(local_at(2026, 1, 5), 25 * 3'600'000), local_at(2026, 1, 6, 1));
  EXPECT_EQ(add_ms(local_at(2026, 1, 5), -3'600'000), local_at(2026, 1, 4, 23));
}

// The whole engine on its host thread: a job due at the current second runs at the first
// tick, its events reach a subscriber, and stopping writes the END line.
TEST_F(EngineTest, HostThreadRunsAJobFromTheConfigurationFile) {
  write_file(in("a.txt"), "payload");
  const auto second = std::chrono::floor<std::chrono::seconds>(local_now());
  write_config({copy_job("j1", "Now", time_of_day_ms(LocalDateTime(second)), in("a.txt"), out("a.txt").string())});
  auto engine = start_engine(engine_config());
  auto subscription = engine.subscribe();
  ASSERT_TRUE(subscription);

  // The first tick may start the run before the subscription is taken: its START line is
  // then already in the snapshot's service log rather than among the events.
  std::vector<std::string> lines;
  for (const auto& line : std::get<event::Snapshot>(subscription->snapshot).snapshot->log) {
    if (line.message.find("AUTOMATIC COPY FILE [") != std::string::npos ||
        line.message.find("COPY FILE END [") != std::string::npos) {
      lines.push_back(line.message);
    }
  }
  const auto deadline = Clock::now() + 10s;
  while (lines.size() < 2 && Clock::now() < deadline) {
    auto received = subscription->events.recv_until(deadline);
    if (received.status != RecvStatus::message) break;
    if (auto* log = std::get_if<event::Log>(&received.value->second)) lines.push_back(log->line.message);
  }
  EXPECT_THAT(lines, ElementsAre(HasSubstr("AUTOMATIC COPY FILE ["), HasSubstr("COPY FILE END [")));
  engine.stop();
  engine.thread.join();
  EXPECT_EQ(read_file(out("a.txt")), "payload");

  std::string service;
  for (const auto& entry : std::filesystem::directory_iterator(paths.log_dir)) {
    if (entry.path().extension() == ".log") service += read_file(entry.path());
  }
  EXPECT_THAT(service, HasSubstr(" ******** START *********\r\n"));
  EXPECT_THAT(service, EndsWith(" ******** END *********\r\n"));
}

}  // namespace
}  // namespace qmr::engine
