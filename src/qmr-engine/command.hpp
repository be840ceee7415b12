// The engine's command vocabulary: what a client asks (ClientMessage with its Command),
// and what it gets back (CommandReply with a Reply or a Rejection). The web server decodes
// commands into these types and encodes replies from them; the host thread carries them out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "qmr-config/config_error.hpp"
#include "qmr-config/watchdog_settings.hpp"
#include "qmr-domain/job.hpp"

namespace qmr::engine {

namespace command {
struct SaveJob {
  domain::Job job;
  bool operator==(const SaveJob&) const = default;
};
struct DeleteJob {
  std::string id;
  bool operator==(const DeleteJob&) const = default;
};
struct DuplicateJob {
  std::string id;
  bool operator==(const DuplicateJob&) const = default;
};
struct RunNow {
  std::string id;
  bool operator==(const RunNow&) const = default;
};
struct SetEnabled {
  std::string id;
  bool enabled = false;
  bool operator==(const SetEnabled&) const = default;
};
struct SetWatchdog {
  config::WatchdogSettings watchdog;
  bool operator==(const SetWatchdog&) const = default;
};
struct JobLog {
  std::string id;
  bool operator==(const JobLog&) const = default;
};
struct ExportProfile {
  bool operator==(const ExportProfile&) const = default;
};
struct ImportProfile {
  std::string content;
  bool operator==(const ImportProfile&) const = default;
};
}  // namespace command

// On the wire the tag is the member "cmd": save_job, delete_job, duplicate_job, run_now,
// set_enabled, set_watchdog, job_log, export_profile, import_profile.
using Command =
    std::variant<command::SaveJob, command::DeleteJob, command::DuplicateJob, command::RunNow, command::SetEnabled,
                 command::SetWatchdog, command::JobLog, command::ExportProfile, command::ImportProfile>;

struct ClientMessage {
  std::uint64_t request_id = 0;  // chosen by the sender, returned unchanged
  Command command;
  bool operator==(const ClientMessage&) const = default;
};

namespace reply {
struct Done {
  bool operator==(const Done&) const = default;
};
struct Created {
  std::string id;
  bool operator==(const Created&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace reply

using Reply = std::variant<reply::Done, reply::Created, reply::Text>;

namespace rejection {
struct UnknownJob {
  std::string id;
  bool operator==(const UnknownJob&) const = default;
};
struct Running {
  std::string id;
  bool operator==(const Running&) const = default;
};
struct Invalid {
  std::string reason;
  bool operator==(const Invalid&) const = default;
};
struct Internal {
  std::string message;
  bool operator==(const Internal&) const = default;
};
}  // namespace rejection

using Rejection = std::variant<rejection::UnknownJob, rejection::Running, rejection::Invalid, rejection::Internal>;

namespace rejection {
// Invalid with the error's display text: a profile that cannot be read.
Rejection from_config_error(const config::ConfigError& error);
}  // namespace rejection

struct CommandReply {
  std::uint64_t request_id = 0;
  std::expected<Reply, Rejection> result;
  bool operator==(const CommandReply&) const = default;
};

}  // namespace qmr::engine
