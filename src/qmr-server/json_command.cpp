// The command records: the table of commands, the record rules, and reading one command.
// See json_command.hpp.
#include "qmr-server/json_command.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qmr::server::json {

namespace {

using engine::Command;
namespace cmd = engine::command;

std::string elements_text(std::size_t m) {
  return m == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", m);
}

// "struct Job with 11 elements": what a record of the wrong length was expected to be.
std::string length_text(std::string_view kind, std::string_view name, std::size_t m) {
  return fmt::format("{}{} with {} element{}", kind, name, m, m == 1 ? "" : "s");
}

constexpr std::string_view kStruct = "struct ";
constexpr std::string_view kVariant = "struct variant Command::";

// The decoding of held values into records. Faults go to the reader, unplaced.
class Records {
 public:
  Records(Reader& reader, const HeldValues& values) : reader_(reader), values_(values) {}

  const HeldValues& values() const { return values_; }

  bool fail(std::string message) { return reader_.data_unplaced(std::move(message)); }

  bool wrong_type(std::size_t at, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", values_.found(at), expected));
  }

  bool text(std::size_t at, std::string& out) {
    if (!values_.is_string(at)) return wrong_type(at, "a string");
    out.assign(values_.text(at));
    return true;
  }

  bool boolean(std::size_t at, bool& out) {
    const Kind k = values_.kind(at);
    if (k == Kind::True || k == Kind::False) {
      out = k == Kind::True;
      return true;
    }
    return wrong_type(at, "a boolean");
  }

  template <class Int>
  bool integer(std::size_t at, Int& out, std::string_view type) {
    const Node& node = values_.node(at);
    if (node.kind() == Kind::U64) {
      if (node.payload <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(node.payload);
        return true;
      }
      return fail(fmt::format("invalid value: integer `{}`, expected {}", node.payload, type));
    }
    if (node.kind() == Kind::I64) {
      const auto value = static_cast<std::int64_t>(node.payload);
      if constexpr (std::is_signed_v<Int>) {
        out = static_cast<Int>(value);
        return true;
      } else {
        if (value == 0) {
          out = 0;
          return true;
        }
        return fail(fmt::format("invalid value: integer `{}`, expected {}", value, type));
      }
    }
    return wrong_type(at, type);
  }

