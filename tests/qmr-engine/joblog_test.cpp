// The job log: texts of its blocks, splitting into runs, the newest-first view, trimming,
// the failure test and the append.
#include "qmr-engine/joblog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace qmr::engine {
namespace {

using domain::JobMode;
using namespace test;

// The time text pads hours, minutes and seconds to two digits and milliseconds to three. The date
// text is the weekday name, the day, the month name and the year, then three spaces and the time
// to the second.
TEST(JobLogTexts, TimeAndDate) {
  EXPECT_EQ(joblog_time_text(local_at(2026, 1, 5, 14, 30, 0, 12)), "14:30:00.012");
  // Milliseconds are truncated, never rounded up into the next second.
  EXPECT_EQ(joblog_time_text(local_at(2026, 1, 5, 23, 59, 59, 999) + std::chrono::microseconds(900)), "23:59:59.999");
  // A moment before 1970 still gives a positive millisecond field, 004, not a negative remainder
  // of the count.
  EXPECT_EQ(joblog_time_text(local_at(1960, 3, 1, 0, 0, 0, 4)), "00:00:00.004");  // before the epoch
  const auto& names = domain::italian_date_names();
  // 750 ms still gives :00 here, so the date text truncates the seconds just as the time text
  // truncates milliseconds.
  EXPECT_EQ(joblog_date_text(local_at(2026, 1, 5, 14, 30, 0, 750), names), "lunedì 5 gennaio 2026   14:30:00");
  // The day 1 has no leading zero, while hour 8, minute 5 and second 9 come out as 08:05:09.
  EXPECT_EQ(joblog_date_text(local_at(2026, 3, 1, 8, 5, 9), names), "domenica 1 marzo 2026   08:05:09");
}

TEST(JobLogTexts, StartBlock) {
  const auto& names = domain::italian_date_names();
  const auto now = local_at(2026, 1, 5, 14, 30, 3, 12);
  const auto run_at = local_at(2026, 1, 5, 14, 30);
  // The stamp at the head of each line is now (14:30:03.012), and the date after START AT is
  // run_at, the run's slot. The description line is the stamp plus ten spaces, and a blank line
  // closes the block. Every line ends in CRLF.
  EXPECT_EQ(joblog_start_block(now, run_at, RunKind::scheduled, std::nullopt, "Nightly", names),
            "14:30:03.012 AUTOMATIC START AT lunedì 5 gennaio 2026   14:30:00\r\n"
            "14:30:03.012          Nightly\r\n"
            "\r\n");
  // A retry note is written after the date as "(Retry 2 / 3)". An empty description still leaves
  // the stamp and its ten spaces on the second line.
  EXPECT_EQ(joblog_start_block(now, run_at, RunKind::manual, RetryNote{2, 3}, "", names),
            "14:30:03.012 MANUAL START AT lunedì 5 gennaio 2026   14:30:00 (Retry 2 / 3)\r\n"
            "14:30:03.012          \r\n"
            "\r\n");
}

// The mode picks the verb. Download and upload write an arrow, and upload prints the destination
// first ("D ---> S"), while copy and application put both names after the verb with no arrow.
TEST(JobLogTexts, ItemLinesByModeAndOutcome) {
  const auto now = local_at(2026, 1, 5, 9, 0, 1, 500);
  // Outcomes are built as message, detail lines and success flag. A failure prefixes NOT to the
  // verb, puts the message on its own line after 28 spaces, then a blank line, then each detail on
  // a line of its own.
  const transfer::TransferOutcome ok{"", {}, true};
  const transfer::TransferOutcome bad{"ERROR, no", {"d1", "d2"}, false};
  struct Case {
    JobMode mode;
    transfer::TransferOutcome outcome;
    std::string expected;
  } cases[] = {
      {JobMode::download, ok, "09:00:01.500 DOWNLOADED S ---> D\r\n"},
      {JobMode::upload, ok, "09:00:01.500 UPLOADED D ---> S\r\n"},
      {JobMode::file_copy, ok, "09:00:01.500 COPIED S D\r\n"},
      {JobMode::application, ok, "09:00:01.500 EXECUTED S D\r\n"},
      {JobMode::download, bad,
       "09:00:01.500 NOT DOWNLOADED S ---> D\r\n" + std::string(28, ' ') + "ERROR, no\r\n\r\nd1\r\nd2\r\n"},
      {JobMode::upload, bad,
       "09:00:01.500 NOT UPLOADED D ---> S\r\n" + std::string(28, ' ') + "ERROR, no\r\n\r\nd1\r\nd2\r\n"},
      // Details follow a success too, as they stand.
      {JobMode::file_copy, {"", {"  kept as is"}, true}, "09:00:01.500 COPIED S D\r\n  kept as is\r\n"},
  };
  for (const auto& c : cases) {
    // The expected text is the trace, so a failing row names itself.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(joblog_item_line(now, c.mode, "S", "D", c.outcome), c.expected);
  }
}

TEST(JobLogTexts, EndBlockAndSeparator) {
  // The separator comes from run_separator and ends every end block, after a blank line and the
  // stamped END words of the mode.
  EXPECT_EQ(run_separator(), kSep);
  EXPECT_EQ(joblog_end_block(local_at(2026, 1, 5, 9, 0, 2), JobMode::file_copy),
            "\r\n09:00:02.000 COPY FILE END\r\n" + kSep);
  EXPECT_EQ(joblog_end_block(local_at(2026, 1, 5, 9, 0, 2), JobMode::application),
            "\r\n09:00:02.000 EXECUTE APPLICATION END\r\n" + kSep);
}

// A download run of two transfers, the second failing with a message and one detail line.
TEST(JobLogTexts, WholeFailedDownloadRun) {
  const auto& names = domain::italian_date_names();
  const auto t = local_at(2026, 1, 5, 14, 30);
  // Scheduled at its exact slot, so the stamps and the date text agree at 14:30:00.
  std::string log = joblog_start_block(t, t, RunKind::scheduled, std::nullopt, "Job", names);
  log += joblog_item_line(t, JobMode::download, "ftp://h/a", "/l/a", {"", {}, true});
  log += joblog_item_line(t, JobMode::download, "ftp://h/b", "/l/b", {"ERROR, 550", {"b: not found"}, false});
  log += joblog_end_block(t, JobMode::download);
  EXPECT_EQ(log,
            "14:30:00.000 AUTOMATIC START AT lunedì 5 gennaio 2026   14:30:00\r\n"
            "14:30:00.000          Job\r\n"
            "\r\n"
            "14:30:00.000 DOWNLOADED ftp://h/a ---> /l/a\r\n"
            "14:30:00.000 NOT DOWNLOADED ftp://h/b ---> /l/b\r\n" +
                std::string(28, ' ') +
                "ERROR, 550\r\n"
                "\r\n"
                "b: not found\r\n"
                "\r\n"
                "14:30:00.000 DOWNLOAD END\r\n" +
                kSep);
  // The NOT DOWNLOADED line sits in the last and only run, so the run counts as failed.
  EXPECT_TRUE(last_run_failed(log));
}

// split_runs cuts at each separator and at each line that begins with a stamp followed by a START
// AT phrase. Empty pieces are dropped, but blank ones are kept. The newest-first view reverses the
// blocks and ends each with the separator, even the unfinished last one. Empty text yields no
// blocks and an empty view.
TEST(JobLogRuns, SplitAndNewestFirst) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> blocks;
    std::string newest_first;
  } cases[] = {
      {"empty", "", {}, ""},
      {"no separator", "A", {"A"}, "A" + kSep},
      {"three finished runs",
       "A" + kSep + "B" + kSep + "C" + kSep,
       {"A", "B", "C"},
       "C" + kSep + "B" + kSep + "A" + kSep},
      {"last run in progress", "A" + kSep + "B", {"A", "B"}, "B" + kSep + "A" + kSep},
      {"blank piece is a block", "A" + kSep + "\r\n " + kSep, {"A", "\r\n "}, "\r\n " + kSep + "A" + kSep},
      {"empty pieces dropped", kSep + kSep + "A" + kSep, {"A"}, "A" + kSep},
      // A START line begins a run although no END came before it (a run cut short); the
      // same words inside a line do not.
      {"start line after an unfinished run",
       "A\r\n08:00:00.000 NOT COPIED x y\r\n09:00:00.000 MANUAL START AT x\r\nB" + kSep,
       {"A\r\n08:00:00.000 NOT COPIED x y\r\n", "09:00:00.000 MANUAL START AT x\r\nB"},
       "09:00:00.000 MANUAL START AT x\r\nB" + kSep + "A\r\n08:00:00.000 NOT COPIED x y\r\n" + kSep},
      {"automatic start lines",
       "08:00:00.000 AUTOMATIC START AT a\r\n\r\n08:30:00.000 AUTOMATIC START AT b\r\n",
       {"08:00:00.000 AUTOMATIC START AT a\r\n\r\n", "08:30:00.000 AUTOMATIC START AT b\r\n"},
       "08:30:00.000 AUTOMATIC START AT b\r\n" + kSep + "08:00:00.000 AUTOMATIC START AT a\r\n\r\n" + kSep},
      {"start words inside a line",
       "A\r\nx 09:00:00.000 MANUAL START AT x\r\n9:00:00.000 MANUAL START AT y\r\n",
       {"A\r\nx 09:00:00.000 MANUAL START AT x\r\n9:00:00.000 MANUAL START AT y\r\n"},
       "A\r\nx 09:00:00.000 MANUAL START AT x\r\n9:00:00.000 MANUAL START AT y\r\n" + kSep},
      // Only the exact separator divides: 59 equals signs do not.
      {"near separator",
       std::string(59, '=') + "\r\n\r\nA",
       {std::string(59, '=') + "\r\n\r\nA"},
       std::string(59, '=') + "\r\n\r\nA" + kSep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = split_runs(c.text);
    // The blocks are copied into strings to compare them with the expected list, whatever element
    // type split_runs returns.
    EXPECT_EQ(std::vector<std::string>(blocks.begin(), blocks.end()), c.blocks);
    EXPECT_EQ(job_log_newest_first(c.text), c.newest_first);
  }
}

