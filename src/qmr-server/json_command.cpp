// The command records: the table of commands, the record rules, and reading one command.
// See json_command.hpp.
#include "qmr-server/json_command.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qmr-server/json_members.hpp"

namespace qmr::server::json {

namespace {

using engine::Command;
namespace cmd = engine::command;

// Prefix of a record's name in type and length faults, giving "struct Transfer".
constexpr std::string_view kStruct = "struct ";
// Prefix of a command's name in faults, giving "struct variant Command::SaveJob".
constexpr std::string_view kVariant = "struct variant Command::";

class Records;

// One member of a record: its name, how its value is decoded into the record, and, for a
// member that may be left out, how the record gets its default (nullptr: required).
template <class Record>
struct Field {
  std::string_view name;
  // `at` is the index of the member's held value node; false means a fault has already been
  // reported.
  bool (*decode)(Records&, std::size_t at, Record& out);
  void (*fallback)(Record& out);
};

// The decoding of held values into records. Faults go to the reader, unplaced.
class Records {
 public:
  // Only references are kept: the reader and the held values must outlive the Records.
  Records(Reader& reader, const HeldValues& values) : reader_(reader), values_(values) {}

  // The result of data_unplaced is passed on, so every decode can return it as its own.
  bool fail(std::string message) { return reader_.data_unplaced(std::move(message)); }

  bool wrong_type(std::size_t at, std::string_view expected) {
    return fail(invalid_type_text(values_.scalar(at), expected));
  }

  // One record, object or array form, by its rows; `kind` and `name` say what it is in a
  // fault of type or length ("struct " "Transfer").
  template <class Record, std::size_t M>
  bool record(std::size_t at, std::string_view kind, std::string_view name, const std::array<Field<Record>, M>& fields,
              Record& out) {
    // Only an object or an array can hold a record; anything else gets a type fault naming the
    // record, such as "struct Job".
    if (!values_.is_record(at)) return wrong_type(at, fmt::format("{}{}", kind, name));
    const auto count = values_.count(at);
    if (values_.kind(at) == Kind::Object) {
      MemberSet<Field<Record>> members(fields);
      // In the object form the held nodes run key, value, key, value. after() gives the index past
      // a value, nested ones included, which is where the next key stands.
      std::size_t key = at + 1;
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t value = key + 1;
        const std::string_view member_name = values_.text(key);
        // Members without a row are stepped over silently; a known member met twice is refused.
        if (const Field<Record>* field = members.find(member_name)) {
          if (!members.meet(*field)) return fail(duplicate_field_text(member_name));
          if (!field->decode(*this, value, out)) return false;
        }
        key = values_.after(value);
      }
      // Each field not met takes its fallback. The callback gives false for a required field, and
      // that field is then named in the missing-field fault.
      const Field<Record>* left_out = members.missing([&](const Field<Record>& field) {
        if (field.fallback == nullptr) return false;
        field.fallback(out);
        return true;
      });
      if (left_out != nullptr) return fail(missing_field_text(left_out->name));
      return true;
    }
    // The array form is positional, in row order. With 5 elements a Transfer gets enabled, source,
    // user, password and dest, while from_folder, delete_dest_first (false) and passive (true)
    // take their defaults. With 2 elements, user and password take defaults, then dest (row 4) is
    // required and past the end, so a short-record fault is given.
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < M; ++k) {
      if (k < count) {
        if (!fields[k].decode(*this, element, out)) return false;
        element = values_.after(element);
      } else if (fields[k].fallback != nullptr) {
        fields[k].fallback(out);
      } else {
        return fail(short_record_text(k, fmt::format("{}{}", kind, name), M));
      }
    }
    // Extra elements are refused only after every row has decoded: 9 elements for a Transfer give
    // "invalid length 9, expected 8 elements in sequence".
    if (count > M) {
      return fail(fmt::format("invalid length {}, expected {} element{} in sequence", count, M, M == 1 ? "" : "s"));
    }
    return true;
  }

  // ----- member values, by the type of the member --------------------------------------------

  bool decode(std::size_t at, std::string& out) {
    if (!values_.is_string(at)) return wrong_type(at, "a string");
    out.assign(values_.text(at));
    return true;
  }

