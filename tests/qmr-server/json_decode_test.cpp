/*
 * Checks how decode_client_message and decode_command turn JSON text into a ClientMessage or
 * Command, or into a DecodeError that carries a category (Syntax or Data), a message, a line and
 * column, and a member path. Small builders produce a valid job or watchdog message and change one
 * member, so each refusal differs from an accepted shape by a single value. Table-driven cases
 * compare the exact refusal text from to_string or path_prefixed_text, along with the category and
 * the path. Accepted values are also written back with the test writers and decoded again, to show
 * that they read back unchanged.
 */
#include "qmr-server/json_decode.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "command_writer.hpp"
#include "qmr-test/transfer.hpp"

namespace qmr::server {
namespace {

using engine::ClientMessage;
using engine::Command;
namespace cmd = engine::command;
using enum DecodeCategory;

// A valid job in object form, with `extra` spliced in after its id and `transfers` as given.
std::string job_text(std::string_view members = "", std::string_view transfers = "[]") {
  // The members are spliced in right after `"id":"j",`, so passing `"id":"j",` gives a job with
  // two `id` members. The ten members that follow are all zero or minimal scalars, and `transfers`
  // is spliced in last, just before the closing brace.
  return std::string(R"({"id":"j",)") + std::string(members) +
         R"("mode":"download","description":"d","enabled":true,"days":127,"time_from":0,)"
         R"("time_to":0,"max_retry":0,"retry_wait":0,"repeat_every":0,"transfers":)" +
         std::string(transfers) + "}";
}
// `text` with the scalar value of member `name` replaced by `value`.
std::string replace_member(std::string text, std::string_view name, std::string_view value) {
  // The key includes the colon so that it matches a member name and not the same word inside a
  // string value. The first occurrence is the one replaced.
  const std::string key = "\"" + std::string(name) + "\":";
  // The member must be present: if it is missing, find returns npos, and adding the key's length
  // to npos yields a meaningless position.
  const auto at = text.find(key) + key.size();
  // The value runs up to the next comma or closing brace, so only scalars and empty arrays can be
  // replaced whole. For example, in `"days":127,"time_from"` the span is `127`, and
  // `job_with("days","256")` gives `"days":256`.
  const auto end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}
// Swaps one member of the default job; the result is meant to be wrapped by save_job.
std::string job_with(std::string_view name, std::string_view value) { return replace_member(job_text(), name, value); }
// Wraps a job in a save_job command with request id 1, so the job starts deep inside the message
// and its faults show the position behaviour of nested members.
std::string save_job(std::string_view job) {
  return R"({"request_id":1,"command":{"cmd":"save_job","job":)" + std::string(job) + "}}";
}
// A set_watchdog message in object form, with port and interval spliced in raw, so out-of-range
// numbers reach the decoder unchanged.
std::string watchdog_message(std::string_view port, std::string_view interval) {
  return R"({"request_id":1,"command":{"cmd":"set_watchdog","watchdog":{"enabled":true,"address":"a","port":)" +
         std::string(port) + R"(,"interval":)" + std::string(interval) + R"(,"label":"l"}}})";
}
// Builds `depth` opening brackets followed by as many closing ones; for example, 3 gives `[[[]]]`,
// three levels of nesting.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The tail of every unknown-variant message: the nine command tags, in the order the decoder lists
// them.
constexpr std::string_view kUnknownTag =
    "expected one of `save_job`, `delete_job`, `duplicate_job`, `run_now`, `set_enabled`, "
    "`set_watchdog`, `job_log`, `export_profile`, `import_profile`";

// Where a refusal of decode_client_message is placed: at the line and column that its display
// text ends with, or, for a record fault deep in a job, at the message's end, where the
// table gives the message alone and the place is checked against the input's length.
enum class Placed { AsShown, AtEnd };
using enum Placed;

// Refusals of decode_client_message: the whole display text (message and position) and the
// category. Positions are hand-counted; the compact examples are also checked for length.
TEST(DecodeClientMessage, Refusals) {
  // One expected refusal: the input, the text to compare, the category that must be reported, and
  // whether the position is checked in the text or against the input's length.
  struct Case {
    std::string input;
    std::string display;
    DecodeCategory category;
    Placed placed;
  } cases[] = {
      // Records and tags.
      {R"({"request_id":1,"command":{"cmd":"delete_job"}})", "missing field `id` at line 1 column 47", Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":"stop"}})",
       "unknown variant `stop`, " + std::string(kUnknownTag) + " at line 1 column 39", Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":"Save_Job"}})",
       "unknown variant `Save_Job`, " + std::string(kUnknownTag) + " at line 1 column 43", Data, AsShown},
      {R"({"request_id":-1,"command":{"cmd":"export_profile"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 16", Data, AsShown},
      {R"({"request_id":-1,"command":tru)", "invalid value: integer `-1`, expected u64 at line 1 column 16", Data,
       AsShown},
      {R"({"request_id":1,"command":{"id":"a"}})", "missing field `cmd` at line 1 column 36", Data, AsShown},
      {R"({"request_id":1,"command":{"CMD":"run_now","id":"a"}})", "missing field `cmd` at line 1 column 52", Data,
       AsShown},
      {R"({"request_id":1,"command":{"cmd":"set_enabled","id":"a","enabled":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 69", Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":3}})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 34", Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":null}})",
       "invalid type: null, expected variant identifier at line 1 column 37", Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":"run_now","cmd":"run_now"}})", "duplicate field `cmd` at line 1 column 48",
       Data, AsShown},
      {R"({"request_id":1,"command":{"cmd":"run_now","id":"a","id":"b"}})", "duplicate field `id` at line 1 column 62",
       Data, AsShown},
      {R"({"request_id":1,"request_id":2})", "duplicate field `request_id` at line 1 column 28", Data, AsShown},
      {R"({"request_id":1})", "missing field `command` at line 1 column 16", Data, AsShown},
      {R"({"command":{"cmd":"export_profile"}})", "missing field `request_id` at line 1 column 36", Data, AsShown},
      {R"({"request_id":1,"command":"run_now"})",
       R"(invalid type: string "run_now", expected internally tagged enum Command at line 1 column 35)", Data, AsShown},
      {R"({"request_id":{},"command":{}})", "invalid type: map, expected u64 at line 1 column 14", Data, AsShown},
      {R"({"request_id":"7"})", R"(invalid type: string "7", expected u64 at line 1 column 17)", Data, AsShown},
      {R"({"request_id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 17", Data, AsShown},
      {R"({"request_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34", Data, AsShown},
      {"null", "invalid type: null, expected struct ClientMessage at line 1 column 4", Data, AsShown},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct ClientMessage at line 1 column 8)", Data,
       AsShown},
      {"[]", "invalid length 0, expected struct ClientMessage with 2 elements at line 1 column 2", Data, AsShown},
      {"[1 ]", "invalid length 1, expected struct ClientMessage with 2 elements at line 1 column 4", Data, AsShown},
      // Array forms.
      {R"([1,["delete_job","a","b"]])", "invalid length 2, expected 1 element in sequence at line 1 column 26", Data,
       AsShown},
      {R"([1,["set_enabled","a"]])",
       "invalid length 1, expected struct variant Command::SetEnabled with 2 elements at line 1 column 23", Data,
       AsShown},
      {R"([1,["export_profile",1]])", "invalid length 1, expected 0 elements in sequence at line 1 column 24", Data,
       AsShown},
      {R"([1,[]])", "missing field `cmd` at line 1 column 5", Data, AsShown},
      {R"([1,["run_now","a"],3])", "trailing characters at line 1 column 20", Syntax, AsShown},
      {R"([1,["run_now","a"],])", "trailing comma at line 1 column 20", Syntax, AsShown},
      // Values of the job and the watchdog.
      {save_job(job_with("days", "256")), "invalid value: integer `256`, expected u8", Data, AtEnd},
      {save_job(job_with("max_retry", "-1")), "invalid value: integer `-1`, expected u32", Data, AtEnd},
      {save_job(job_with("time_from", "9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64", Data, AtEnd},
      {save_job(job_with("retry_wait", "1.5")), "invalid type: floating point `1.5`, expected u64", Data, AtEnd},
      {save_job(job_with("retry_wait", "1000.0")), "invalid type: floating point `1000.0`, expected u64", Data, AtEnd},
      {save_job(job_with("retry_wait", "1e21")), "invalid type: floating point `1e21`, expected u64", Data, AtEnd},
      {save_job(job_with("retry_wait", "-0.0000001")), "invalid type: floating point `-1e-7`, expected u64", Data,
       AtEnd},
      {save_job(job_with("retry_wait", "0.00001")), "invalid type: floating point `0.00001`, expected u64", Data,
       AtEnd},
      {save_job(job_with("days", "\"1\"")), R"(invalid type: string "1", expected u8)", Data, AtEnd},
      {save_job(job_with("id", "5")), "invalid type: integer `5`, expected a string", Data, AtEnd},
      {save_job(job_with("enabled", "\"yes\"")), R"(invalid type: string "yes", expected a boolean)", Data, AtEnd},
      {save_job(job_with("description", "true")), "invalid type: boolean `true`, expected a string", Data, AtEnd},
      {save_job(job_with("mode", "0")), "invalid type: integer `0`, expected string or map", Data, AtEnd},
      {save_job(job_with("mode", "[]")), "invalid type: sequence, expected string or map", Data, AtEnd},
      {save_job(job_with("mode", "\"Download\"")),
       "unknown variant `Download`, expected one of `download`, `upload`, `file_copy`, `application`", Data, AtEnd},
      {save_job(job_with("mode", "{}")), "invalid value: map, expected map with a single key", Data, AtEnd},
      {save_job(job_with("mode", R"({"upload":null,"download":null})")),
       "invalid value: map, expected map with a single key", Data, AtEnd},
      {save_job(job_with("mode", R"({"upload":1})")), "invalid type: integer `1`, expected unit", Data, AtEnd},
      {save_job(job_with("mode", R"({"copy":null})")),
       "unknown variant `copy`, expected one of `download`, `upload`, `file_copy`, `application`", Data, AtEnd},
      {save_job(job_with("transfers", "{}")), "invalid type: map, expected a sequence", Data, AtEnd},
      {save_job(job_with("transfers", "[3]")), "invalid type: integer `3`, expected struct Transfer", Data, AtEnd},
      {save_job(job_with("transfers", R"([[true,"s"]])")), "invalid length 4, expected struct Transfer with 8 elements",
       Data, AtEnd},
      {save_job(job_with("transfers", R"([{"enabled":true,"source":"s","dest":"d","passive":null}])")),
       "invalid type: null, expected a boolean", Data, AtEnd},
      {save_job(job_with("transfers", R"([{"enabled":true,"dest":"d"}])")), "missing field `source`", Data, AtEnd},
      {save_job(job_text(R"("id":"j",)")), "duplicate field `id`", Data, AtEnd},
      {save_job("5"), "invalid type: integer `5`, expected struct Job", Data, AtEnd},
      {save_job(R"(["j","download","d",true,0,0,0,0,0,0])"), "invalid length 10, expected struct Job with 11 elements",
       Data, AtEnd},
      {save_job(R"(["j","download","d",true,0,0,0,0,0,0,[],0])"), "invalid length 12, expected 11 elements in sequence",
       Data, AtEnd},
      {watchdog_message("65536", "1"), "invalid value: integer `65536`, expected u16", Data, AtEnd},
      {watchdog_message("1", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64", Data, AtEnd},
      // The reader: each grammar fault, counted up to the byte where it broke.
      {"", "EOF while parsing a value at line 1 column 0", Syntax, AsShown},
      {"   ", "EOF while parsing a value at line 1 column 3", Syntax, AsShown},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", Syntax, AsShown},
      {R"({"request_id":1,)", "EOF while parsing a value at line 1 column 16", Syntax, AsShown},
      {R"({"request_id":1)", "EOF while parsing an object at line 1 column 15", Syntax, AsShown},
      {R"({"request_id")", "EOF while parsing an object at line 1 column 13", Syntax, AsShown},
      {"[1", "EOF while parsing a list at line 1 column 2", Syntax, AsShown},
      {R"({"request_id":"1)", "EOF while parsing a string at line 1 column 16", Syntax, AsShown},
      {R"({"request_id" 1})", "expected `:` at line 1 column 15", Syntax, AsShown},
      {R"({"request_id":1 "command":{}})", "expected `,` or `}` at line 1 column 17", Syntax, AsShown},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", Syntax, AsShown},
      {R"({"request_id":1,"x":nul})", "expected ident at line 1 column 24", Syntax, AsShown},
      {R"({"request_id":1,"x":[1,}})", "expected value at line 1 column 24", Syntax, AsShown},
      {R"({"request_id":1,"x":"\q"})", "invalid escape at line 1 column 23", Syntax, AsShown},
      {R"({"request_id":1,"x":"\u12G4"})", "invalid escape at line 1 column 26", Syntax, AsShown},
      {R"({"request_id":01})", "invalid number at line 1 column 16", Syntax, AsShown},
      {R"({"request_id":-x})", "invalid number at line 1 column 16", Syntax, AsShown},
      {R"({"request_id":1.})", "invalid number at line 1 column 17", Syntax, AsShown},
      {R"({"request_id":1e+})", "invalid number at line 1 column 18", Syntax, AsShown},
      {R"({"request_id":+1})", "expected value at line 1 column 15", Syntax, AsShown},
      {R"({"request_id":1,"x":1e400})", "number out of range at line 1 column 25", Syntax, AsShown},
      {R"({1:2})", "key must be a string at line 1 column 2", Syntax, AsShown},
      {R"({"request_id":1,"x":{"a":1,}})", "trailing comma at line 1 column 28", Syntax, AsShown},
      {R"({"request_id":1,})", "trailing comma at line 1 column 17", Syntax, AsShown},
      {R"({"request_id":1,"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 27", Syntax, AsShown},
      {R"({"request_id":1,"x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 33", Syntax,
       AsShown},
      {R"({"request_id":1,"x":"\ud800x"})", "unexpected end of hex escape at line 1 column 28", Syntax, AsShown},
      {R"({"request_id":1,"x":"\ud800\n"})", "unexpected end of hex escape at line 1 column 29", Syntax, AsShown},
      {R"({"request_id":1,"command":{"cmd":"export_profile"}} x)", "trailing characters at line 1 column 53", Syntax,
       AsShown},
      // 125 arrays inside the command reach level 127; one more opens level 128.
      {R"({"request_id":1,"command":{"cmd":"export_profile","x":)" + nested_arrays(126) + "}}",
       "recursion limit exceeded at line 1 column 180", Syntax, AsShown},
      // The first fault met: a grammar fault later in the command beats a wrong member
      // value before it; a wrong member value beats what follows the command.
      {R"({"request_id":1,"command":{"cmd":"set_enabled","enabled":1,"id":"a")",
       "EOF while parsing an object at line 1 column 67", Syntax, AsShown},
      {R"({"request_id":1,"command":{"cmd":"delete_job"}, "x":tru)", "missing field `id` at line 1 column 46", Data,
       AsShown},
      // Lines and columns.
      {"{\n  \"request_id\": 1,\n  \"command\": {\"cmd\": \"delete_job\"}\n}", "missing field `id` at line 4 column 1",
       Data, AsShown},
      {"{\n\"request_id\":1,\n\"command\":\n{\"cmd\":\"stop\"}}",
       "unknown variant `stop`, " + std::string(kUnknownTag) + " at line 4 column 13", Data, AsShown},
  };
  // The hand-counted columns are checked against real lengths. Here the missing `id` is placed at
  // column 47, which is the whole 47-byte message.
  EXPECT_EQ(std::string_view(R"({"request_id":1,"command":{"cmd":"delete_job"}})").size(), 47u);
  // The unknown tag `stop` is placed at column 39, where its closing quote sits in this 41-byte
  // message.
  EXPECT_EQ(std::string_view(R"({"request_id":1,"command":{"cmd":"stop"}})").size(), 41u);
  // The missing `cmd` is placed at column 36, the command object's closing brace, one short of the
  // 37-byte length.
  EXPECT_EQ(std::string_view(R"({"request_id":1,"command":{"id":"a"}})").size(), 37u);
  // Here column 69 is again the full length of the input.
  EXPECT_EQ(std::string_view(R"({"request_id":1,"command":{"cmd":"set_enabled","id":"a","enabled":1}})").size(), 69u);
  // Every input in the table must be refused; a success stops this case at once rather than
  // reading a missing error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_client_message(c.input);
    ASSERT_FALSE(result.has_value());
    const std::string display = to_string(result.error());
    if (c.placed == AtEnd) {
      EXPECT_EQ(result.error().message, c.display);
      EXPECT_EQ(result.error().line, 1u);
      EXPECT_EQ(result.error().column, c.input.size());
    } else {
      // For the other cases the whole display is compared, so the message and the ` at line L
      // column C` suffix must both match.
      EXPECT_EQ(display, c.display);
    }
    EXPECT_EQ(result.error().category, c.category);
  }
}

// Bytes inside a string that are not text: each refused where it broke, counted up to
// that byte.
TEST(DecodeClientMessage, RawBytesInStrings) {
  // Each case is spliced into a string value after the character `a`, and the whole message is
  // still closed correctly after it.
  struct Case {
    std::string bytes;  // after the string's first character, `a`
    std::string display;
  } cases[] = {
      {"\xFF", "invalid unicode code point at line 1 column 23"},
      {"\xED\xA0\x80", "invalid unicode code point at line 1 column 24"},
      {"\xC3", "invalid unicode code point at line 1 column 24"},
      {"\t", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
  };
  for (const Case& c : cases) {
    // The prefix up to and including `a` is 22 bytes, so the first spliced byte is column 23. A
    // lone `\xC3` is refused at 24, the closing quote that cannot continue it.
    const std::string input = R"({"request_id":1,"x":"a)" + c.bytes + R"("})";
    SCOPED_TRACE(input);
    const auto result = decode_client_message(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), c.display);
    // Bytes that are not valid text are reader faults, so each is reported as Syntax and never as
    // Data.
    EXPECT_EQ(result.error().category, Syntax);
  }
}

// Accepted messages, with the value each decodes to.
TEST(DecodeClientMessage, Accepted) {
  // The transfer that both transfer forms below must decode to. Only enabled, source and dest are
  // given; every other member keeps its default, apart from passive.
  domain::Transfer defaults;
  defaults.enabled = true;
  defaults.source = "s";
  defaults.dest = "d";
  defaults.passive = true;  // absent passive means passive FTP
  domain::Job job;
  job.id = "j";
  job.description = "d";
  job.days = 127;
  // Wraps a job as the SaveJob command expected from a save_job message.
  const auto saved = [&](domain::Job j) { return Command{cmd::SaveJob{std::move(j)}}; };
  // Two default transfers: one from the object form and one from the five-element array form. Both
  // must decode to the same value.
  domain::Job with_defaults = job;
  with_defaults.transfers = {defaults, defaults};
  // Expected from the map form `{"upload":{}}`, which shows that an empty map counts as the unit
  // value of a variant.
  domain::Job upload = job;
  upload.mode = domain::JobMode::upload;
  // The bounds of each integer type: the lowest i64 for time_to, the highest u64 for retry_wait
  // and the highest u8 for days, together with a negative time_from.
  domain::Job extremes = job;
  extremes.time_from = -5;
  extremes.time_to = std::numeric_limits<std::int64_t>::min();
  extremes.retry_wait = std::numeric_limits<std::uint64_t>::max();
  extremes.days = 255;
  // The largest u16 port and the largest u64 interval, written in the message as a five-element
  // array.
  config::WatchdogSettings watchdog{true, "a", 65535, 18446744073709551615u, "l"};

  // An accepted input and the ClientMessage it must equal. The cases cover key order, array forms,
  // whitespace, escapes, unknown members that are skipped, and -0.
  struct Case {
    std::string input;
    ClientMessage expected;
  } cases[] = {
      {R"({"request_id":7,"command":{"cmd":"run_now","id":"a"}})", {7, cmd::RunNow{"a"}}},
      {R"({"request_id":7,"command":{"id":"a","cmd":"run_now"}})", {7, cmd::RunNow{"a"}}},
      {R"([7,["run_now","a"]])", {7, cmd::RunNow{"a"}}},
      {" \t\r\n[ 7 , [ \"run_now\" , \"\" ] ] \n", {7, cmd::RunNow{""}}},
      {R"({"request_id":18446744073709551615,"command":{"cmd":"delete_job","id":"a","request_id":2}})",
       {18446744073709551615u, cmd::DeleteJob{"a"}}},
      {R"({"x":[{"y":null}],"request_id":0,"command":{"cmd":"job_log","id":"a"},"z":-1.5e3})", {0, cmd::JobLog{"a"}}},
      {R"({"request_id":1,"command":{"cmd":"duplicate_job","id":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000"}})",
       {1, cmd::DuplicateJob{std::string("\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t\0", 15)}}},
      {R"({"request_id":1,"command":{"c\u006dd":"set_enabled","enabled":false,"id":"x"}})",
       {1, cmd::SetEnabled{"x", false}}},
      {R"({"request_id":1,"command":{"cmd":"export_profile","id":5,"job":[{}]}})", {1, cmd::ExportProfile{}}},
      {R"({"request_id":1,"command":["export_profile"]})", {1, cmd::ExportProfile{}}},
      {R"({"request_id":1,"command":{"cmd":"import_profile","content":"<x/>"}})", {1, cmd::ImportProfile{"<x/>"}}},
      {R"({"request_id":1,"command":{"cmd":"set_watchdog","watchdog":[true,"a",65535,18446744073709551615,"l"]}})",
       {1, cmd::SetWatchdog{watchdog}}},
      {save_job(job_text()), {1, saved(job)}},
      {save_job(job_text(R"("unknown":{"a":[1,2]},)")), {1, saved(job)}},
      {save_job(R"({"transfers":[],"repeat_every":0,"retry_wait":0,"max_retry":0,"time_to":0,"time_from":0,)"
                R"("days":127,"enabled":true,"description":"d","mode":"download","id":"j"})"),
       {1, saved(job)}},
      {save_job(R"(["j","download","d",true,127,0,0,0,0,0,[]])"), {1, saved(job)}},
      {save_job(job_with("mode", R"({"download":null})")), {1, saved(job)}},
      {save_job(job_with("mode", R"({"upload":{}})")), {1, saved(upload)}},
      {save_job(job_with("transfers", R"([{"enabled":true,"source":"s","dest":"d"},[true,"s","","","d"]])")),
       {1, saved(with_defaults)}},
      {save_job(
           replace_member(replace_member(replace_member(job_with("time_from", "-5"), "time_to", "-9223372036854775808"),
                                         "retry_wait", "18446744073709551615"),
                          "days", "255")),
       {1, saved(extremes)}},
      {save_job(job_with("max_retry", "-0")), {1, saved(job)}},
      // -0 is the whole number 0 for the request id as for every other unsigned member.
      {R"({"request_id":-0,"command":{"cmd":"run_now","id":"a"}})", {0, cmd::RunNow{"a"}}},
      {R"([-0,["run_now","a"]])", {0, cmd::RunNow{"a"}}},
  };
  // Each accepted case is checked twice: first the decoded value, then a round trip through
  // client_message_text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_client_message(c.input);
    // On failure, the refusal's display text is printed, so a wrongly refused case shows its
    // reason.
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(*result, c.expected);
    // Written again, the value reads back the same.
    const auto again = decode_client_message(testing::client_message_text(*result));
    ASSERT_TRUE(again.has_value()) << to_string(again.error());
    EXPECT_EQ(*again, *result);
  }
}

// Nesting is counted from the message's outer object: that object is level 1 and the command
// object is level 2, so n arrays inside the command reach level n + 2.
TEST(DecodeClientMessage, NestingLimit) {
  // Inside the command: 125 arrays (level 127) pass, 126 fail.
  const std::string head = R"({"request_id":1,"command":{"cmd":"export_profile","x":)";
  // 125 arrays reach level 127 and are accepted; the Refusals table shows that 126 reach 128 and
  // are refused.
  EXPECT_TRUE(decode_client_message(head + nested_arrays(125) + "}}").has_value());
  // Unknown members of the message itself are only read over, at any depth.
  const std::string deep =
      R"({"request_id":1,"x":)" + nested_arrays(100000) + R"(,"y":{"a":[{"b":[]}]},"command":["export_profile"]})";
  // Unknown top-level members are skipped without counting depth, so 100000 nested arrays there
  // still decode. The command after them is read normally.
  EXPECT_TRUE(decode_client_message(deep).has_value());
  // 100000 opening brackets followed by `}`: the skip reads to the brace and reports a grammar
  // fault there, not a recursion limit.
  const std::string broken = R"({"request_id":1,"x":)" + std::string(100000, '[') + "}";
  const auto result = decode_client_message(broken);
  ASSERT_FALSE(result.has_value());
  // Only the message is compared, so the column, which depends on the 100000 brackets, is not
  // hand-counted.
  EXPECT_EQ(result.error().message, "expected value");
}

// The command route: the bare command, faults of held members without position, and the
// member path that goes in front of the display.
TEST(DecodeCommand, RefusalsAndPaths) {
  // The path names the member where the fault was met, using `.name` for object members and `[i]`
  // for array indexes. It is empty for faults at the top or faults of held members.
  struct Case {
    std::string input;
    std::string display;
    std::string path;
    DecodeCategory category;
  } cases[] = {
      {R"({"cmd":"delete_job"})", "missing field `id`", "", Data},
      {R"({"cmd":"set_enabled","id":"a","enabled":1} x)", "invalid type: integer `1`, expected a boolean", "", Data},
      {R"({"cmd":"set_enabled","id":"a","enabled":true} x)", "trailing characters at line 1 column 47", "", Syntax},
      {R"({"id":"a"})", "missing field `cmd` at line 1 column 10", "", Data},
      {R"({"cmd":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 8", "cmd", Data},
      {R"({"cmd":"stop"})", "unknown variant `stop`, " + std::string(kUnknownTag) + " at line 1 column 13", "cmd",
       Data},
      {R"(["stop"])", "unknown variant `stop`, " + std::string(kUnknownTag) + " at line 1 column 7", "[0]", Data},
      {R"({"cmd":"run_now)", "EOF while parsing a string at line 1 column 15", "cmd", Syntax},
      {R"({"cmd":"run_now","id":)", "EOF while parsing a value at line 1 column 22", "id", Syntax},
      {R"({"cmd":"run_now","id")", "EOF while parsing an object at line 1 column 21", "", Syntax},
      {R"({"cmd":"run_now","id":[[1,}]]})", "expected value at line 1 column 27", "id[0][1]", Syntax},
      {R"({"cmd":"save_job","job":{"id":"a" "mode":1}})", "expected `,` or `}` at line 1 column 35", "job", Syntax},
      {R"({"cmd":"save_job","job":{"transfers":[{},{"source":"\x"}]}})", "invalid escape at line 1 column 54",
       "job.transfers[1].source", Syntax},
      {R"(["run_now",{"a":[tru]}])", "expected ident at line 1 column 21", "[1].a[0]", Syntax},
      {R"({"cmd":"run_now","id":"a)"
       "\xFF"
       R"("})",
       "invalid unicode code point at line 1 column 25", "id", Syntax},
      {"\xEF\xBB\xBF{\"cmd\":\"export_profile\"}", "expected value at line 1 column 1", "", Syntax},
      {"", "EOF while parsing a value at line 1 column 0", "", Syntax},
      {"7", "invalid type: integer `7`, expected internally tagged enum Command at line 1 column 1", "", Data},
      {"[]", "missing field `cmd` at line 1 column 2", "", Data},
      {R"(["export_profile",1,2])", "invalid length 2, expected 0 elements in sequence", "", Data},
      {R"({"cmd":"export_profile","x":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 155",
       "x" +
           [] {
             // The path of the fault when 127 arrays are nested: `x` followed by 126 steps of
             // `[0]`, down to the array that could not be opened.
             std::string s;
             // Without the message's outer object, the command object is level 1, so the limit is
             // reached one array later than in decode_client_message.
             for (int k = 0; k < 126; ++k) s += "[0]";
             return s;
           }(),
       Syntax},
  };
  // Each command-route input must be refused with an exact display, path and category.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_command(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), c.display);
    EXPECT_EQ(result.error().path, c.path);
    EXPECT_EQ(result.error().category, c.category);
  }
  // 126 arrays reach level 127 on this route and are accepted; the table above refuses 127.
  EXPECT_TRUE(decode_command(R"({"cmd":"export_profile","x":)" + nested_arrays(126) + "}").has_value());
}

