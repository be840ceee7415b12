// What leaves the host thread: the events every subscriber receives (numbered by the host
// loop), the Snapshot a new subscriber starts from, and the views of jobs and transfers
// inside them. All are self-contained copies; no password is ever part of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qmr-config/watchdog_settings.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/local_time.hpp"
#include "qmr-engine/version.hpp"

namespace qmr::engine {

struct LogLine {
  LocalDateTime at;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

struct TransferView {
  bool enabled = true;
  std::string source;
  std::string user;
  bool has_password = false;
  std::string dest;
  std::string from_folder;
  bool delete_dest_first = false;
  bool passive = false;
  bool operator==(const TransferView&) const = default;
};

struct JobView {
  std::string id;
  domain::JobMode mode = domain::JobMode::download;
  std::string description;
  bool enabled = true;
  std::uint8_t days = 0;
  std::int64_t time_from = 0;
  std::int64_t time_to = 0;
  std::uint32_t max_retry = 0;
  std::uint64_t retry_wait = 0;
  std::uint64_t repeat_every = 0;
  std::vector<TransferView> transfers;
  std::string hour;
  std::optional<LocalDateTime> last_execution;
  bool last_error = false;
  std::optional<std::string> running;
  std::vector<std::string> preview;
  bool operator==(const JobView&) const = default;
};

struct Snapshot {
  std::uint32_t protocol = 1;
  std::string instance;
  std::string version{kEngineVersion};
  std::vector<JobView> jobs;
  config::WatchdogSettings watchdog;
  std::vector<LogLine> log;
  bool operator==(const Snapshot&) const = default;
};

namespace event {
// Large payloads are shared and immutable, so that handing a copy to every subscriber
// costs a reference count, not a deep copy.
struct Snapshot {
  std::shared_ptr<const engine::Snapshot> snapshot;
};
struct Job {
  std::shared_ptr<const JobView> view;
};
struct JobRemoved {
  std::string id;
};
struct Order {
  std::vector<std::string> ids;
};
struct Progress {
  std::string id;
  std::string status;
};
struct Watchdog {
  config::WatchdogSettings watchdog;
};
struct Log {
  LogLine line;
};
}  // namespace event

// Wire tags: snapshot, job, job_removed, order, progress, watchdog, log.
using Event = std::variant<event::Snapshot, event::Job, event::JobRemoved, event::Order, event::Progress,
                           event::Watchdog, event::Log>;

// An event with its sequence number (one counter for the life of the process, from 1).
using NumberedEvent = std::pair<std::uint64_t, Event>;
using NumberedEvents = std::vector<NumberedEvent>;

}  // namespace qmr::engine