// Only the last block counts, whether or not it has ended. A mark is NOT, a blank and a verb in
// upper case, and it counts anywhere in that block, even in the description. A START line splits
// off a run cut short, so its failure is not the last run's.
TEST(JobLogRuns, LastRunFailed) {
  struct Case {
    std::string name;
    std::string text;
    bool failed;
  } cases[] = {
      {"empty", "", false},
      {"failure in an earlier run only", "x NOT COPIED y" + kSep + "all good" + kSep, false},
      {"failure in the unfinished last run", "ok" + kSep + "x NOT EXECUTED", true},
      {"each mark", "NOT UPLOADED" + kSep, true},
      {"description holds the mark", "09:00:00.000          backup NOT COPIED yet\r\n" + kSep, true},
      {"case matters", "not downloaded" + kSep, false},
      {"failed run cut short before a good one",
       "08:00:00.000 AUTOMATIC START AT a\r\n08:00:01.000 NOT COPIED x y\r\n"
       "09:00:00.000 MANUAL START AT b\r\n09:00:01.000 COPIED x y\r\n" +
           kSep,
       false},
      {"mark without blank", "NOTDOWNLOADED" + kSep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_run_failed(c.text), c.failed);
  }
}

// A last run without its END line was cut short; what its START line says comes back.
TEST(JobLogRuns, LastRunCutShort) {
  const auto& names = domain::italian_date_names();
  // Each start block is stamped 3 s after its 14:30 slot. The expected CutRun holds the slot, not
  // the stamp, so the time comes from the date text of the START line.
  const auto start = [&](RunKind kind, std::optional<RetryNote> note) {
    return joblog_start_block(local_at(2026, 1, 5, 14, 30, 3), local_at(2026, 1, 5, 14, 30), kind, note, "Job", names);
  };
  // A path ending in "COPY FILE END" is still not an END line, because the END line is stamped and
  // follows a blank line.
  const std::string item = "14:30:04.000 COPIED /a /b\r\n";
  const std::string end = joblog_end_block(local_at(2026, 1, 5, 14, 31), JobMode::file_copy);
  struct Case {
    std::string name;
    std::string text;
    // The retry number returned is the first number of the note, 2 from "(Retry 2 / 3)". Text with
    // no START line still counts as cut short, with both parts empty.
    std::optional<CutRun> cut;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"ended", start(RunKind::scheduled, std::nullopt) + item + end, std::nullopt},
      {"cut after an item", start(RunKind::scheduled, std::nullopt) + item,
       CutRun{local_at(2026, 1, 5, 14, 30), std::nullopt}},
      {"cut at its start, after an ended run", start(RunKind::manual, std::nullopt) + end +
       start(RunKind::manual, std::nullopt), CutRun{local_at(2026, 1, 5, 14, 30), std::nullopt}},
      {"a retry cut short", start(RunKind::retry, RetryNote{2, 3}), CutRun{local_at(2026, 1, 5, 14, 30), 2u}},
      {"a path that ends like an END line", start(RunKind::scheduled, std::nullopt) + "14:30:04.000 COPIED /a /COPY FILE END\r\n",
       CutRun{local_at(2026, 1, 5, 14, 30), std::nullopt}},
      {"a START line that cannot be read", "garbage\r\n", CutRun{std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_run_cut_short(c.text, names), c.cut);
  }
}

