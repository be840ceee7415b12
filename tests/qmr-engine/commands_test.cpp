// The commands carried out on a real instance folder: their checks in order, their effects
// on memory and on the configuration file, the events they produce, their replies, and
// what stays when the configuration save fails.
#include <sys/stat.h>

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "qmr-test/engine_events.hpp"
#include "qmr-config/config.hpp"
#include "qmr-config/stats.hpp"
#include "qmr-posix/private_file.hpp"

namespace qmr::engine {
namespace {

using namespace test;
using qmr::test::log_texts;

// Start times are milliseconds since midnight: 9 × 3,600,000 = 32,400,000 is 09:00, and k0815 adds
// 15 × 60,000 = 900,000 to k0800, which the log shows as [08:15:00].
constexpr std::int64_t k0900 = 9 * 3'600'000;
constexpr std::int64_t k0815 = k0800 + 15 * 60'000;
// The exact rejection texts for an id that is not a plain file name and for a text whose root is
// not the profile element; cases compare against them in full or as a prefix.
const std::string kNotPlain = "id del job non valido: deve essere un semplice nome di file";
const std::string kNotAProfile = "il file non è un profilo: il suo elemento radice non è <Settings>";

// Wraps a system error text as an Internal rejection, the answer a failed file operation gives.
Rejection internal(std::string text) { return rejection::Internal{std::move(text)}; }

// Job ids in memory, in list order, so a test can check both the content and the order.
std::vector<std::string> ids(const EngineState& state) {
  std::vector<std::string> out;
  for (const auto& e : state.config().jobs) out.push_back(e.job.id);
  return out;
}

// The same ids read from a loaded configuration, to compare the file with memory.
std::vector<std::string> ids_of(const config::Config& config) {
  std::vector<std::string> out;
  for (const auto& e : config.jobs) out.push_back(e.job.id);
  return out;
}

// Returns the ids of the first Order event, or an empty list when the command produced none.
std::vector<std::string> order_ids(const NumberedEvents& events) {
  for (const auto& [seq, e] : events) {
    if (auto* order = std::get_if<event::Order>(&e)) return order->ids;
  }
  return {};
}

// The pointer refers into the events, so it is valid only while they live; nullptr means no Job
// event was emitted.
const JobView* job_event(const NumberedEvents& events) {
  for (const auto& [seq, e] : events) {
    if (auto* job = std::get_if<event::Job>(&e)) return job->view.get();
  }
  return nullptr;
}

// Passwords in transfer order, to see which password stayed with which transfer.
std::vector<std::string> passwords(const domain::Job& job) {
  std::vector<std::string> out;
  for (const auto& t : job.transfers) out.push_back(t.password);
  return out;
}

class CommandsTest : public test::EngineFixture {
 protected:
  // Two jobs: "a" at 08:00 with two transfers holding passwords, "b" at 09:00.
  void write_two_jobs(config::WatchdogSettings watchdog = {}) {
    // Job "b" has one transfer reading in_file() with no user or password; the watchdog defaults
    // to empty settings.
    write_config({make_job("a", "Alpha", k0800,
                           {make_transfer("ftp://one/x", "u1", "p1"), make_transfer("ftp://two/y", "u2", "p2")}),
                  make_job("b", "Beta", k0900, {make_transfer(in_file(), "", "")})},
                 watchdog);
  }
  // Only the path is built here; tests that run the job write the file themselves.
  std::string in_file() const { return (dir.path() / "in.txt").string(); }
  // The result of find_job is dereferenced unchecked, so the id must exist in state.
  const config::JobEntry& entry(const EngineState& state, const std::string& id) const {
    return *state.config().find_job(id);
  }
};

// ----- save_job ---------------------------------------------------------------------

TEST_F(CommandsTest, SaveJobAddsWithANewId) {
  EngineState state(engine_config());
  // An empty id asks the engine to generate one.
  auto job = make_job("", "Nuovo", k0815, {make_transfer("ftp://h/f", "u", "secret")});
  auto out = run(state, command::SaveJob{job});

  ASSERT_TRUE(out.result);
  const auto id = std::get<reply::Created>(*out.result).id;
  // A generated id is 36 characters long; the duplicate test checks the same length.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_THAT(tags(out.events), ElementsAre("order", "log", "job"));
  EXPECT_THAT(order_ids(out.events), ElementsAre(id));
  EXPECT_THAT(log_texts(out.events), ElementsAre("USER ADDED [08:15:00] Nuovo"));
  ASSERT_NE(job_event(out.events), nullptr);
  EXPECT_EQ(job_event(out.events)->id, id);
  EXPECT_TRUE(job_event(out.events)->transfers[0].has_password);
  // The three events carry consecutive sequence numbers, so the last is the first plus 2.
  EXPECT_EQ(out.events.front().first + 2, out.events.back().first);  // consecutive numbers

  // The file holds the job with its password protected, never in the clear.
  auto stored = config::load_config(paths.config_file());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->jobs.size(), 1u);
  EXPECT_EQ(stored->jobs[0].job.id, id);
  // load_config returns the password in the clear, while the file holds only the marked protected
  // form.
  EXPECT_EQ(stored->jobs[0].job.transfers[0].password, "secret");
  EXPECT_THAT(config_text(), HasSubstr("<FileSource_Password1>qmr1:"));
  EXPECT_THAT(config_text(), Not(HasSubstr("secret")));
}

TEST_F(CommandsTest, SaveJobWithAnIdFromOutside) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // The cases cover separators of both kinds, dot names, an embedded NUL (built with an explicit
  // length of 3 so it survives), and a length limit where 200 characters pass and 201 fail.
  const Case cases[] = {{"plain-id.1", true},
                        {"a/b", false},
                        {"a\\b", false},
                        {"..", false},
                        {".", false},
                        {"../../etc/x", false},
                        {std::string("x\0y", 3), false},
                        {std::string(200, 'z'), true},
                        {std::string(201, 'z'), false},
                        {std::string(5000, 'z'), false}};
  for (const auto& c : cases) {
    // Only the first 20 characters go into the trace, so the 5000-character id does not flood the
    // output.
    SCOPED_TRACE(c.id.substr(0, 20));
    // Each case gets its own root, so an accepted id does not carry over into the next case.
    test::TempDir root;
    EngineState state(EngineConfig{config::Paths(root.path(), ""), "", domain::italian_date_names()});
    auto out = run(state, command::SaveJob{make_job(c.id, "X", k0800)});
    if (c.accepted) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(std::get<reply::Created>(*out.result).id, c.id);
      EXPECT_THAT(ids(state), ElementsAre(c.id));
    } else {
      // A rejected id leaves no events, no job, and no configuration file at all.
      EXPECT_EQ(out.result, std::unexpected(Rejection{rejection::Invalid{kNotPlain}}));
      EXPECT_THAT(out.events, IsEmpty());
      EXPECT_THAT(ids(state), IsEmpty());
      EXPECT_FALSE(std::filesystem::exists(config::Paths(root.path(), "").config_file()));
    }
  }
}

