// Job views, the snapshot and the job and order events: what the page sees of jobs that
// run, have never run and have failed, with their preview lines resolved at the current
// slot, and never a password.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmr-test/wait.hpp"

namespace qmr::engine {
namespace {

using namespace test;

class ViewsTest : public test::EngineFixture {};

TEST_F(ViewsTest, AViewCopiesTheJobAndHidesPasswords) {
  auto job = make_job("a", "Alpha", k0800,
                      {make_transfer("ftp://h/f", "u", "secret", "/d/f"), make_transfer("/src", "", "", "/dst")});
  job.transfers[1].enabled = false;
  job.transfers[1].delete_dest_first = true;
  job.transfers[1].passive = false;
  job.transfers[1].from_folder = "sub";
  job.max_retry = 3;
  job.retry_wait = 60'000;
  job.repeat_every = 30 * 60'000;
  job.time_to = 10 * 3'600'000;
  job.days = 0x3E;
  job.mode = domain::JobMode::download;
  write_config({job});
  EngineState state(engine_config());

  JobView expected;
  expected.id = "a";
  expected.mode = domain::JobMode::download;
  expected.description = "Alpha";
  expected.enabled = true;
  expected.days = 0x3E;
  expected.time_from = k0800;
  expected.time_to = 10 * 3'600'000;
  expected.max_retry = 3;
  expected.retry_wait = 60'000;
  expected.repeat_every = 30 * 60'000;
  expected.transfers = {TransferView{true, "ftp://h/f", "u", true, "/d/f", "", false, true},
                        TransferView{false, "/src", "", false, "/dst", "sub", true, false}};
  expected.hour = "08:00:00 - 10:00:00 (0:30)";
  expected.last_execution = std::nullopt;  // never ran
  expected.last_error = false;
  expected.running = std::nullopt;
  // A disabled transfer has its line like the others.
  expected.preview = {"ftp://h/f  ---->  /d/f", "/src  ---->  /dst"};
  EXPECT_EQ(state.job_view(state.config().jobs[0], local_at(2026, 1, 5, 14)), expected);
}

TEST_F(ViewsTest, PreviewLinesByMode) {
  struct Case {
    domain::JobMode mode;
    std::string line;
  };
  const Case cases[] = {{domain::JobMode::download, "F20260105.txt  ---->  /d/06"},
                        {domain::JobMode::file_copy, "F20260105.txt  ---->  /d/06"},
                        {domain::JobMode::upload, "F20260105.txt  <----  /d/06"},
                        {domain::JobMode::application, "F20260105.txt /d/06"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The dest's shift is its own: it neither comes from nor reaches the source.
    write_config({make_job("a", "A", k0800, {make_transfer("F<yyyy><MM><dd>.txt", "", "", "/d/<dd+1>")}, c.mode)});
    EngineState state(engine_config());
    const auto& entry = state.config().jobs[0];
    EXPECT_THAT(state.job_view(entry, local_at(2026, 1, 5, 14)).preview, ElementsAre(c.line));
    // The next day shows the next day's names.
    EXPECT_EQ(state.job_view(entry, local_at(2026, 1, 6, 0, 0, 1)).preview[0].substr(0, 13), "F20260106.txt");
  }
}

TEST_F(ViewsTest, PreviewIsResolvedAtTheCurrentSlot) {
  auto repeating = make_job("r", "R", k0800, {make_transfer("<HH><mm><ss>", "", "", "x")});
  repeating.repeat_every = 30 * 60'000;
  repeating.time_to = 10 * 3'600'000;
  auto late = make_job("l", "L", 25 * 3'600'000, {make_transfer("<dd> <HH>", "", "", "x")});  // carries into tomorrow
  auto far = make_job("f", "F", std::numeric_limits<std::int64_t>::max(), {make_transfer("<yyyy>", "", "", "x")});
  write_config({repeating, late});
  EngineState state(engine_config());
  // A start time that the file cannot hold comes only from the page.
  ASSERT_TRUE(run(state, command::SaveJob{far}).result);
  auto line = [&](const std::string& id, LocalDateTime at) {
    return state.job_view(*state.config().find_job(id), at).preview.at(0);
  };
  EXPECT_EQ(line("r", local_at(2026, 1, 5, 8, 30, 3)), "083000  ---->  x");  // the slot of 08:30
  EXPECT_EQ(line("r", local_at(2026, 1, 5, 8, 40)), "080000  ---->  x");     // none just begun: the start
  EXPECT_EQ(line("l", local_at(2026, 1, 5, 14)), "06 01  ---->  x");
  // Beyond the calendar the view still builds (at the calendar's end).
  EXPECT_EQ(line("f", local_at(2026, 1, 5, 14)), "2262  ---->  x");
}

TEST_F(ViewsTest, ARunShowsItsStatusFromTheStart) {
  write_config({make_job("a", "A", k0800, {make_transfer("/in", "", "secret", "/out")})});
  EngineState state(engine_config(&test::HeldRuns::runner));
  held.hold();

  auto started = run(state, command::RunNow{"a"});
  auto* view = std::get<event::Job>(started.events.back().second).view.get();
  EXPECT_EQ(view->running, std::optional<std::string>(""));  // started, no report yet
  EXPECT_EQ(view->last_execution, local_at(2026, 1, 5, 14));

  // The run's first report reaches the view once a tick has read it.
  NumberedEvents progress;
  qmr::test::eventually(
      [&] {
        progress = state.tick(local_at(2026, 1, 5, 14), base);
        return !progress.empty();
      },
      std::chrono::seconds(60));
  ASSERT_THAT(tags(progress), ElementsAre("progress"));
  EXPECT_EQ(std::get<event::Progress>(progress[0].second).status, "working");
  EXPECT_EQ(state.snapshot().jobs[0].running, std::optional<std::string>("working"));

  held.release();
  finish_runs(state, local_at(2026, 1, 5, 14), base);
  const auto after = state.snapshot().jobs[0];
  EXPECT_EQ(after.running, std::nullopt);
  EXPECT_FALSE(after.last_error);
  EXPECT_TRUE(after.transfers[0].has_password);
}

TEST_F(ViewsTest, AFailedRunShowsInTheView) {
  write_config({make_job("a", "A", k0800, {make_transfer((dir.path() / "missing").string(), "", "", "/out")}),
                make_job("b", "B", k0800)});
  EngineState state(engine_config());
  run(state, command::RunNow{"a"});
  auto ended = finish_runs(state, local_at(2026, 1, 5, 14), base);
  auto* view = std::get<event::Job>(ended.back().second).view.get();
  EXPECT_EQ(view->id, "a");
  EXPECT_TRUE(view->last_error);
  EXPECT_EQ(view->running, std::nullopt);

  const auto snap = state.snapshot();
  EXPECT_TRUE(snap.jobs[0].last_error);
  EXPECT_FALSE(snap.jobs[1].last_error);
  EXPECT_EQ(snap.jobs[1].last_execution, std::nullopt);
}

TEST_F(ViewsTest, SnapshotRightAfterStartUp) {
  write_config({make_job("b", "B", 9 * 3'600'000), make_job("a", "A", k0800)}, {true, "h", 7, 500, "lab"});
  EngineState state(engine_config());
  const auto snap = state.snapshot();
  EXPECT_EQ(snap.protocol, 1u);
  EXPECT_EQ(snap.instance, "north");
  EXPECT_EQ(snap.version, "0.1.0");
  ASSERT_EQ(snap.jobs.size(), 2u);
  EXPECT_EQ(snap.jobs[0].id, "a");
  EXPECT_EQ(snap.jobs[1].id, "b");
  EXPECT_EQ(snap.watchdog, (config::WatchdogSettings{true, "h", 7, 500, "lab"}));
  ASSERT_EQ(snap.log.size(), 1u);
  EXPECT_EQ(snap.log[0].message, "******** START *********");
}

TEST_F(ViewsTest, JobAndOrderEvents) {
  EngineState state(engine_config());
  state.push_job_event("gone");  // a job removed meanwhile: nothing to tell
  EXPECT_THAT(state.pending_events(), IsEmpty());
  state.sort_jobs();  // also for an empty list
  ASSERT_EQ(state.pending_events().size(), 1u);
  EXPECT_THAT(std::get<event::Order>(state.pending_events()[0]).ids, IsEmpty());
}

}  // namespace
}  // namespace qmr::engine
