/*
 * Checks the JSON writers by exact text: snapshot and info bodies, error, event and reply
 * envelopes, command-route reply bodies, and local date-times. Bodies keep members in declaration
 * order, while WebSocket envelopes sort members by name at every level. Two fixtures, a job view
 * and a snapshot built from it, feed several cases. Sorted fragments of the job are split into
 * pieces so that the parts that differ between a job event and a snapshot event can be placed
 * between them.
 */
#include "qmr-server/json_encode.hpp"
#include "qmr-test/local_time.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qmr::server {
namespace {

using namespace std::chrono;
using engine::CommandReply;
using engine::JobView;
using engine::Snapshot;
namespace ev = engine::event;
namespace rp = engine::reply;
namespace rj = engine::rejection;

using qmr::test::at;

// The job fixture: a description that needs escaping and carries a two-byte UTF-8 character, a
// negative time_from, a last_execution with a fraction of a second, and running set to the empty
// text rather than absent.
JobView job_view() {
  JobView v;
  v.id = "a1";
  v.mode = domain::JobMode::file_copy;
  v.description = "tab\there \"q\" \xC3\xA9";
  v.days = 62;
  v.time_from = -1;
  v.time_to = 64'800'000;
  v.max_retry = 3;
  v.retry_wait = 60'000;
  v.repeat_every = 1'800'000;
  // The positional values follow the order the body writes transfer members in: enabled, source,
  // user, has_password, dest, from_folder, delete_dest_first, passive.
  v.transfers = {engine::TransferView{true, "C:/x/*.txt", "u", true, "d", "", false, true}};
  v.hour = "08:00:00";
  v.last_execution = at(2026, 10, 23, 15, 5, 0, 500'000'000);
  // Running as an empty string is written as `""`, while a cleared value is written as `null`. The
  // job event and the snapshot event show both cases.
  v.running = "";
  v.preview = {"p1"};
  return v;
}

// The snapshot holds the job with last_execution and running cleared, so both appear as null,
// together with one log line at a whole second.
Snapshot snapshot() {
  Snapshot s;
  JobView v = job_view();
  v.last_execution.reset();
  v.running.reset();
  s.jobs = {v};
  s.log = {engine::LogLine{at(2026, 1, 2, 3, 4, 5), "avvio"}};
  return s;
}

// The sorted forms of the fixtures.
constexpr std::string_view kSortedTransfer =
    R"({"delete_dest_first":false,"dest":"d","enabled":true,"from_folder":"","has_password":true,)"
    R"("passive":true,"source":"C:/x/*.txt","user":"u"})";
// The sorted job members that come before last_execution; the tail goes on from max_retry up to
// running.
const std::string kSortedJobHead = R"("days":62,"description":"tab\there \"q\" )"
                                   "\xC3\xA9"
                                   R"(","enabled":true,)"
                                   R"("hour":"08:00:00","id":"a1","last_error":false,)";
// The sorted members between last_execution and running, which the cases fill in differently.
const std::string kSortedJobTail = R"("max_retry":3,"mode":"file_copy","preview":["p1"],"repeat_every":1800000,)"
                                   R"("retry_wait":60000,)";
// The members after running, ending inside the transfers array, so a caller can add `type` or
// close the object.
const std::string kSortedJobEnd =
    R"("time_from":-1,"time_to":64800000,"transfers":[)" + std::string(kSortedTransfer) + "]";

// Body texts keep declaration order and carry no `type` member. The empty snapshot still writes
// the watchdog with interval 2000, while its other members are zero or empty.
TEST(JsonWriters, ExactTexts) {
  // The snapshot is shared as const, as the snapshot event holds it; here it is only read.
  const auto snap = std::make_shared<const Snapshot>(snapshot());
  struct Case {
    std::string name;
    std::function<std::string()> write;
    std::string expected;
  } cases[] = {
      {"snapshot body: declaration order, no type", [&] { return snapshot_text(*snap); },
       R"({"protocol":1,"instance":"","version":"0.1.0","jobs":[{"id":"a1","mode":"file_copy",)"
       R"("description":"tab\there \"q\" )"
       "\xC3\xA9"
       R"(","enabled":true,"days":62,"time_from":-1,)"
       R"("time_to":64800000,"max_retry":3,"retry_wait":60000,"repeat_every":1800000,"transfers":[{"enabled":true,)"
       R"("source":"C:/x/*.txt","user":"u","has_password":true,"dest":"d","from_folder":"","delete_dest_first":false,)"
       R"("passive":true}],"hour":"08:00:00","last_execution":null,"last_error":false,"running":null,"preview":["p1"]}],)"
       R"("watchdog":{"enabled":false,"address":"","port":0,"interval":2000,"label":""},)"
       R"("log":[{"at":"2026-01-02T03:04:05","message":"avvio"}]})"},
      {"empty snapshot body", [] { return snapshot_text(Snapshot{}); },
       R"({"protocol":1,"instance":"","version":"0.1.0","jobs":[],"watchdog":{"enabled":false,"address":"",)"
       R"("port":0,"interval":2000,"label":""},"log":[]})"},
      {"error envelope with position",
       [] {
         return error_envelope_text(DecodeError{DecodeCategory::Data, "missing field `id`", 1, 47, ""});
       },
       R"({"kind":"error","message":"missing field `id` at line 1 column 47"})"},
      {"error envelope without position",
       [] {
         // With a line of 0, the message is written bare, and its quotes are escaped.
         return error_envelope_text(DecodeError{DecodeCategory::Data, "missing \"x\"", 0, 0, ""});
       },
       R"({"kind":"error","message":"missing \"x\""})"},
      {"info", [] { return info_text(); },
       R"({"engine":"0.1.0","version":"prova-1","version_date":"23/10/2026 15:05"})"},
  };
  // Each writer's output must equal the expected text exactly, byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.expected);
  }
}

// Events as WebSocket frames: sorted at every level, with the sequence number.
TEST(JsonWriters, EventEnvelopes) {
  // Events hold their job or snapshot by shared pointer to const, so the fixtures are built once
  // and shared.
  const auto job = std::make_shared<const JobView>(job_view());
  const auto snap = std::make_shared<const Snapshot>(snapshot());
  struct Case {
    std::string name;
    std::uint64_t seq;
    engine::Event event;
    std::string expected;
  } cases[] = {
      {"job event: sorted, type after transfers, running empty text, 3 fraction digits", 5, ev::Job{job},
       R"({"event":{)" + kSortedJobHead + R"("last_execution":"2026-10-23T15:05:00.500",)" + kSortedJobTail +
           R"("running":"",)" + kSortedJobEnd + R"(,"type":"job"},"kind":"event","seq":5})"},
      {"snapshot event: sorted at every level", 0, ev::Snapshot{snap},
       R"({"event":{"instance":"","jobs":[{)" + kSortedJobHead + R"("last_execution":null,)" + kSortedJobTail +
           R"("running":null,)" + kSortedJobEnd +
           R"(}],"log":[{"at":"2026-01-02T03:04:05","message":"avvio"}],"protocol":1,"type":"snapshot",)"
           R"("version":"0.1.0","watchdog":{"address":"","enabled":false,"interval":2000,"label":"","port":0}},)"
           R"("kind":"event","seq":0})"},
      {"job_removed", 1, ev::JobRemoved{"x"}, R"({"event":{"id":"x","type":"job_removed"},"kind":"event","seq":1})"},
      {"order", 2, ev::Order{{"b", "a"}}, R"({"event":{"ids":["b","a"],"type":"order"},"kind":"event","seq":2})"},
      {"progress, largest sequence number", std::numeric_limits<std::uint64_t>::max(), ev::Progress{"x", "50%"},
       R"({"event":{"id":"x","status":"50%","type":"progress"},"kind":"event","seq":18446744073709551615})"},
      {"watchdog nested", 3, ev::Watchdog{{true, "h", 65535, 1, "l"}},
       R"({"event":{"type":"watchdog","watchdog":{"address":"h","enabled":true,"interval":1,"label":"l",)"
       R"("port":65535}},"kind":"event","seq":3})"},
      {"log, 9 fraction digits", 4, ev::Log{{at(2026, 10, 23, 0, 0, 1, 123'456'789), "m"}},
       R"({"event":{"at":"2026-10-23T00:00:01.123456789","message":"m","type":"log"},"kind":"event","seq":4})"},
      {"escapes: only quote, backslash and control characters", 6,
       ev::Progress{"\"\\/\b\t\n\f\r" + std::string(1, '\0') + "\x01\x1b\x1f\x7f\xC3\xA9\xE2\x82\xAC", ""},
       R"({"event":{"id":"\"\\/\b\t\n\f\r\u0000\u0001\u001b\u001f)"
       "\x7f\xC3\xA9\xE2\x82\xAC"
       R"(","status":"","type":"progress"},"kind":"event","seq":6})"},
      {"invalid UTF-8 is replaced, not refused", 7, ev::Progress{"a\xFFz", ""},
       R"({"event":{"id":"a)"
       "\xEF\xBF\xBD"
       R"(z","status":"","type":"progress"},"kind":"event","seq":7})"},
  };
  // Each envelope carries the event under `event`, followed by `kind` and `seq` in sorted order.
  // The largest u64 sequence number is written in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_envelope_text(c.seq, c.event), c.expected);
  }
}

// A reply as a WebSocket frame (sorted, `kind` first) and as the command route's body
// (declaration order, `type` first in the result).
TEST(JsonWriters, ReplyTexts) {
  // The writer is a function pointer, so one table checks both layouts of the same reply.
  struct Case {
    std::string name;
    // reply_envelope_text sorts members, which puts `id` before `type`. command_reply_text keeps
    // `type` first and drops `kind`.
    std::string (*write)(const CommandReply&);
    CommandReply reply;
    std::string expected;
  } cases[] = {
      {"reply envelope: kind first, done holds only type", reply_envelope_text, CommandReply{3, rp::Done{}},
       R"({"kind":"reply","request_id":3,"result":{"Ok":{"type":"done"}}})"},
      {"reply envelope: created", reply_envelope_text, CommandReply{4, rp::Created{"n"}},
       R"({"kind":"reply","request_id":4,"result":{"Ok":{"id":"n","type":"created"}}})"},
      {"reply envelope: text", reply_envelope_text, CommandReply{5, rp::Text{"t"}},
       R"({"kind":"reply","request_id":5,"result":{"Ok":{"text":"t","type":"text"}}})"},
      {"reply envelope: unknown_job", reply_envelope_text, CommandReply{6, std::unexpected(rj::UnknownJob{"u"})},
       R"({"kind":"reply","request_id":6,"result":{"Err":{"id":"u","type":"unknown_job"}}})"},
      {"reply envelope: running", reply_envelope_text, CommandReply{6, std::unexpected(rj::Running{"r"})},
       R"({"kind":"reply","request_id":6,"result":{"Err":{"id":"r","type":"running"}}})"},
      {"reply envelope: invalid", reply_envelope_text, CommandReply{6, std::unexpected(rj::Invalid{"x"})},
       R"({"kind":"reply","request_id":6,"result":{"Err":{"reason":"x","type":"invalid"}}})"},
      {"reply envelope: internal", reply_envelope_text, CommandReply{6, std::unexpected(rj::Internal{"m"})},
       R"({"kind":"reply","request_id":6,"result":{"Err":{"message":"m","type":"internal"}}})"},
      {"command body: request_id first, no kind", command_reply_text, CommandReply{281474976710656, rp::Done{}},
       R"({"request_id":281474976710656,"result":{"Ok":{"type":"done"}}})"},
      {"command body: type first", command_reply_text, CommandReply{1, rp::Created{"n"}},
       R"({"request_id":1,"result":{"Ok":{"type":"created","id":"n"}}})"},
      {"command body: rejection type first", command_reply_text, CommandReply{1, std::unexpected(rj::Internal{"m"})},
       R"({"request_id":1,"result":{"Err":{"type":"internal","message":"m"}}})"},
  };
  // Each reply must match its expected text exactly, including the `Ok` or `Err` wrapper around
  // the result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(c.reply), c.expected);
  }
}

// The bounds of each integer type must be written as exact integers, in declaration order within
// the body.
TEST(JsonWriters, IntegerExtremes) {
  JobView v;
  v.time_from = std::numeric_limits<std::int64_t>::min();
  v.time_to = std::numeric_limits<std::int64_t>::max();
  v.retry_wait = std::numeric_limits<std::uint64_t>::max();
  v.max_retry = std::numeric_limits<std::uint32_t>::max();
  v.days = 255;
  Snapshot s;
  s.jobs = {v};
  const std::string text = snapshot_text(s);
  EXPECT_NE(text.find(R"("days":255,"time_from":-9223372036854775808,"time_to":9223372036854775807,)"
                      R"("max_retry":4294967295,"retry_wait":18446744073709551615,)"),
            std::string::npos)
      << text;
}

// Fractions of a second use the fewest of 3, 6 or 9 digits that hold the nanoseconds exactly, and
// none when they are zero. For example, 1'500'000 ns needs 4 digits, so 6 are written: `.001500`.
// A single nanosecond takes all 9.
TEST(JsonWriters, DateTimes) {
  struct Case {
    LocalDateTime at;
    std::string text;
  } cases[] = {
      {at(1900, 1, 1, 0, 0, 0), "1900-01-01T00:00:00"},
      {at(2026, 12, 31, 23, 59, 59), "2026-12-31T23:59:59"},
      {at(2026, 3, 1, 1, 2, 3, 500'000'000), "2026-03-01T01:02:03.500"},
      {at(2026, 3, 1, 1, 2, 3, 1'000), "2026-03-01T01:02:03.000001"},
      {at(2026, 3, 1, 1, 2, 3, 1'500'000), "2026-03-01T01:02:03.001500"},
      {at(2026, 3, 1, 1, 2, 3, 1), "2026-03-01T01:02:03.000000001"},
      {at(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999"},
  };
  // Dates before 1970 are included, so the text must not depend on the sign of the time since the
  // epoch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(date_time_text(c.at), c.text);
  }
}

}  // namespace
}  // namespace qmr::server