TEST_F(CommandsTest, SaveJobChangesAJobAndKeepsItsHistory) {
  // The entry carries a last execution, which the stats file keeps across the reload below.
  std::vector<config::JobEntry> entries{
      {make_job("a", "Alpha", k0800, {make_transfer("ftp://one/x", "u1", "p1")}), local_at(2026, 1, 4, 8), false}};
  write_config(entries);
  ASSERT_TRUE(config::save_stats(entries, paths.stats_file()));
  EngineState reloaded(engine_config());

  // The incoming transfer has an empty password, which asks to keep the stored one.
  auto changed = make_job("a", "Alpha 2", k0900, {make_transfer("ftp://one/x", "u1", "")});
  auto out = run(reloaded, command::SaveJob{changed});
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  EXPECT_THAT(tags(out.events), ElementsAre("order", "log", "job"));
  EXPECT_THAT(log_texts(out.events), ElementsAre("USER MODIFIED [09:00:00] Alpha 2"));
  const auto& e = entry(reloaded, "a");
  EXPECT_EQ(e.job.description, "Alpha 2");
  EXPECT_EQ(e.job.time_from, k0900);
  // Changing the job keeps its last execution.
  EXPECT_EQ(e.last_execution, local_at(2026, 1, 4, 8));
  EXPECT_TRUE(job_event(out.events)->transfers[0].has_password);
  EXPECT_EQ(config::load_config(paths.config_file())->jobs[0].job.transfers[0].password, "p1");
}

