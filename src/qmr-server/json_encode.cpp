// The two writers over nlohmann's trees: `nlohmann::json` keeps object members sorted by
// key (std::map, byte order), `nlohmann::ordered_json` keeps them in insertion order, which
// the direct writer makes the declaration order by inserting in that order. Both dump
// compactly with exactly our escapes (\" \\ \b \f \n \r \t, \u00xx for the other control
// characters, nothing else). A text that is not valid UTF-8 (a message passed on from the
// system, say) is written with U+FFFD in place of the bad bytes: these writers never fail.
#include "qmr-server/json_encode.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qmr-server/web_state.hpp"

namespace qmr::server {

namespace {

using engine::CommandReply;
using engine::JobView;
using engine::LogLine;
using engine::Snapshot;
using engine::TransferView;

template <class Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both writers build the same members; only the tree type (and so the order) differs.
template <class Json>
Json transfer_json(const TransferView& t) {
  // With ordered_json these assignments set the wire order of each transfer in the snapshot body,
  // so reordering them changes that body. The sorted tree used by the envelopes ignores their
  // order.
  Json j = Json::object();
  j["enabled"] = t.enabled;
  j["source"] = t.source;
  j["user"] = t.user;
  j["has_password"] = t.has_password;
  j["dest"] = t.dest;
  j["from_folder"] = t.from_folder;
  j["delete_dest_first"] = t.delete_dest_first;
  j["passive"] = t.passive;
  return j;
}

// The members of a job view, added to `j` (an event object may already hold `type`).
template <class Json>
void add_job_members(Json& j, const JobView& v) {
  j["id"] = v.id;
  j["mode"] = std::string(domain::job_mode_name(v.mode));
  j["description"] = v.description;
  j["enabled"] = v.enabled;
  j["days"] = v.days;
  j["time_from"] = v.time_from;
  j["time_to"] = v.time_to;
  j["max_retry"] = v.max_retry;
  j["retry_wait"] = v.retry_wait;
  j["repeat_every"] = v.repeat_every;
  // Each transfer is built with the same tree type as its job, so the nested objects follow the
  // same member order. An empty list still writes [].
  Json transfers = Json::array();
  for (const TransferView& t : v.transfers) transfers.push_back(transfer_json<Json>(t));
  j["transfers"] = std::move(transfers);
  j["hour"] = v.hour;
  // An absent last execution is written as null rather than left out, so every job object carries
  // the member.
  if (v.last_execution) {
    j["last_execution"] = date_time_text(*v.last_execution);
  } else {
    j["last_execution"] = nullptr;
  }
  j["last_error"] = v.last_error;
  // Likewise `running` is always present, null when the view holds no value.
  if (v.running) {
    j["running"] = *v.running;
  } else {
    j["running"] = nullptr;
  }
  Json preview = Json::array();
  for (const std::string& line : v.preview) preview.push_back(line);
  j["preview"] = std::move(preview);
}

template <class Json>
Json watchdog_json(const config::WatchdogSettings& w) {
  Json j = Json::object();
  j["enabled"] = w.enabled;
  j["address"] = w.address;
  j["port"] = w.port;
  j["interval"] = w.interval;
  j["label"] = w.label;
  return j;
}

// Adds to an existing object. The log event calls it on an object that already holds `type`, and
// snapshot log entries call it on a fresh object.
template <class Json>
void add_log_members(Json& j, const LogLine& line) {
  j["at"] = date_time_text(line.at);
  j["message"] = line.message;
}

template <class Json>
void add_snapshot_members(Json& j, const Snapshot& s) {
  j["protocol"] = s.protocol;
  j["instance"] = s.instance;
  j["version"] = s.version;
  // Each job gets a fresh object, so no `type` member appears inside the snapshot's jobs.
  Json jobs = Json::array();
  for (const JobView& v : s.jobs) {
    Json job = Json::object();
    add_job_members(job, v);
    jobs.push_back(std::move(job));
  }
  j["jobs"] = std::move(jobs);
  j["watchdog"] = watchdog_json<Json>(s.watchdog);
  Json log = Json::array();
  for (const LogLine& line : s.log) {
    Json entry = Json::object();
    add_log_members(entry, line);
    log.push_back(std::move(entry));
  }
  j["log"] = std::move(log);
}

// `type` first, then the variant's one member (the sorted tree puts it where it belongs).
template <class Json>
Json reply_json(const engine::Reply& reply) {
  // Any alternative other than Done and Created falls to the last branch, which reads its `text`
  // member. In ordered_json, `type` is inserted first, so it leads the body.
  Json j = Json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, engine::reply::Done>) {
          j["type"] = "done";
        } else if constexpr (std::is_same_v<T, engine::reply::Created>) {
          j["type"] = "created";
          j["id"] = r.id;
        } else {
          j["type"] = "text";
          j["text"] = r.text;
        }
      },
      reply);
  return j;
}