  bool decode(std::size_t at, bool& out) {
    const Kind k = values_.kind(at);
    if (k == Kind::True || k == Kind::False) {
      out = k == Kind::True;
      return true;
    }
    return wrong_type(at, "a boolean");
  }

  template <std::integral Int>
  bool decode(std::size_t at, Int& out) {
    // integer_value sets the range by Int, so a value that does not fit the member's type gets
    // that function's fault text.
    auto value = integer_value<Int>(values_.scalar(at));
    if (!value) return fail(std::move(value.error()));
    out = *value;
    return true;
  }

  // Takes a mode written as a string, "download", or as a one-key map whose value is unit,
  // {"download": null} or {"download": {}}.
  bool decode(std::size_t at, domain::JobMode& out) {
    constexpr std::string_view kExpected = "expected one of `download`, `upload`, `file_copy`, `application`";
    const Node& node = values_.node(at);
    std::size_t name_at = at;
    if (node.kind() == Kind::Object) {
      if (node.count() != 1) return fail("invalid value: map, expected map with a single key");
      // The map's single key, at the node after the object, names the mode.
      name_at = at + 1;
    } else if (!values_.is_string(at)) {
      return wrong_type(at, "string or map");
    }
    const std::string_view name = values_.text(name_at);
    const auto mode = domain::job_mode_from_name(name);
    // The name is checked before the map's value, so an unknown name is reported first.
    if (!mode) return fail(fmt::format("unknown variant `{}`, {}", name, kExpected));
    if (name_at != at) {
      // The key's value is the node after the key.
      const std::size_t value = at + 2;
      const Node& v = values_.node(value);
      const bool unit = v.kind() == Kind::Null || (v.kind() == Kind::Object && v.count() == 0);
      if (!unit) return wrong_type(value, "unit");
    }
    out = *mode;
    return true;
  }

  bool decode(std::size_t at, std::vector<domain::Transfer>& out) {
    if (values_.kind(at) != Kind::Array) return wrong_type(at, "a sequence");
    const std::size_t count = values_.count(at);
    out.clear();
    // Each element is built in place and then decoded. On a fault, false is returned and the
    // elements read so far stay in `out`.
    out.reserve(count);
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < count; ++k) {
      if (!decode(element, out.emplace_back())) return false;
      element = values_.after(element);
    }
    return true;
  }

  bool decode(std::size_t at, domain::Transfer& out);
  bool decode(std::size_t at, domain::Job& out);
  bool decode(std::size_t at, config::WatchdogSettings& out);

 private:
  Reader& reader_;
  const HeldValues& values_;
};

// ----- the rows of the records ---------------------------------------------------------------

