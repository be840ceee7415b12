// Writes a Command (and a ClientMessage) back as the JSON the decoder reads, with the same
// writer and scalar forms as the server's own texts. The server never sends commands; this
// exists for the round trip of the tests and the fuzzer: what decodes, written again,
// decodes to the same value.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "qmr-engine/command.hpp"

namespace qmr::server::testing {

// ordered_json keeps insertion order, so "cmd" comes first and then the fields of that command.
// std::visit with if constexpr picks the branch from the alternative's type at compile time.
inline nlohmann::ordered_json command_json(const engine::Command& command) {
  using Json = nlohmann::ordered_json;
  namespace cmd = engine::command;
  Json j = Json::object();
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::SaveJob>) {
          j["cmd"] = "save_job";
          Json job = Json::object();
          job["id"] = c.job.id;
          // The mode goes out as its name from job_mode_name, copied into a std::string, not as an
          // enum number.
          job["mode"] = std::string(domain::job_mode_name(c.job.mode));
          job["description"] = c.job.description;
          job["enabled"] = c.job.enabled;
          job["days"] = c.job.days;
          job["time_from"] = c.job.time_from;
          job["time_to"] = c.job.time_to;
          job["max_retry"] = c.job.max_retry;
          job["retry_wait"] = c.job.retry_wait;
          job["repeat_every"] = c.job.repeat_every;
          Json transfers = Json::array();
          for (const auto& t : c.job.transfers) {
            // Each transfer becomes an object of its eight fields in fixed order, password
            // included.
            transfers.push_back(Json{{"enabled", t.enabled},
                                     {"source", t.source},
                                     {"user", t.user},
                                     {"password", t.password},
                                     {"dest", t.dest},
                                     {"from_folder", t.from_folder},
                                     {"delete_dest_first", t.delete_dest_first},
                                     {"passive", t.passive}});
          }
          job["transfers"] = std::move(transfers);
          j["job"] = std::move(job);
        } else if constexpr (std::is_same_v<T, cmd::DeleteJob>) {
          j["cmd"] = "delete_job";
          j["id"] = c.id;
        } else if constexpr (std::is_same_v<T, cmd::DuplicateJob>) {
          j["cmd"] = "duplicate_job";
          j["id"] = c.id;
        } else if constexpr (std::is_same_v<T, cmd::RunNow>) {
          j["cmd"] = "run_now";
          j["id"] = c.id;
        } else if constexpr (std::is_same_v<T, cmd::SetEnabled>) {
          j["cmd"] = "set_enabled";
          j["id"] = c.id;
          j["enabled"] = c.enabled;
        } else if constexpr (std::is_same_v<T, cmd::SetWatchdog>) {
          j["cmd"] = "set_watchdog";
          j["watchdog"] = Json{{"enabled", c.watchdog.enabled},
                               {"address", c.watchdog.address},
                               {"port", c.watchdog.port},
                               {"interval", c.watchdog.interval},
                               {"label", c.watchdog.label}};
        } else if constexpr (std::is_same_v<T, cmd::JobLog>) {
          j["cmd"] = "job_log";
          j["id"] = c.id;
        } else if constexpr (std::is_same_v<T, cmd::ExportProfile>) {
          j["cmd"] = "export_profile";
        } else {
          // Every alternative not matched above reaches this branch and is written as
          // import_profile. It compiles only for types that have a content member.
          j["cmd"] = "import_profile";
          j["content"] = c.content;
        }
      },
      command);
  return j;
}

inline std::string command_text(const engine::Command& command) {
  // dump(-1) gives the compact form with no newlines. error_handler_t::strict makes dump throw on
  // a string that is not valid UTF-8 instead of replacing its bytes.
  return command_json(command).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

inline std::string client_message_text(const engine::ClientMessage& message) {
  // The message is written with "request_id" first and the command under "command", each command
  // in the same form as command_text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["request_id"] = message.request_id;
  j["command"] = command_json(message.command);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

}  // namespace qmr::server::testing