// A transfer sent with an empty password takes the stored password of the transfer with
// the same source and user, wherever that stood, each stored password at most once; a
// transfer with another source or user gets none.
TEST_F(CommandsTest, SaveJobKeepsPasswordsOnlyWithTheirOwnTransfer) {
  // Both transfers arrive without passwords; a stored password is matched by source and user.
  const auto one = make_transfer("ftp://one/x", "u1", "");
  const auto two = make_transfer("ftp://two/y", "u2", "");
  struct Case {
    const char* what;
    std::vector<domain::Transfer> incoming;
    std::vector<std::string> expected;
  };
  auto with_password = [](domain::Transfer t, std::string p) {
    t.password = std::move(p);
    return t;
  };
  auto with_user = [](domain::Transfer t, std::string u) {
    t.user = std::move(u);
    return t;
  };
  // For "one password, two takers", stored [one:p1, two:p2] meets incoming [two, two]: p2 stood at
  // index 1, so the second taker gets it and the first gets "". In "swapped", each password
  // follows its transfer to the other index.
  const Case cases[] = {
      {"unchanged", {one, two}, {"p1", "p2"}},
      {"one appended", {one, two, make_transfer("ftp://three/z", "u3", "")}, {"p1", "p2", ""}},
      {"first removed", {two}, {"p2"}},
      {"swapped", {two, one}, {"p2", "p1"}},
      {"a new one put first", {make_transfer("ftp://three/z", "u3", ""), one, two}, {"", "p1", "p2"}},
      {"one password, two takers: the one at its place", {two, two}, {"", "p2"}},
      {"other user at the place", {with_user(one, "root"), two}, {"", "p2"}},
      {"source edited", {make_transfer("ftp://evil/x", "u1", ""), two}, {"", "p2"}},
      {"new password", {with_password(one, "n1"), two}, {"n1", "p2"}},
      {"all removed", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the file and builds a fresh state, so the cases never build on each
    // other.
    write_two_jobs();
    EngineState state(engine_config());
    auto job = entry(state, "a").job;
    job.transfers = c.incoming;
    ASSERT_EQ(run(state, command::SaveJob{job}).result, Reply{reply::Done{}});
    EXPECT_EQ(passwords(entry(state, "a").job), c.expected);
    EXPECT_EQ(passwords(config::load_config(paths.config_file())->find_job("a")->job), c.expected);
  }
}

TEST_F(CommandsTest, SaveJobWithEqualStartTimeGoesAfterTheOlderJob) {
  write_two_jobs();
  EngineState state(engine_config());
  // "c" starts at 08:00 like "a", so it goes after "a" and before "b" at 09:00.
  auto out = run(state, command::SaveJob{make_job("c", "Gamma", k0800)});
  EXPECT_THAT(order_ids(out.events), ElementsAre("a", "c", "b"));
  EXPECT_THAT(ids(state), ElementsAre("a", "c", "b"));
}

// Whatever numbers the decoder lets through: saved, viewed, ticked and run without harm.
TEST_F(CommandsTest, ExtremeValuesFromThePage) {
  EngineState state(engine_config());
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  // Start and end times at both ends of the 64-bit range, in both orders.
  for (auto [from, to] : {std::pair{kMin, kMax}, std::pair{kMax, kMin}, std::pair{kMax, kMax}, std::pair{0L, kMax}}) {
    // The source and destination use date placeholders with offsets far outside the calendar.
    domain::Job job = make_job("", "", from, {make_transfer("<yyyy+9999><dd-9999>", "", "", "<MM+99999>")});
    job.time_to = to;
    job.repeat_every = kU64;
    job.retry_wait = kU64;
    job.max_retry = std::numeric_limits<std::uint32_t>::max();
    // 0xFF sets all eight bits of the day mask.
    job.days = 0xFF;
    auto out = run(state, command::SaveJob{job});
    ASSERT_TRUE(out.result);
    EXPECT_THAT(tags(out.events), ElementsAre("order", "log", "job"));
  }
  // A default Job with an empty id and description is still added; its log line shows midnight and
  // an empty name.
  auto empty = run(state, command::SaveJob{domain::Job{}});
  ASSERT_TRUE(empty.result);
  EXPECT_THAT(log_texts(empty.events), ElementsAre("USER ADDED [00:00:00] "));

  // Four extreme jobs plus the empty one make 5.
  EXPECT_EQ(state.snapshot().jobs.size(), 5u);
  // Three ticks one second apart let the scheduler evaluate every extreme job.
  for (int s = 0; s < 3; ++s) state.tick(local_at(2026, 1, 5, 0, 0, s), base + std::chrono::seconds(s));
  // The loop walks a copy, because each RunNow updates the entries it would otherwise iterate.
  for (const auto& e : std::vector<config::JobEntry>(state.config().jobs)) run(state, command::RunNow{e.job.id});
  finish_runs(state, local_at(2026, 1, 5, 0, 0, 3), base + std::chrono::seconds(3));
  // All five jobs survive in the file after the runs.
  EXPECT_EQ(config::load_config(paths.config_file())->jobs.size(), 5u);
}

// ----- commands refused while the job runs ----------------------------------------------

TEST_F(CommandsTest, ARunningJobCannotBeChangedButCanBeCopied) {
  write_two_jobs();
  // With the held runner, a started run stays active until release(), so "b" remains in running().
  EngineState state(engine_config(&test::HeldRuns::runner));
  held.hold();
  ASSERT_EQ(run(state, command::RunNow{"b"}).result, Reply{reply::Done{}});
  ASSERT_TRUE(state.running().contains("b"));
  const auto before = config_text();

  // Every refused command, including an import that would replace all jobs, answers Running with
  // the id "b".
  const Rejection running = rejection::Running{"b"};
  const Command refused[] = {command::SaveJob{make_job("b", "Changed", k0800)}, command::DeleteJob{"b"},
                             command::RunNow{"b"}, command::SetEnabled{"b", false},
                             command::ImportProfile{"<Settings/>"}};
  for (const auto& command : refused) {
    // The variant index shows in the trace which command failed.
    SCOPED_TRACE(command.index());
    auto out = run(state, command);
    EXPECT_EQ(out.result, std::unexpected(running));
    EXPECT_THAT(out.events, IsEmpty());
  }
  EXPECT_EQ(entry(state, "b").job.description, "Beta");
  EXPECT_TRUE(entry(state, "b").job.enabled);
  EXPECT_EQ(config_text(), before);

  // Copying does not touch the run; reading the log neither.
  auto copy = run(state, command::DuplicateJob{"b"});
  ASSERT_TRUE(copy.result);
  EXPECT_TRUE(run(state, command::JobLog{"b"}).result);

  // The run is released and finished before the state is destroyed.
  held.release();
  finish_runs(state, local_at(2026, 1, 5, 14), base);
}

// ----- delete_job -------------------------------------------------------------------

TEST_F(CommandsTest, DeleteJobRemovesTheJobItsLogAndItsRetry) {
  // Reading a missing file fails. With max_retry 3 and retry_wait 60,000 ms (one minute), the
  // failed run leaves one pending retry.
  auto failing = make_job("a", "Alpha", k0800, {make_transfer((dir.path() / "missing").string(), "", "")});
  failing.max_retry = 3;
  failing.retry_wait = 60'000;
  write_config({failing, make_job("b", "Beta", k0900)});
  EngineState state(engine_config());
  ASSERT_TRUE(run(state, command::RunNow{"a"}).result);
  finish_runs(state, local_at(2026, 1, 5, 14), base);
  ASSERT_EQ(state.retries().size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(paths.job_log_file("a")));

  auto out = run(state, command::DeleteJob{"a"});
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  // Deleting emits a log line and job_removed, but no order event.
  EXPECT_THAT(tags(out.events), ElementsAre("log", "job_removed"));
  EXPECT_THAT(log_texts(out.events), ElementsAre("USER PRESSED REMOVE. [08:00:00] Alpha"));
  EXPECT_EQ(std::get<event::JobRemoved>(out.events.back().second).id, "a");
  EXPECT_THAT(ids(state), ElementsAre("b"));
  EXPECT_TRUE(state.retries().empty());
  EXPECT_FALSE(std::filesystem::exists(paths.job_log_file("a")));
  EXPECT_THAT(ids_of(*config::load_config(paths.config_file())), ElementsAre("b"));
  // The deleted id no longer appears as element text in the stats file, while "b" keeps its row.
  EXPECT_THAT(read_file(paths.stats_file()), Not(HasSubstr(">a<")));
  EXPECT_THAT(read_file(paths.stats_file()), HasSubstr("<Id>b</Id>"));
}

// ----- the lookups: unknown ids ---------------------------------------------------------

TEST_F(CommandsTest, UnknownIdsAreRefusedWithTheIdAsGiven) {
  write_two_jobs();
  EngineState state(engine_config());
  const auto before = config_text();
  // The ids differ from "a" by case, by a trailing blank, by being empty, by a path prefix, or by
  // sheer length; each must be echoed back unchanged.
  const std::string unknown[] = {"A", "a ", "", "../a", std::string(100'000, 'q')};
  for (const auto& id : unknown) {
    SCOPED_TRACE(id.substr(0, 10));
    const Command commands[] = {command::DeleteJob{id}, command::DuplicateJob{id}, command::RunNow{id},
                                command::SetEnabled{id, true}, command::JobLog{id}};
    for (const auto& command : commands) {
      auto out = run(state, command);
      EXPECT_EQ(out.result, std::unexpected(Rejection{rejection::UnknownJob{id}}));
      EXPECT_THAT(out.events, IsEmpty());
    }
  }
  EXPECT_THAT(ids(state), ElementsAre("a", "b"));
  EXPECT_EQ(config_text(), before);
}

// ----- duplicate_job ----------------------------------------------------------------

TEST_F(CommandsTest, DuplicateJobCopiesEverythingButIdAndHistory) {
  // "a" has a last execution and its flag set; "b" shares its 08:00 start.
  std::vector<config::JobEntry> entries{
      {make_job("a", "Alpha", k0800, {make_transfer("ftp://one/x", "u1", "p1")}), local_at(2026, 1, 4, 8), true},
      {make_job("b", "Beta", k0800), std::nullopt, false},
      {make_job("c", "Gamma", k0900), std::nullopt, false}};
  write_config(entries);
  EngineState state(engine_config());

  auto out = run(state, command::DuplicateJob{"a"});
  ASSERT_TRUE(out.result);
  const auto id = std::get<reply::Created>(*out.result).id;
  EXPECT_EQ(id.size(), 36u);
  // Unlike SaveJob, duplicating writes no service-log line.
  EXPECT_THAT(tags(out.events), ElementsAre("order", "job"));  // no service-log line
  // The copy goes after every job with the same start time ("a" and "b"), before "c" at 09:00.
  EXPECT_THAT(ids(state), ElementsAre("a", "b", id, "c"));
  const auto& copy = entry(state, id);
  auto expected = entry(state, "a").job;
  expected.id = id;
  // The copy equals the source in everything except its id.
  EXPECT_EQ(copy.job, expected);  // transfers and passwords included
  // History is not copied: no last execution and no error.
  EXPECT_FALSE(copy.last_execution);
  EXPECT_FALSE(copy.last_error);
  EXPECT_THAT(ids_of(*config::load_config(paths.config_file())), ElementsAre("a", "b", id, "c"));
}

// ----- run_now ----------------------------------------------------------------------

TEST_F(CommandsTest, RunNowResolvesAtTodaysStartTime) {
  write_file(dir.path() / "in.txt", "data");
  // The destination name holds time placeholders, which resolve to the start time 08:15:00 rather
  // than the clock time 14:00, giving 081500.txt.
  auto job = make_job("a", "Manual", k0815,
                      {make_transfer(in_file(), "", "", (dir.path() / "out" / "<HH><mm><ss>.txt").string())});
  auto disabled = make_job("d", "Off", k0800, {make_transfer(in_file(), "", "")});
  disabled.enabled = false;
  write_config({job, disabled, make_job("e", "Empty", k0900)});
  EngineState state(engine_config());

  // A disabled job is refused, and it is not marked as executed.
  EXPECT_EQ(run(state, command::RunNow{"d"}).result,
            std::unexpected(Rejection{rejection::Invalid{"il job è disabilitato"}}));
  EXPECT_FALSE(entry(state, "d").last_execution);

  const auto now = local_at(2026, 1, 5, 14);  // a Monday; weekdays and windows play no part
  auto out = run(state, command::RunNow{"a"}, now);
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  EXPECT_THAT(tags(out.events), ElementsAre("log", "job"));
  EXPECT_THAT(log_texts(out.events), ElementsAre("MANUAL COPY FILE [08:15:00] Manual"));
  // The job event reports running as an empty text as soon as the run starts.
  EXPECT_EQ(job_event(out.events)->running, std::optional<std::string>(""));
  // last_execution is the command's time, not the job's start time.
  EXPECT_EQ(entry(state, "a").last_execution, now);
  finish_runs(state, now, base);
  EXPECT_EQ(read_file(dir.path() / "out" / "081500.txt"), "data");
  // Each log line starts with the clock time; the START line names the date of the run with the
  // job's start time.
  EXPECT_THAT(read_file(paths.job_log_file("a")),
              StartsWith("14:00:00.000 MANUAL START AT lunedì 5 gennaio 2026   08:15:00\r\n"));

  // Without enabled transfers the run is its START block; only the job event tells.
  auto empty = run(state, command::RunNow{"e"}, now);
  EXPECT_EQ(empty.result, Reply{reply::Done{}});
  EXPECT_THAT(tags(empty.events), ElementsAre("job"));
  EXPECT_THAT(read_file(paths.job_log_file("e")), HasSubstr("MANUAL START AT lunedì 5 gennaio 2026   09:00:00"));
}

TEST_F(CommandsTest, RunNowWithAStartTimeBeyondTheCalendar) {
  EngineState state(engine_config());
  for (auto time_from : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    // Saving with the same id "a" replaces the job on the second pass.
    ASSERT_TRUE(run(state, command::SaveJob{make_job("a", "Far", time_from, {})}).result);
    auto out = run(state, command::RunNow{"a"});
    EXPECT_EQ(out.result, Reply{reply::Done{}});
    EXPECT_THAT(tags(out.events), ElementsAre("job"));
    // Even a start time at either end of the 64-bit range still runs; last_execution is the
    // default time that run uses here.
    EXPECT_EQ(entry(state, "a").last_execution, local_at(2026, 1, 5, 14));
  }
}

// ----- set_enabled, set_watchdog ----------------------------------------------------

TEST_F(CommandsTest, SetEnabledSavesAndTellsAlsoWithoutAChange) {
  write_two_jobs();
  EngineState state(engine_config());
  // The first call changes nothing, since "a" is already enabled, and false is sent twice. Each
  // call still saves the file and emits a job event.
  for (bool value : {true, false, false}) {
    auto out = run(state, command::SetEnabled{"a", value});
    EXPECT_EQ(out.result, Reply{reply::Done{}});
    EXPECT_THAT(tags(out.events), ElementsAre("job"));
    EXPECT_EQ(job_event(out.events)->enabled, value);
    EXPECT_EQ(config::load_config(paths.config_file())->find_job("a")->job.enabled, value);
  }
}

TEST_F(CommandsTest, SetWatchdogTakesTheValuesAsTheyAre) {
  EngineState state(engine_config());
  // An empty text, two zeros, and a label with quotes are stored exactly as given.
  const config::WatchdogSettings settings{true, "", 0, 0, "L \"q\""};
  auto out = run(state, command::SetWatchdog{settings});
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  ASSERT_THAT(tags(out.events), ElementsAre("watchdog"));
  EXPECT_EQ(std::get<event::Watchdog>(out.events[0].second).watchdog, settings);
  EXPECT_EQ(state.config().watchdog, settings);
  // The live watchdog client gets the new settings as well as the configuration.
  EXPECT_EQ(state.watchdog_client().settings(), settings);
  EXPECT_EQ(config::load_config(paths.config_file())->watchdog, settings);
}

// ----- job_log ----------------------------------------------------------------------

TEST_F(CommandsTest, JobLogShowsTheNewestRunFirst) {
  write_two_jobs();
  EngineState state(engine_config());
  // A job that never ran has no log file and gets an empty text, not a rejection.
  EXPECT_EQ(run(state, command::JobLog{"a"}).result, Reply{reply::Text{""}});  // never ran

  const std::string sep = "============================================================\r\n\r\n";
  // Three runs; the last has no closing separator because it is still in progress, and run 2 holds
  // the invalid byte 0xFF.
  write_file(paths.job_log_file("a"), "run 1\r\n" + sep + "run \xFF 2\r\n" + sep + "run 3 in progress\r\n");
  auto out = run(state, command::JobLog{"a"});
  // The runs come out newest first, each followed by a separator, and 0xFF is replaced by the
  // UTF-8 replacement character U+FFFD.
  EXPECT_EQ(out.result,
            Reply{reply::Text{"run 3 in progress\r\n" + sep + "run \xEF\xBF\xBD 2\r\n" + sep + "run 1\r\n" + sep}});
  EXPECT_THAT(out.events, IsEmpty());
}

// ----- export_profile and import_profile --------------------------------------------

TEST_F(CommandsTest, ExportedProfileHoldsProtectedPasswordsAndLeavesNoFile) {
  // Watchdog settings that differ from the defaults, so the round trip below proves they are
  // exported.
  write_two_jobs({true, "127.0.0.1", 9, 1500, "lab"});
  EngineState state(engine_config());
  auto out = run(state, command::ExportProfile{});
  ASSERT_TRUE(out.result);
  const auto text = std::get<reply::Text>(*out.result).text;
  // The export uses CRLF line ends and a three-space indent.
  EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Settings>\r\n   <WatchDog>\r\n"));
  EXPECT_THAT(text, HasSubstr("<Row1>"));
  EXPECT_THAT(text, HasSubstr("<Row2>"));
  EXPECT_THAT(text, HasSubstr("<FileSource_Password1>qmr1:"));
  // As an element's text: the protected form's random base64 may hold the two letters by chance.
  EXPECT_THAT(text, Not(HasSubstr(">p1<")));
  EXPECT_THAT(out.events, IsEmpty());
  EXPECT_THAT(temp_entries(), IsEmpty());

  // Parsing the export back gives the same watchdog and the passwords in the clear.
  auto parsed = config::parse_document(text);
  ASSERT_TRUE(parsed);
  auto profile = config::config_from_document(*parsed);
  EXPECT_EQ(profile.watchdog, state.config().watchdog);
  EXPECT_EQ(passwords(profile.jobs[0].job), (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(CommandsTest, ImportOfAnExportReplacesEverything) {
  // The profile comes from another instance with its own jobs and watchdog.
  std::string profile;
  {
    // The source instance lives in its own folder, which is removed at the end of the block.
    test::TempDir other;
    config::Paths other_paths(other.path(), "");
    EngineState source(EngineConfig{other_paths, "", domain::italian_date_names()});
    run(source, command::SaveJob{make_job("p", "From profile", k0900, {make_transfer("ftp://h/f", "u", "pw")})});
    run(source, command::SetWatchdog{{true, "", 0, 2000, "imported"}});
    profile = std::get<reply::Text>(*run(source, command::ExportProfile{}).result).text;
  }
  // Here: job "a" with a pending retry, and statistics that already know "p".
  auto failing = make_job("a", "Alpha", k0800, {make_transfer((dir.path() / "missing").string(), "", "")});
  // max_retry 2 on a failing transfer leaves one pending retry, which the import must drop.
  failing.max_retry = 2;
  write_config({failing});
  EngineState state(engine_config());
  run(state, command::RunNow{"a"});
  finish_runs(state, local_at(2026, 1, 5, 14), base);
  ASSERT_EQ(state.retries().size(), 1u);
  // The stats file already holds a last execution for "p", which the import picks up.
  write_file(paths.stats_file(),
             "<Settings><Row1><LastExecution>2026-01-02 03:04:05</LastExecution><Id>p</Id></Row1></Settings>");
  // A job log containing NOT COPIED is what marks "p" with an error after the import.
  write_file(paths.job_log_file("p"), "x NOT COPIED y\r\n");

  auto out = run(state, command::ImportProfile{profile});
  EXPECT_EQ(out.result, Reply{reply::Done{}});
  // The import emits a log line and then a full snapshot, which already contains that line.
  ASSERT_THAT(tags(out.events), ElementsAre("log", "snapshot"));
  EXPECT_THAT(log_texts(out.events), ElementsAre("PROFILE LOADED"));
  EXPECT_THAT(ids(state), ElementsAre("p"));
  EXPECT_EQ(entry(state, "p").last_execution, local_at(2026, 1, 2, 3, 4, 5));
  EXPECT_TRUE(entry(state, "p").last_error);  // from its job log
  EXPECT_EQ(passwords(entry(state, "p").job), (std::vector<std::string>{"pw"}));
  // The pending retry of the replaced job "a" is gone.
  EXPECT_TRUE(state.retries().empty());
  EXPECT_EQ(state.config().watchdog.label, "imported");
  EXPECT_EQ(state.watchdog_client().settings().label, "imported");
  const auto& snap = *std::get<event::Snapshot>(out.events[1].second).snapshot;
  ASSERT_EQ(snap.jobs.size(), 1u);
  EXPECT_EQ(snap.jobs[0].id, "p");
  EXPECT_EQ(snap.log.back().message, "PROFILE LOADED");
  EXPECT_THAT(ids_of(*config::load_config(paths.config_file())), ElementsAre("p"));
  EXPECT_THAT(temp_entries(), IsEmpty());
}

TEST_F(CommandsTest, ProfilesThatCannotBeTakenChangeNothing) {
  write_two_jobs();
  EngineState state(engine_config());
  const auto before = config_text();
  // The bad id sits in Row1 before a valid Row2, so the whole import must fail even though a later
  // row is fine.
  const auto row = [](std::string id) {
    return fmt::format("<Settings><Row1><Id>{}</Id></Row1><Row2><Id>ok</Id></Row2></Settings>", id);
  };
  struct Case {
    const char* what;
    std::string content;
    std::string reason;  // the start of the reason
  };
  const Case cases[] = {
      {"mismatched tags", "<Settings><Row1></Row2></Settings>", "xml: "},
      {"bad reference", "<Settings><Row1><Id>&nope;</Id></Row1></Settings>", "xml: "},
      {"enormous and broken", "<Settings><Row1><Description>" + std::string(8 << 20, 'x') + "</Row2>", "xml: "},
      {"id with a separator", row("../../x"), kNotPlain},
      {"id with a backslash", row("a\\b"), kNotPlain},
      {"id ..", row(".."), kNotPlain},
      // Texts that are no profile at all: each would read as a document without jobs.
      {"empty", "", kNotAProfile},
      {"blanks", " \r\n", kNotAProfile},
      {"plain text", "jobs of the north site\n", kNotAProfile},
      {"JSON", R"({"jobs":[{"id":"x","description":"Copia"}]})", kNotAProfile},
      {"CSV", "id;description;time\r\nx;Copia;080000\r\n", kNotAProfile},
      {"another program's XML", "<?xml version=\"1.0\"?><project><target name=\"a\"/></project>", kNotAProfile},
      {"another empty root", "<Other/>", kNotAProfile},
      {"a profile followed by another root", "<Settings><Row1><Id>z</Id></Row1></Settings><project/>", kNotAProfile},
      {"a byte-order mark alone", "\xEF\xBB\xBF", kNotAProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run(state, command::ImportProfile{c.content});
    ASSERT_FALSE(out.result);
    ASSERT_TRUE(std::holds_alternative<rejection::Invalid>(out.result.error()));
    // Only the prefix is compared, since XML errors carry parser detail after "xml: ".
    EXPECT_THAT(std::get<rejection::Invalid>(out.result.error()).reason, StartsWith(c.reason));
    EXPECT_THAT(out.events, IsEmpty());
    // A refused profile leaves the jobs, the file, and the temporary folder as they were.
    EXPECT_THAT(ids(state), ElementsAre("a", "b"));
    EXPECT_EQ(config_text(), before);
    EXPECT_THAT(temp_entries(), IsEmpty());
  }
}

// A profile without jobs, as an export writes it (or as a bare root), empties the list: that
// is what it says. The root's letter case and a prefix do not matter, as for every name.
TEST_F(CommandsTest, AProfileWithoutJobsEmptiesTheList) {
  std::string empty_export;
  {
    test::TempDir other;
    EngineState source(EngineConfig{config::Paths(other.path(), ""), "", domain::italian_date_names()});
    empty_export = std::get<reply::Text>(*run(source, command::ExportProfile{}).result).text;
  }
  for (const std::string& profile :
       {empty_export, std::string("<Settings/>"), std::string("<q:SETTINGS></q:SETTINGS>")}) {
    SCOPED_TRACE(profile);
    write_two_jobs();
    EngineState state(engine_config());
    EXPECT_EQ(run(state, command::ImportProfile{profile}).result, Reply{reply::Done{}});
    EXPECT_THAT(ids(state), IsEmpty());
    EXPECT_THAT(config::load_config(paths.config_file())->jobs, IsEmpty());
  }
}

// Whatever stands at the names of the temporary profile files is never written through,
// and the files are created for this user alone.
TEST_F(CommandsTest, TemporaryProfileFilesAreNeverWrittenThroughALink) {
  write_two_jobs();
  EngineState state(engine_config());
  const auto victim = dir.path() / "victim.txt";
  write_file(victim, "keep");
  // temp_file builds the name used for the pattern inside tmp; symlinks planted at those names
  // point to the victim.
  const auto import_file = posix::temp_file("qmr-import-{}.xml");
  const auto export_sibling = posix::temp_file("qmr-profile-{}.xml.tmp");
  EXPECT_EQ(import_file.parent_path(), tmp);

  std::filesystem::create_symlink(victim, import_file);
  std::filesystem::create_symlink(victim, export_sibling);
  EXPECT_TRUE(run(state, command::ExportProfile{}).result);
  EXPECT_EQ(run(state, command::ImportProfile{"<Settings><Row1><Id>z</Id></Row1></Settings>"}).result,
            Reply{reply::Done{}});
  // Neither the export nor the import wrote through the links; the victim keeps its text.
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_THAT(temp_entries(), IsEmpty());

  const auto file = tmp / "private.xml";
  write_file(file, "old");
  ::chmod(file.c_str(), 0666);
  // An existing file with mode 0666 is replaced by a regular file with mode 0600.
  ASSERT_TRUE(posix::write_private_file(file, "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 07777 masks the permission bits together with the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(file), "new");
}

TEST_F(CommandsTest, ProfileFilesThatCannotBeWritten) {
  write_two_jobs();
  EngineState state(engine_config());
  const auto before = config_text();
  // A folder where the files must go: it cannot be replaced, and it is not deleted.
  std::filesystem::create_directories(posix::temp_file("qmr-import-{}.xml"));
  std::filesystem::create_directories(posix::temp_file("qmr-profile-{}.xml.tmp"));

  EXPECT_EQ(run(state, command::ImportProfile{"<Settings/>"}).result, std::unexpected(internal("File exists")));
  EXPECT_EQ(run(state, command::ExportProfile{}).result, std::unexpected(internal("File exists")));
  EXPECT_THAT(ids(state), ElementsAre("a", "b"));
  EXPECT_EQ(config_text(), before);
  // The folders are left in place, not deleted.
  EXPECT_TRUE(std::filesystem::is_directory(posix::temp_file("qmr-import-{}.xml")));
  EXPECT_TRUE(std::filesystem::is_directory(posix::temp_file("qmr-profile-{}.xml.tmp")));
}

// ----- a configuration save that fails ----------------------------------------------

// The change stays in memory (and in later snapshots), the file keeps what it had, the
// answer is internal with the system's text, and only the events produced before the save
// are handed out.
TEST_F(CommandsTest, WhatStaysWhenTheSaveFails) {
  // The profile holds a watchdog labelled "P" and one job "z" at 07:00.
  const std::string profile =
      "<Settings><WatchDog><Enabled>1</Enabled><String>P</String></WatchDog>"
      "<Row1><Id>z</Id><Time>0700</Time></Row1></Settings>";
  struct Case {
    const char* what;
    Command command;
    std::vector<std::string> events;
    // check inspects the state after the failed save.
    std::function<void(const EngineState&)> check;
  };
  const Case cases[] = {
      {"save_job adds",
       command::SaveJob{make_job("c", "Gamma", k0900)},
       {"order"},
       [](const EngineState& s) { EXPECT_THAT(ids(s), ElementsAre("a", "b", "c")); }},
      {"save_job changes",
       command::SaveJob{make_job("b", "Beta 2", k0800)},
       {"order"},
       [](const EngineState& s) {
         EXPECT_THAT(ids(s), ElementsAre("a", "b"));
         EXPECT_EQ(s.config().jobs[1].job.description, "Beta 2");
       }},
      {"delete_job",
       command::DeleteJob{"a"},
       {},
       [this](const EngineState& s) {
         EXPECT_THAT(ids(s), ElementsAre("b"));
         // The job log of "a" is deleted even though the save fails, and no stats file is left.
         EXPECT_FALSE(std::filesystem::exists(paths.job_log_file("a")));
         EXPECT_FALSE(std::filesystem::exists(paths.stats_file()));
       }},
      {"duplicate_job",
       command::DuplicateJob{"a"},
       {"order"},
       [](const EngineState& s) { EXPECT_EQ(s.config().jobs.size(), 3u); }},
      {"set_enabled",
       command::SetEnabled{"b", false},
       {},
       [](const EngineState& s) { EXPECT_FALSE(s.config().find_job("b")->job.enabled); }},
      {"set_watchdog",
       command::SetWatchdog{{true, "h", 5, 10, "W"}},
       {},
       [](const EngineState& s) {
         EXPECT_EQ(s.config().watchdog.label, "W");
         EXPECT_EQ(s.watchdog_client().settings().label, "W");
       }},
      {"import_profile",
       command::ImportProfile{profile},
       {},
       [](const EngineState& s) {
         EXPECT_THAT(ids(s), ElementsAre("z"));
         EXPECT_EQ(s.config().watchdog.label, "P");
         EXPECT_EQ(s.watchdog_client().settings(), config::WatchdogSettings{});  // keeps the old ones
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folders are rebuilt for each case, since the previous case left the save blocked.
    std::filesystem::remove_all(paths.data_dir);
    std::filesystem::remove_all(paths.log_dir);
    write_two_jobs();
    write_file(paths.job_log_file("a"), "log\r\n");
    EngineState state(engine_config());
    const auto before = config_text();
    // From here on, the configuration save fails with the system's "Is a directory" text.
    block_config_save();

    auto out = run(state, c.command);
    EXPECT_EQ(out.result, std::unexpected(internal("Is a directory")));
    // Only events produced before the save reach the caller: an order event for adding, changing
    // or duplicating, and none otherwise.
    EXPECT_EQ(tags(out.events), c.events);
    c.check(state);
    EXPECT_EQ(config_text(), before);
    // The last log entry is still the start line, so a failed save writes no service-log line.
    EXPECT_EQ(state.log().back().message, "******** START *********");  // no service-log line
  }
}

TEST_F(CommandsTest, AFileWhereTheDataFolderMustBe) {
  EngineState state(engine_config());
  // A plain file stands where the data folder must be created, so the save fails.
  write_file(paths.data_dir, "not a folder");
  auto out = run(state, command::SaveJob{make_job("", "X", k0800)});
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(std::holds_alternative<rejection::Internal>(out.result.error()));
  // The order event produced before the save is still handed out.
  EXPECT_THAT(tags(out.events), ElementsAre("order"));
  // Later snapshots show the change; the next save that succeeds writes it.
  EXPECT_EQ(state.snapshot().jobs.size(), 1u);
  // Once the file is removed, the next successful save also writes the job added earlier.
  std::filesystem::remove(paths.data_dir);
  EXPECT_TRUE(run(state, command::SetEnabled{state.config().jobs[0].job.id, true}).result);
  EXPECT_EQ(config::load_config(paths.config_file())->jobs.size(), 1u);
}

TEST(Rejections, FromConfigErrorIsInvalidWithTheDisplayText) {
  // Both kinds of configuration error become Invalid: XML errors get the "xml: " prefix, and I/O
  // errors give the system's text.
  EXPECT_EQ(rejection::from_config_error(config::ConfigError::xml("bad end tag")),
            Rejection{rejection::Invalid{"xml: bad end tag"}});
  EXPECT_EQ(rejection::from_config_error(config::ConfigError::io(std::make_error_code(std::errc::permission_denied))),
            Rejection{rejection::Invalid{"Permission denied"}});
}

}  // namespace
}  // namespace qmr::engine