template <class Member>
struct MemberPointer;
template <class Record, class Type>
struct MemberPointer<Type Record::*> {
  using record = Record;
  using type = Type;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::record;

template <auto Member>
bool decode_member(Records& records, std::size_t at, RecordOf<Member>& out) {
  return records.decode(at, out.*Member);
}

// A member left out takes the value `Default...` (none: the type's empty value).
template <auto Member, auto... Default>
void put_default(RecordOf<Member>& out) {
  // optional<&Transfer::passive, true> sets passive to bool{true}, and optional<&Transfer::user>
  // sets user to an empty string.
  out.*Member = typename MemberPointer<decltype(Member)>::type{Default...};
}

template <auto Member>
constexpr Field<RecordOf<Member>> required(std::string_view name) {
  // A null fallback is what marks a member as required, both to missing() and to the array form.
  return {name, &decode_member<Member>, nullptr};
}

template <auto Member, auto... Default>
constexpr Field<RecordOf<Member>> optional(std::string_view name) {
  return {name, &decode_member<Member>, &put_default<Member, Default...>};
}

using config::WatchdogSettings;
using domain::Job;
using domain::Transfer;

// The order of the rows is the order of the array form, so moving a row changes which element
// fills which member.
constexpr std::array kTransferFields = {
    required<&Transfer::enabled>("enabled"),
    required<&Transfer::source>("source"),
    optional<&Transfer::user>("user"),
    optional<&Transfer::password>("password"),
    required<&Transfer::dest>("dest"),
    optional<&Transfer::from_folder>("from_folder"),
    optional<&Transfer::delete_dest_first, false>("delete_dest_first"),
    optional<&Transfer::passive, true>("passive"),
};

// Every Job member is required, so a Job's array must hold all 11 elements.
constexpr std::array kJobFields = {
    required<&Job::id>("id"),
    required<&Job::mode>("mode"),
    required<&Job::description>("description"),
    required<&Job::enabled>("enabled"),
    required<&Job::days>("days"),
    required<&Job::time_from>("time_from"),
    required<&Job::time_to>("time_to"),
    required<&Job::max_retry>("max_retry"),
    required<&Job::retry_wait>("retry_wait"),
    required<&Job::repeat_every>("repeat_every"),
    required<&Job::transfers>("transfers"),
};

constexpr std::array kWatchdogFields = {
    required<&WatchdogSettings::enabled>("enabled"), required<&WatchdogSettings::address>("address"),
    required<&WatchdogSettings::port>("port"),       required<&WatchdogSettings::interval>("interval"),
    required<&WatchdogSettings::label>("label"),
};

// These are defined after the tables, because record() needs the arrays' sizes.
bool Records::decode(std::size_t at, Transfer& out) { return record(at, kStruct, "Transfer", kTransferFields, out); }
bool Records::decode(std::size_t at, Job& out) { return record(at, kStruct, "Job", kJobFields, out); }
bool Records::decode(std::size_t at, WatchdogSettings& out) {
  return record(at, kStruct, "WatchdogSettings", kWatchdogFields, out);
}

// ----- the members of each command, from the held command at node 0 -----------------------

// A command whose only member is the text `id`.
template <class T>
constexpr std::array kIdFields = {required<&T::id>("id")};

// Each command's rows, read from the held root by decode_as.
constexpr std::array kSaveJobFields = {required<&cmd::SaveJob::job>("job")};
constexpr std::array kSetEnabledFields = {required<&cmd::SetEnabled::id>("id"),
                                          required<&cmd::SetEnabled::enabled>("enabled")};
constexpr std::array kSetWatchdogFields = {required<&cmd::SetWatchdog::watchdog>("watchdog")};
constexpr std::array kImportProfileFields = {required<&cmd::ImportProfile::content>("content")};
// Without members, the object form ignores whatever stands beside the tag, and the array
// form must hold the tag alone.
constexpr std::array<Field<cmd::ExportProfile>, 0> kExportProfileFields = {};

// ----- the table of commands ---------------------------------------------------------------

struct CommandRow {
  std::string_view tag;      // the value of `cmd`
  std::string_view variant;  // the name its faults give it
  // Must equal the row's own position in kCommands, which the static_asserts below enforce.
  std::size_t index;         // the alternative of Command it decodes into
  bool (*decode)(Records&, std::string_view variant, Command& out);
};

template <class T, class V>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  // Finds the position of T among the variant's alternatives, for example 0 for SaveJob. A type
  // that is not an alternative gets the variant's size, which the checks below refuse.
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same = {std::is_same_v<T, Ts>...};
    for (std::size_t k = 0; k < same.size(); ++k) {
      if (same[k]) return k;
    }
    return same.size();
  }();
};

template <class T, const auto& Fields>
bool decode_as(Records& r, std::string_view variant, Command& out) {
  // The command is built apart and moved into `out` only when it has decoded whole.
  T v;
  // Node 0 is the root that read_command opened, holding every member but the tag.
  if (!r.record(0, kVariant, variant, Fields, v)) return false;
  out = std::move(v);
  return true;
}

template <class T, const auto& Fields>
constexpr CommandRow row(std::string_view tag, std::string_view variant) {
  return CommandRow{tag, variant, AlternativeIndex<T, Command>::value, &decode_as<T, Fields>};
}