// The moment of the last START line, which a start takes as the job's last execution when
// the statistics lack it: the line's time on the date of the run it names, across midnight.
TEST(JobLogRuns, LastStartMoment) {
  const auto& names = domain::italian_date_names();
  // Each block gets its own stamp and slot. The expected moment is the stamp with its
  // milliseconds, dated from the run's slot.
  const auto block = [&](LocalDateTime now, LocalDateTime run_at, RunKind kind) {
    return joblog_start_block(now, run_at, kind, std::nullopt, "Job", names);
  };
  const std::string end = joblog_end_block(local_at(2026, 1, 5, 14, 31), JobMode::file_copy);
  // Passed as the third argument. No expected moment falls after it.
  const auto latest = local_at(2026, 1, 7, 12);
  struct Case {
    std::string name;
    std::string text;
    std::optional<LocalDateTime> moment;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"no START line", "garbage\r\n", std::nullopt},
      {"an ended run, 3 s after its slot",
       block(local_at(2026, 1, 5, 14, 30, 3, 250), local_at(2026, 1, 5, 14, 30), RunKind::scheduled) + end,
       local_at(2026, 1, 5, 14, 30, 3, 250)},
      {"the last of two runs",
       block(local_at(2026, 1, 4, 9), local_at(2026, 1, 4, 9), RunKind::scheduled) + end +
           block(local_at(2026, 1, 5, 9, 0, 1), local_at(2026, 1, 5, 9), RunKind::scheduled),
       local_at(2026, 1, 5, 9, 0, 1)},
      {"a slot just before midnight, started after it",
       block(local_at(2026, 1, 6, 0, 0, 2, 100), local_at(2026, 1, 5, 23, 59, 58), RunKind::scheduled),
       local_at(2026, 1, 6, 0, 0, 2, 100)},
      {"a manual run before its job's time_from",
       block(local_at(2026, 1, 7, 1), local_at(2026, 1, 7, 23), RunKind::manual), local_at(2026, 1, 7, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_start_moment(c.text, names, latest), c.moment);
  }
}