  // One record, object or array form, by its member table; `kind` and `name` say what it is
  // in a fault of length ("struct " "Transfer"). `member(k, at)` decodes member k from the
  // value at `at`; `fallback(k)` gives member k its default and says whether it has one.
  template <std::size_t M, class Member, class Fallback>
  bool record(std::size_t at, std::string_view kind, std::string_view name,
              const std::array<std::string_view, M>& names, Member&& member, Fallback&& fallback) {
    const Node& node = values_.node(at);
    const auto count = static_cast<std::size_t>(node.count());
    if (node.kind() == Kind::Object) {
      std::array<bool, M> seen{};
      std::size_t key = at + 1;
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t value = key + 1;
        const std::string_view member_name = values_.text(key);
        for (std::size_t k = 0; k < M; ++k) {
          if (names[k] != member_name) continue;
          if (seen[k]) return fail(fmt::format("duplicate field `{}`", member_name));
          seen[k] = true;
          if (!member(k, value)) return false;
          break;
        }
        key = values_.after(value);
      }
      for (std::size_t k = 0; k < M; ++k) {
        if (!seen[k] && !fallback(k)) return fail(fmt::format("missing field `{}`", names[k]));
      }
      return true;
    }
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < M; ++k) {
      if (k < count) {
        if (!member(k, element)) return false;
        element = values_.after(element);
      } else if (!fallback(k)) {
        return fail(fmt::format("invalid length {}, expected {}", k, length_text(kind, name, M)));
      }
    }
    if (count > M) return fail(fmt::format("invalid length {}, expected {}", count, elements_text(M)));
    return true;
  }

  static bool no_default(std::size_t) { return false; }

  bool job_mode(std::size_t at, domain::JobMode& out) {
    constexpr std::string_view kExpected = "expected one of `download`, `upload`, `file_copy`, `application`";
    const Node& node = values_.node(at);
    std::size_t name_at = at;
    if (node.kind() == Kind::Object) {
      if (node.count() != 1) return fail("invalid value: map, expected map with a single key");
      name_at = at + 1;
    } else if (!values_.is_string(at)) {
      return wrong_type(at, "string or map");
    }
    const std::string_view name = values_.text(name_at);
    const auto mode = domain::job_mode_from_name(name);
    if (!mode) return fail(fmt::format("unknown variant `{}`, {}", name, kExpected));
    if (name_at != at) {
      const std::size_t value = at + 2;
      const Node& v = values_.node(value);
      const bool unit = v.kind() == Kind::Null || (v.kind() == Kind::Object && v.count() == 0);
      if (!unit) return wrong_type(value, "unit");
    }
    out = *mode;
    return true;
  }

  bool transfer(std::size_t at, domain::Transfer& out) {
    if (!values_.is_record(at)) return wrong_type(at, "struct Transfer");
    static constexpr std::array<std::string_view, 8> kNames = {
        "enabled", "source", "user", "password", "dest", "from_folder", "delete_dest_first", "passive"};
    return record(
        at, kStruct, "Transfer", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0:
              return boolean(v, out.enabled);
            case 1:
              return text(v, out.source);
            case 2:
              return text(v, out.user);
            case 3:
              return text(v, out.password);
            case 4:
              return text(v, out.dest);
            case 5:
              return text(v, out.from_folder);
            case 6:
              return boolean(v, out.delete_dest_first);
            default:
              return boolean(v, out.passive);
          }
        },
        [&](std::size_t k) {
          switch (k) {
            case 2:
              out.user.clear();
              return true;
            case 3:
              out.password.clear();
              return true;
            case 5:
              out.from_folder.clear();
              return true;
            case 6:
              out.delete_dest_first = false;
              return true;
            case 7:
              out.passive = true;
              return true;
            default:
              return false;
          }
        });
  }

  bool transfers(std::size_t at, std::vector<domain::Transfer>& out) {
    if (values_.kind(at) != Kind::Array) return wrong_type(at, "a sequence");
    const std::size_t count = values_.count(at);
    out.clear();
    out.reserve(count);
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < count; ++k) {
      if (!transfer(element, out.emplace_back())) return false;
      element = values_.after(element);
    }
    return true;
  }

  bool job(std::size_t at, domain::Job& out) {
    if (!values_.is_record(at)) return wrong_type(at, "struct Job");
    static constexpr std::array<std::string_view, 11> kNames = {
        "id",      "mode",      "description", "enabled",      "days",     "time_from",
        "time_to", "max_retry", "retry_wait",  "repeat_every", "transfers"};
    return record(
        at, kStruct, "Job", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0:
              return text(v, out.id);
            case 1:
              return job_mode(v, out.mode);
            case 2:
              return text(v, out.description);
            case 3:
              return boolean(v, out.enabled);
            case 4:
              return integer(v, out.days, "u8");
            case 5:
              return integer(v, out.time_from, "i64");
            case 6:
              return integer(v, out.time_to, "i64");
            case 7:
              return integer(v, out.max_retry, "u32");
            case 8:
              return integer(v, out.retry_wait, "u64");
            case 9:
              return integer(v, out.repeat_every, "u64");
            default:
              return transfers(v, out.transfers);
          }
        },
        no_default);
  }

  bool watchdog(std::size_t at, config::WatchdogSettings& out) {
    if (!values_.is_record(at)) return wrong_type(at, "struct WatchdogSettings");
    static constexpr std::array<std::string_view, 5> kNames = {"enabled", "address", "port", "interval", "label"};
    return record(
        at, kStruct, "WatchdogSettings", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0:
              return boolean(v, out.enabled);
            case 1:
              return text(v, out.address);
            case 2:
              return integer(v, out.port, "u16");
            case 3:
              return integer(v, out.interval, "u64");
            default:
              return text(v, out.label);
          }
        },
        no_default);
  }

 private:
  Reader& reader_;
  const HeldValues& values_;
};

// ----- the members of each command, from the held command at node 0 -----------------------

bool save_job_members(Records& r, std::string_view variant, cmd::SaveJob& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"job"};
  return r.record(
      0, kVariant, variant, kNames, [&](std::size_t, std::size_t at) { return r.job(at, v.job); }, Records::no_default);
}

// A command whose only member is the text `id`.
template <class T>
bool id_members(Records& r, std::string_view variant, T& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"id"};
  return r.record(
      0, kVariant, variant, kNames, [&](std::size_t, std::size_t at) { return r.text(at, v.id); }, Records::no_default);
}

bool set_enabled_members(Records& r, std::string_view variant, cmd::SetEnabled& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"id", "enabled"};
  return r.record(
      0, kVariant, variant, kNames,
      [&](std::size_t k, std::size_t at) { return k == 0 ? r.text(at, v.id) : r.boolean(at, v.enabled); },
      Records::no_default);
}

bool set_watchdog_members(Records& r, std::string_view variant, cmd::SetWatchdog& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"watchdog"};
  return r.record(
      0, kVariant, variant, kNames, [&](std::size_t, std::size_t at) { return r.watchdog(at, v.watchdog); },
      Records::no_default);
}