template <class Json>
Json rejection_json(const engine::Rejection& rejection) {
  Json j = Json::object();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // As in reply_json, the last branch takes every alternative not named above and writes it
        // as "internal" with its `message`.
        if constexpr (std::is_same_v<T, engine::rejection::UnknownJob>) {
          j["type"] = "unknown_job";
          j["id"] = r.id;
        } else if constexpr (std::is_same_v<T, engine::rejection::Running>) {
          j["type"] = "running";
          j["id"] = r.id;
        } else if constexpr (std::is_same_v<T, engine::rejection::Invalid>) {
          j["type"] = "invalid";
          j["reason"] = r.reason;
        } else {
          j["type"] = "internal";
          j["message"] = r.message;
        }
      },
      rejection);
  return j;
}

template <class Json>
Json result_json(const CommandReply& reply) {
  Json j = Json::object();
  // Exactly one member, "Ok" or "Err", chosen by whether the result holds a value.
  if (reply.result) {
    j["Ok"] = reply_json<Json>(*reply.result);
  } else {
    j["Err"] = rejection_json<Json>(reply.result.error());
  }
  return j;
}

// Only the sorted tree is needed here, as events go out only in envelopes. For a snapshot or job
// event with nothing held, the object carries `type` alone; otherwise the members sit flat beside
// `type`.
nlohmann::json event_json(const engine::Event& event) {
  using Json = nlohmann::json;
  Json j = Json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, engine::event::Snapshot>) {
          j["type"] = "snapshot";
          if (e.snapshot) add_snapshot_members(j, *e.snapshot);
        } else if constexpr (std::is_same_v<T, engine::event::Job>) {
          j["type"] = "job";
          if (e.view) add_job_members(j, *e.view);
        } else if constexpr (std::is_same_v<T, engine::event::JobRemoved>) {
          j["type"] = "job_removed";
          j["id"] = e.id;
        } else if constexpr (std::is_same_v<T, engine::event::Order>) {
          j["type"] = "order";
          j["ids"] = e.ids;
        } else if constexpr (std::is_same_v<T, engine::event::Progress>) {
          j["type"] = "progress";
          j["id"] = e.id;
          j["status"] = e.status;
        } else if constexpr (std::is_same_v<T, engine::event::Watchdog>) {
          j["type"] = "watchdog";
          j["watchdog"] = watchdog_json<Json>(e.watchdog);
        } else {
          j["type"] = "log";
          add_log_members(j, e.line);
        }
      },
      event);
  return j;
}

}  // namespace

std::string date_time_text(LocalDateTime at) {
  using namespace std::chrono;
  // floor rounds toward the earlier day, so a time before the epoch still gives a non-negative
  // time since midnight.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const auto since_midnight = at - day;
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto ns = (since_midnight - h - m - s).count();
  const int y = static_cast<int>(date.year());
  // A year from 0 to 9999 is four zero-padded digits. Any other year gets a forced sign and at
  // least five characters: -1 gives "-0001" and 10000 gives "+10000".
  std::string out = y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), h.count(), m.count(), s.count());
  // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing. A remainder of
  // 500000000 gives ".500", 2000 gives ".000002", and 1500 gives ".000001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out;
}

std::string event_envelope_text(std::uint64_t seq, const engine::Event& event) {
  // Members are inserted as seq, event, kind, but the sorted tree writes them as event, kind, seq.
  nlohmann::json j = nlohmann::json::object();
  j["seq"] = seq;
  j["event"] = event_json(event);
  j["kind"] = "event";
  return dump(j);
}

std::string reply_envelope_text(const CommandReply& reply) {
  nlohmann::json j = nlohmann::json::object();
  j["request_id"] = reply.request_id;
  // The sorted tree type is passed down, so the nested result and reply are key-sorted as well.
  j["result"] = result_json<nlohmann::json>(reply);
  j["kind"] = "reply";
  return dump(j);
}

std::string error_envelope_text(const DecodeError& error) { return error_envelope_text(to_string(error)); }

std::string error_envelope_text(std::string_view display_text) {
  // The text is written as given; dump replaces any invalid UTF-8 in it.
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = "error";
  j["message"] = display_text;
  return dump(j);
}

std::string snapshot_text(const Snapshot& snapshot) {
  // add_snapshot_members adds no `type`, so this body starts with `protocol`.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  add_snapshot_members(j, snapshot);
  return dump(j);
}

std::string command_reply_text(const CommandReply& reply) {
  // Declaration order: request_id, then result, with `type` leading the inner reply or rejection.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["request_id"] = reply.request_id;
  j["result"] = result_json<nlohmann::ordered_json>(reply);
  return dump(j);
}

std::string info_text() {
  nlohmann::json j = nlohmann::json::object();
  // The engine's version is the one its snapshots announce.
  j["engine"] = Snapshot{}.version;
  // Keys are sorted, so engine, version and version_date come out in that order whatever the
  // insertion order.
  j["version"] = kWebVersion;
  j["version_date"] = kWebVersionDate;
  return dump(j);
}

}  // namespace qmr::server