// A run is its tag letter followed by dots, size characters in all. With 5000 minus the separator,
// a run plus its separator is 5000 bytes.
std::string run_of_size(char tag, std::size_t size) { return std::string(1, tag) + std::string(size - 1, '.'); }

TEST(JobLogTrim, KeepsTheLastFiveRunsAboveTheLimit) {
  TempDir dir;
  const auto file = dir.path() / "job.txt";
  std::string log;
  // Twelve runs of 5000 bytes make 60,000, over the 51,200 that the limit case below leaves alone.
  for (int i = 0; i < 12; ++i) log += run_of_size(static_cast<char>('a' + i), 5000 - kSep.size()) + kSep;
  ASSERT_EQ(log.size(), 60'000u);
  write_file(file, log);
  ASSERT_TRUE(trim_job_log(file));
  std::string expected;
  // Only runs h to l, the last five, stay: 25,000 bytes.
  for (int i = 7; i < 12; ++i) expected += run_of_size(static_cast<char>('a' + i), 5000 - kSep.size()) + kSep;
  EXPECT_EQ(read_file(file), expected);
}

// The trimmed log is a new file renamed over the old one: the old one is never cut in
// place (a kill in the middle would leave it empty), as a second link to it shows.
TEST(JobLogTrim, ReplacesTheLogRatherThanCuttingItInPlace) {
  TempDir dir;
  const auto file = dir.path() / "job.txt";
  std::string log;
  for (int i = 0; i < 12; ++i) log += run_of_size(static_cast<char>('a' + i), 5000 - kSep.size()) + kSep;
  write_file(file, log);
  const auto old_link = dir.path() / "old-link.txt";
  // The hard link keeps the old contents only if the log is replaced by a new file rather than
  // rewritten through the same inode.
  std::filesystem::create_hard_link(file, old_link);
  // A leftover temporary file of the same name does not stop the trim, and it is gone afterwards.
  write_file(dir.path() / "job.txt.tmp", "a leftover of a cut trim");
  ASSERT_TRUE(trim_job_log(file));
  EXPECT_EQ(read_file(old_link), log);
  // Five runs of 5000 bytes.
  EXPECT_EQ(read_file(file).size(), 25'000u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "job.txt.tmp"));
}

TEST(JobLogTrim, LeavesSmallFilesAndSingleRunsAlone) {
  TempDir dir;
  const auto small = dir.path() / "small.txt";
  std::string log;
  for (int i = 0; i < 8; ++i) log += run_of_size('s', 5000 - kSep.size()) + kSep;
  // Eight runs, 40,000 bytes, under the limit.
  write_file(small, log);  // 40,000 bytes
  ASSERT_TRUE(trim_job_log(small));
  EXPECT_EQ(read_file(small), log);

  // Exactly at the limit stays too.
  const auto limit = dir.path() / "limit.txt";
  // A single block with no separator, exactly at the limit.
  write_file(limit, std::string(51'200, 'x'));
  ASSERT_TRUE(trim_job_log(limit));
  EXPECT_EQ(read_file(limit).size(), 51'200u);

  // One huge run above the limit: it is the only block, so it is written back unchanged.
  const auto huge = dir.path() / "huge.txt";
  write_file(huge, std::string(60'000, 'h') + kSep);
  ASSERT_TRUE(trim_job_log(huge));
  EXPECT_EQ(read_file(huge), std::string(60'000, 'h') + kSep);

  // A missing log is a failure, not an empty one.
  EXPECT_FALSE(trim_job_log(dir.path() / "missing.txt"));
}

TEST(JobLogTrim, WritesInvalidUtf8BackAsReplacementCharacters) {
  TempDir dir;
  const auto file = dir.path() / "edited.txt";
  // C3 followed by '(' is not valid UTF-8. The 60,000 bytes of padding take the file past the
  // limit, so it is rewritten.
  write_file(file, "bad \xC3\x28 byte " + std::string(60'000, 'x') + kSep);
  ASSERT_TRUE(trim_job_log(file));
  // Only the bad lead byte becomes U+FFFD (EF BF BD), and the '(' after it stays.
  EXPECT_EQ(read_file(file), "bad \xEF\xBF\xBD( byte " + std::string(60'000, 'x') + kSep);
}

TEST(JobLogFiles, AppendCreatesFoldersAndAppends) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "log.txt";
  // The folders a and b do not exist yet. The first call creates them along with the file, and the
  // second call appends to it.
  ASSERT_TRUE(append_to_file(file, "one\r\n"));
  ASSERT_TRUE(append_to_file(file, "two\r\n"));
  EXPECT_EQ(read_file(file), "one\r\ntwo\r\n");
  // read_file_bytes returns a result that tests true on success and is dereferenced for the bytes.
  ASSERT_TRUE(read_file_bytes(file));
  EXPECT_EQ(*read_file_bytes(file), "one\r\ntwo\r\n");
}

TEST(JobLogFiles, AppendFailsWhereNoFolderCanBe) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  // A folder below a plain file cannot be made, whoever runs the test.
  auto result = append_to_file(dir.path() / "plain" / "sub" / "log.txt", "line");
  ASSERT_FALSE(result);
  // A failure carries a message as well as a code.
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_FALSE(read_file_bytes(dir.path() / "missing.txt"));
}

// What is not a regular file is refused at once, whether or not anyone holds the other end
// of a FIFO, and nothing is written into it.
TEST(JobLogFiles, NonRegularFilesAreRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // ENXIO is what a non-blocking write open of a FIFO gives with no reader, so the call fails at
  // once instead of blocking.
  auto appended = append_to_file(fifo, "line\r\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, std::errc::no_such_device_or_address);  // no reader
  auto read = read_file_bytes(fifo);
  ASSERT_FALSE(read);
  // Reading is refused by the file-type check, with no wait for a writer.
  EXPECT_EQ(read.error().message, "not a regular file");

  // With a reader at the other end the open succeeds, and the file type refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  appended = append_to_file(fifo, "line\r\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "not a regular file");
  char byte = 0;
  // A read of 0 bytes means end of file: no data came and no write end is open.
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing was written, and no writer is left
  ::close(reader);

  // A device and a folder are refused for both appending and reading.
  for (const auto& other : {std::filesystem::path("/dev/null"), dir.path()}) {
    SCOPED_TRACE(other.string());
    EXPECT_FALSE(append_to_file(other, "x"));
    EXPECT_FALSE(read_file_bytes(other));
  }
  // A folder gives the is_a_directory code rather than only a message.
  EXPECT_EQ(read_file_bytes(dir.path()).error().code, std::errc::is_a_directory);
}

}  // namespace
}  // namespace qmr::engine