// path_prefixed_text puts `path: ` before the display when a path is present, and returns the
// display unchanged when the path is empty.
TEST(DecodeCommand, DisplayWithPath) {
  // A tag fault carries the path `cmd` and a position, so the prefixed text has both.
  const auto tag = decode_command(R"({"cmd":3})");
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(path_prefixed_text(tag.error()),
            "cmd: invalid type: integer `3`, expected variant identifier at line 1 column 8");
  // A missing member of a held command has neither a path nor a position, so only the message is
  // left.
  const auto held = decode_command(R"({"cmd":"delete_job"})");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(path_prefixed_text(held.error()), "missing field `id`");
}

TEST(DecodeCommand, AcceptsEveryVariant) {
  // One command of each of the nine variants. The job sets every member away from its default, so
  // a member that was dropped or mixed up would break the equality.
  const Command commands[] = {
      cmd::SaveJob{domain::Job{
          "i",
          domain::JobMode::application,
          "d",
          false,
          3,
          1,
          2,
          3,
          4,
          5,
          {test::transfer("s", "d").user("u").password("p").from_folder("f").enabled(false).delete_dest_first()}}},
      cmd::DeleteJob{"a"},
      cmd::DuplicateJob{"b"},
      cmd::RunNow{"c"},
      cmd::SetEnabled{"d", true},
      cmd::SetWatchdog{config::WatchdogSettings{true, "::1", 9, 10, "x"}},
      cmd::JobLog{"e"},
      cmd::ExportProfile{},
      cmd::ImportProfile{"<profile/>"},
  };
  for (const Command& command : commands) {
    // Each command is written by the test writer and decoded on the command route; the result must
    // equal the original.
    const std::string text = testing::command_text(command);
    SCOPED_TRACE(text);
    const auto result = decode_command(text);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(*result, command);
  }
}

TEST(DecodeError, Display) {
  // A line of 0 means no position, so the display is the message alone.
  EXPECT_EQ(to_string(DecodeError{Data, "missing field `id`", 0, 0, ""}), "missing field `id`");
  EXPECT_EQ(to_string(DecodeError{Syntax, "expected value", 2, 7, ""}), "expected value at line 2 column 7");
}

}  // namespace
}  // namespace qmr::server