// The rows stand in the order of the Command alternatives, which the static_asserts check.
constexpr std::array kCommands = {
    row<cmd::SaveJob, kSaveJobFields>("save_job", "SaveJob"),
    row<cmd::DeleteJob, kIdFields<cmd::DeleteJob>>("delete_job", "DeleteJob"),
    row<cmd::DuplicateJob, kIdFields<cmd::DuplicateJob>>("duplicate_job", "DuplicateJob"),
    row<cmd::RunNow, kIdFields<cmd::RunNow>>("run_now", "RunNow"),
    row<cmd::SetEnabled, kSetEnabledFields>("set_enabled", "SetEnabled"),
    row<cmd::SetWatchdog, kSetWatchdogFields>("set_watchdog", "SetWatchdog"),
    row<cmd::JobLog, kIdFields<cmd::JobLog>>("job_log", "JobLog"),
    row<cmd::ExportProfile, kExportProfileFields>("export_profile", "ExportProfile"),
    row<cmd::ImportProfile, kImportProfileFields>("import_profile", "ImportProfile"),
};

static_assert(kCommands.size() == std::variant_size_v<Command>, "one row for each command");
// A row for every alternative at its own index means that adding or moving an alternative without
// its row fails the build.
static_assert(
    [] {
      for (std::size_t k = 0; k < kCommands.size(); ++k) {
        if (kCommands[k].index != k) return false;
      }
      return true;
    }(),
    "the rows stand in the order of the Command variant");

// "unknown variant `x`, expected one of `save_job`, `delete_job`, ..."
std::string unknown_command_text(std::string_view name) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  // The tags are listed in table order, each in backquotes and separated by commas.
  for (std::size_t k = 0; k < kCommands.size(); ++k) {
    if (k > 0) out += ", ";
    out += '`';
    out += kCommands[k].tag;
    out += '`';
  }
  return out;
}

// The row of the tag where the reader stands.
bool read_tag(Reader& reader, const CommandRow*& out) {
  Scalar tag;
  if (!reader.read_value(tag)) return false;
  // A tag that is not a string, such as a number, gets a type fault.
  if (!is_string(tag.kind)) return reader.invalid_type(tag, "variant identifier");
  // The match is exact and case-sensitive: "Save_Job" is unknown.
  for (const CommandRow& entry : kCommands) {
    if (entry.tag == tag.text) {
      out = &entry;
      return true;
    }
  }
  // Unlike the record faults, this one is placed at the reader's position.
  return reader.data_here(unknown_command_text(tag.text));
}

}  // namespace

bool read_command(Reader& reader, HeldValues& values, Command& out) {
  Scalar found;
  if (!reader.read_value(found)) return false;
  // Only an object or an array can hold a command.
  if (!is_container(found.kind)) return reader.invalid_type(found, "internally tagged enum Command");
  const bool object = found.kind == Kind::Object;
  // The root is opened before the members are read, so that everything but the tag is held under
  // node 0.
  values.open_root(found.kind);
  std::size_t count = 0;
  const CommandRow* command = nullptr;
  // The tag is read as it comes; every other member is held.
  const auto on_member = [&](std::string_view name, bool in_input) {
    if (name != "cmd") {
      ++count;
      return values.keep_member(reader, name, in_input);
    }
    // A second "cmd" member is refused.
    if (command != nullptr) return refuse_duplicate(reader, name);
    if (!reader.colon()) return false;
    // The name is pushed for the length of the tag's reading, so a fault there names "cmd".
    reader.push_name("cmd");
    if (!read_tag(reader, command)) return false;
    reader.pop_step();
    return true;
  };
  // In the array form the tag is the first element.
  const auto on_element = [&](std::size_t index) {
    // For ["delete_job", "j1"] the tag is read first, and "j1" is held as element 1, decoding as
    // DeleteJob with id "j1".
    if (index == 0) return read_tag(reader, command);
    ++count;
    return values.keep_value(reader);
  };
  const bool read = object ? reader.read_object(on_member) : reader.read_array(on_element);
  if (!read) return false;
  // A command without a tag, such as {"id":"x"} or [], is refused once the whole value has been
  // read.
  if (command == nullptr) return reader.data_here(missing_field_text("cmd"));
  values.close_root(count);
  // The content flag is set only while the held values are decoded, and it is cleared whether or
  // not they decode.
  reader.set_in_content(true);
  Records records(reader, values);
  const bool ok = command->decode(records, command->variant, out);
  reader.set_in_content(false);
  return ok;
}

}  // namespace qmr::server::json