// A command without members: the object form ignores whatever stands beside the tag; the
// array form must hold the tag alone.
template <class T>
bool no_members(Records& r, std::string_view, T&) {
  const std::size_t count = r.values().count(0);
  if (r.values().kind(0) == Kind::Array && count > 0) {
    return r.fail(fmt::format("invalid length {}, expected 0 elements in sequence", count));
  }
  return true;
}

bool import_profile_members(Records& r, std::string_view variant, cmd::ImportProfile& v) {
  static constexpr std::array<std::string_view, 1> kNames = {"content"};
  return r.record(
      0, kVariant, variant, kNames, [&](std::size_t, std::size_t at) { return r.text(at, v.content); },
      Records::no_default);
}

// ----- the table of commands ---------------------------------------------------------------

struct CommandRow {
  std::string_view tag;      // the value of `cmd`
  std::string_view variant;  // the name its faults give it
  std::size_t index;         // the alternative of Command it decodes into
  bool (*decode)(Records&, std::string_view variant, Command& out);
};

template <class T, class V>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same = {std::is_same_v<T, Ts>...};
    for (std::size_t k = 0; k < same.size(); ++k) {
      if (same[k]) return k;
    }
    return same.size();
  }();
};

template <class T, auto Members>
bool decode_as(Records& r, std::string_view variant, Command& out) {
  T v;
  if (!Members(r, variant, v)) return false;
  out = std::move(v);
  return true;
}

template <class T, auto Members>
constexpr CommandRow row(std::string_view tag, std::string_view variant) {
  return CommandRow{tag, variant, AlternativeIndex<T, Command>::value, &decode_as<T, Members>};
}

constexpr std::array kCommands = {
    row<cmd::SaveJob, save_job_members>("save_job", "SaveJob"),
    row<cmd::DeleteJob, id_members<cmd::DeleteJob>>("delete_job", "DeleteJob"),
    row<cmd::DuplicateJob, id_members<cmd::DuplicateJob>>("duplicate_job", "DuplicateJob"),
    row<cmd::RunNow, id_members<cmd::RunNow>>("run_now", "RunNow"),
    row<cmd::SetEnabled, set_enabled_members>("set_enabled", "SetEnabled"),
    row<cmd::SetWatchdog, set_watchdog_members>("set_watchdog", "SetWatchdog"),
    row<cmd::JobLog, id_members<cmd::JobLog>>("job_log", "JobLog"),
    row<cmd::ExportProfile, no_members<cmd::ExportProfile>>("export_profile", "ExportProfile"),
    row<cmd::ImportProfile, import_profile_members>("import_profile", "ImportProfile"),
};

static_assert(kCommands.size() == std::variant_size_v<Command>, "one row for each command");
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
  const int c = reader.peek_ws();
  if (c < 0) return reader.syntax_peek(kEofValue);
  if (c != '"') return reader.invalid_type("variant identifier");
  reader.take();
  std::string_view name;
  if (!reader.read_string(name)) return false;
  for (const CommandRow& entry : kCommands) {
    if (entry.tag == name) {
      out = &entry;
      return true;
    }
  }
  return reader.data_here(unknown_command_text(name));
}

}  // namespace

bool read_command(Reader& reader, HeldValues& values, Command& out) {
  const int c = reader.peek_ws();
  if (c < 0) return reader.syntax_peek(kEofValue);
  if (c != '{' && c != '[') return reader.invalid_type("internally tagged enum Command");
  const bool object = c == '{';
  values.open_root(object ? Kind::Object : Kind::Array);
  std::size_t count = 0;
  const CommandRow* command = nullptr;
  // The tag is read as it comes; every other member is held.
  const auto on_member = [&](std::string_view name, bool in_input) {
    if (name != "cmd") {
      ++count;
      return values.keep_member(reader, name, in_input);
    }
    if (command != nullptr) return reader.duplicate_member("cmd");
    if (!reader.colon()) return false;
    reader.push_name("cmd");
    if (!read_tag(reader, command)) return false;
    reader.pop_step();
    return true;
  };
  // In the array form the tag is the first element.
  const auto on_element = [&](std::size_t index) {
    if (index == 0) return read_tag(reader, command);
    ++count;
    return values.keep_value(reader);
  };
  const bool read = object ? reader.read_object(on_member) : reader.read_array(on_element);
  if (!read) return false;
  if (command == nullptr) return reader.data_here("missing field `cmd`");
  values.close_root(count);
  reader.set_in_content(true);
  Records records(reader, values);
  const bool ok = command->decode(records, command->variant, out);
  reader.set_in_content(false);
  return ok;
}

}  // namespace qmr::server::json
