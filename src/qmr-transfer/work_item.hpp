// What one transfer of a run gets and gives back: the prepared WorkItem (built by the
// engine's run start, read by the transfers), the progress reports a transfer sends through
// its callback while it works, and the outcome it returns. Defined here, below the engine,
// so that both sides use them without an upward dependency.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qmr-domain/job.hpp"

namespace qmr::transfer {

// A server can hold a transfer for ever with a trickle: a byte now and then, each well
// within the time-out. A transfer (an FTP reply, listing or file, an HTTP response) that
// receives fewer than `min_bytes` in `window` has stalled and fails (stall_guard.hpp).
struct StallLimit {
  std::chrono::milliseconds window{120'000};
  std::uint64_t min_bytes = 1024;
  bool operator==(const StallLimit&) const = default;
};

struct WorkItem {
  std::string source;  // placeholders resolved
  std::string dest;    // placeholders resolved
  std::string user;
  std::string password;
  std::string from_folder;
  // Always the system temporary folder; a download uses it only when the destination's own
  // folder refuses the hidden file it lands by.
  std::optional<std::filesystem::path> temp_folder;
  std::chrono::milliseconds timeout{10'000};
  StallLimit stall{};
  bool delete_dest_first = false;
  bool passive = false;
  domain::JobMode mode = domain::JobMode::download;
};

namespace progress {
struct Starting {
  domain::JobMode mode = domain::JobMode::download;
  bool operator==(const Starting&) const = default;
};
struct Bytes {
  std::uint64_t total = 0;
  std::string label;  // the file counter of the current file
  bool operator==(const Bytes&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Percent {
  float percent = 0;
  std::string label;
  bool operator==(const Percent&) const = default;
};
}  // namespace progress

// Tags 0 to 3 in this order.
using TransferProgress = std::variant<progress::Starting, progress::Bytes, progress::Text, progress::Percent>;

// Called synchronously on the transfer's thread; the caller owns it for one run_transfer call.
using ProgressCallback = std::function<void(TransferProgress)>;

struct TransferOutcome {
  std::string message;               // empty on success, else starts with "ERROR, "
  std::vector<std::string> details;  // job-log lines, in the order they arose
  bool ok = false;
};

}  // namespace qmr::transfer
