// EngineState::handle_command: the only way in which the page and programs change the
// engine. Each command makes its checks in order (the first that fails decides the
// rejection and nothing changes), then its effects in order. A failed configuration save
// never undoes a change: memory keeps it, the command answers Internal, and the next save
// that succeeds writes the whole state.
//
// Ids that come from outside name job log files, so an id that no job has yet is taken
// only when it is a plain file name (domain::is_valid_job_id). Passwords never travel to
// the page, which sends an empty password for "unchanged"; such a transfer takes the
// password of a stored transfer with the same login (the same scheme, host, port and user
// as the transfer reads them: a new folder or file name on the same server is the same
// credential), wherever that stood (the editor may have removed or moved transfers), each
// stored password at most once. So a password never passes to another server or user, and
// is not lost by a removal above or by a change of path.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "qmr-config/config.hpp"
#include "qmr-config/stats.hpp"
#include "qmr-config/xml.hpp"
#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/job.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-engine/clock_bounds.hpp"
#include "qmr-engine/engine_state.hpp"
#include "qmr-engine/joblog.hpp"
#include "qmr-posix/private_file.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/http/url.hpp"

namespace qmr::engine {

namespace rejection {
Rejection from_config_error(const config::ConfigError& error) { return Invalid{config::to_string(error)}; }
}  // namespace rejection

namespace {

using Result = std::expected<Reply, Rejection>;

constexpr std::string_view kNotPlainFileName = "id del job non valido: deve essere un semplice nome di file";
constexpr std::string_view kDisabled = "il job è disabilitato";
// The root element that an export writes (config_document).
constexpr std::string_view kProfileRoot = "Settings";
constexpr std::string_view kNotAProfile = "il file non è un profilo: il suo elemento radice non è <Settings>";

// Whom a password goes to, read from the source exactly as the transfer will read it: the
// FTP URL reader for ftp:// and ftps://, libcurl's for http:// and https:// (the scheme,
// the host in ASCII lower case, the port as a number, the user of the URL), and the
// transfer's user. Any other source is no URL and has no login but its whole text. A source
// the reader refuses has none at all, so it keeps no password. The FTP port is compared as
// the reader gives it, so "host" and "host:21" count as two servers there: a password is
// rather dropped than sent to a server it was not typed for.
struct Login {
  std::string scheme;  // empty for a source that is no URL
  std::string host;    // the whole source for one that is no URL
  std::optional<std::uint16_t> port;
  std::string zone;
  std::optional<std::string> url_user;
  std::string user;
  bool operator==(const Login&) const = default;
};

std::optional<Login> login_of(const domain::Transfer& t) {
  if (transfer::ftp::is_ftp_url(t.source)) {
    const auto url = transfer::ftp::parse_ftp_url(t.source);
    if (!url) return std::nullopt;
    return Login{url->secure ? "ftps" : "ftp", domain::ascii_lowered(url->host), url->port, "", url->user, t.user};
  }
  if (transfer::is_http_url(t.source)) {
    const auto server = transfer::http_server_of(t.source);
    if (!server) return std::nullopt;
    return Login{server->scheme, server->host, server->port, server->zone, server->user, t.user};
  }
  return Login{"", t.source, std::nullopt, "", std::nullopt, t.user};
}

// The passwords of the stored transfers go to the incoming ones sent without a password.
// The closest match is served first: the same source and user at the same place (an edit
// that kept the order), then anywhere; then the same login at the same place (a path
// edited), then anywhere. A stored password is taken at most once.
void carry_stored_passwords(std::vector<domain::Transfer>& incoming, const std::vector<domain::Transfer>& stored) {
  std::vector<bool> taken(stored.size(), false);
  std::vector<bool> served(incoming.size(), false);
  auto same_transfer = [](const domain::Transfer& a, const domain::Transfer& b) {
    return a.source == b.source && a.user == b.user && login_of(a).has_value();
  };
  auto same_login = [](const domain::Transfer& a, const domain::Transfer& b) {
    const auto login = login_of(a);
    return login && login == login_of(b);
  };
  auto take = [&](std::size_t i, std::size_t j) {
    incoming[i].password = stored[j].password;
    incoming[i].stored_password = stored[j].stored_password;
    incoming[i].password_sealed = stored[j].password_sealed;
    taken[j] = true;
    served[i] = true;
  };
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    // What was read from the file is the engine's to carry, never the sender's to give.
    incoming[i].stored_password.clear();
    incoming[i].password_sealed = false;
    if (!incoming[i].password.empty()) served[i] = true;  // a new password replaces the stored one
  }
  auto serve = [&](const auto& same) {
    for (std::size_t i = 0; i < incoming.size() && i < stored.size(); ++i) {
      if (!served[i] && !taken[i] && stored[i].has_password() && same(incoming[i], stored[i])) take(i, i);
    }
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      for (std::size_t j = 0; j < stored.size() && !served[i]; ++j) {
        if (!taken[j] && stored[j].has_password() && same(incoming[i], stored[j])) take(i, j);
      }
    }
  };
  serve(same_transfer);
  serve(same_login);
}

Result refuse(Rejection rejection) { return std::unexpected(std::move(rejection)); }

// Bytes read as text, every leading byte-order mark removed.
std::string without_bom(std::string text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::size_t start = 0;
  while (text.compare(start, kBom.size(), kBom) == 0) start += kBom.size();
  text.erase(0, start);
  return text;
}

}  // namespace

std::optional<Rejection> EngineState::check_not_running(const std::string& id) const {
  if (running_.contains(id)) return Rejection{rejection::Running{id}};
  return std::nullopt;
}

struct EngineState::Commands {
  EngineState& state;
  LocalDateTime now;

  Result operator()(command::SaveJob& cmd) {
    auto& job = cmd.job;
    if (auto running = state.check_not_running(job.id)) return refuse(std::move(*running));
    const bool added = !state.find_job_index(job.id).has_value();
    if (!added) {
      auto& stored = state.config_.jobs[*state.find_job_index(job.id)];
      carry_stored_passwords(job.transfers, stored.job.transfers);
      stored.job = job;  // last_execution and last_error stay with the entry
    } else {
      if (job.id.empty()) {
        job.id = domain::new_job_id();
      } else if (!domain::is_valid_job_id(job.id)) {
        return refuse(rejection::Invalid{std::string(kNotPlainFileName)});
      }
      state.config_.jobs.push_back(config::JobEntry{job, std::nullopt, false});
    }
    state.sort_jobs();
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.service_log(fmt::format("USER {} [{}] {}", added ? "ADDED" : "MODIFIED", domain::format_hms(job.time_from),
                                  job.description),
                      now);
    state.push_job_event(job.id);
    if (added) return reply::Created{job.id};
    return reply::Done{};
  }

  Result operator()(command::DeleteJob& cmd) {
    if (auto running = state.check_not_running(cmd.id)) return refuse(std::move(*running));
    const auto index = state.find_job_index(cmd.id);
    if (!index) return refuse(rejection::UnknownJob{cmd.id});
    const config::JobEntry removed = std::move(state.config_.jobs[*index]);
    state.config_.jobs.erase(state.config_.jobs.begin() + static_cast<std::ptrdiff_t>(*index));
    std::error_code ignored;
    std::filesystem::remove(state.engine_config_.paths.job_log_file(removed.job.id), ignored);
    std::erase_if(state.retries_, [&](const RetryEntry& retry) { return retry.job_id == removed.job.id; });
    // A job saved later under this id is another job, which has not run yet.
    state.started_for_.erase(removed.job.id);
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.save_stats();
    state.service_log(
        fmt::format("USER PRESSED REMOVE. [{}] {}", domain::format_hms(removed.job.time_from), removed.job.description),
        now);
    state.pending_events_.emplace_back(event::JobRemoved{removed.job.id});
    return reply::Done{};
  }

  Result operator()(command::DuplicateJob& cmd) {
    // No running check: copying a job does not touch its run.
    const auto index = state.find_job_index(cmd.id);
    if (!index) return refuse(rejection::UnknownJob{cmd.id});
    domain::Job copy = state.config_.jobs[*index].job;
    copy.id = domain::new_job_id();
    const std::string id = copy.id;
    state.config_.jobs.push_back(config::JobEntry{std::move(copy), std::nullopt, false});
    state.sort_jobs();
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.push_job_event(id);
    return reply::Created{id};
  }

  Result operator()(command::RunNow& cmd) {
    if (auto running = state.check_not_running(cmd.id)) return refuse(std::move(*running));
    const auto index = state.find_job_index(cmd.id);
    if (!index) return refuse(rejection::UnknownJob{cmd.id});
    const auto& job = state.config_.jobs[*index].job;
    if (!job.enabled) return refuse(rejection::Invalid{std::string(kDisabled)});
    // Today at the job's start time. A start time so large that it leaves the calendar
    // cannot be dated; the run then resolves its paths at the moment of the command.
    const LocalDateTime resolve_at = add_ms(day_start(now), job.time_from).value_or(now);
    state.start_run(*index, std::nullopt, resolve_at, now, RunKind::manual);
    return reply::Done{};
  }

  Result operator()(command::SetEnabled& cmd) {
    if (auto running = state.check_not_running(cmd.id)) return refuse(std::move(*running));
    const auto index = state.find_job_index(cmd.id);
    if (!index) return refuse(rejection::UnknownJob{cmd.id});
    state.config_.jobs[*index].job.enabled = cmd.enabled;
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.push_job_event(cmd.id);
    return reply::Done{};
  }

  Result operator()(command::SetWatchdog& cmd) {
    state.config_.watchdog = cmd.watchdog;
    state.watchdog_client_.apply(cmd.watchdog);
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.pending_events_.emplace_back(event::Watchdog{cmd.watchdog});
    return reply::Done{};
  }

  Result operator()(command::JobLog& cmd) {
    const auto index = state.find_job_index(cmd.id);
    if (!index) return refuse(rejection::UnknownJob{cmd.id});
    auto bytes = read_file_bytes(state.engine_config_.paths.job_log_file(state.config_.jobs[*index].job.id));
    if (!bytes) return reply::Text{};  // no log yet: an empty text
    return reply::Text{job_log_newest_first(domain::utf8_lossy(*bytes))};
  }

  Result operator()(command::ExportProfile&) {
    const auto path = posix::temp_file("qmr-profile-{}.xml");
    auto document = config::config_document(state.config_.watchdog, state.config_.jobs);
    if (!document) return refuse(rejection::Internal{config::to_string(document.error())});
    const auto internal = [](std::error_code ec) {
      return refuse(rejection::Internal{config::to_string(config::ConfigError::io(ec))});
    };
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return internal(ec);
    // The document holds protected passwords: the sibling is created for us alone, and the
    // rename cannot be redirected (it replaces the name itself, never a link's target).
    const auto sibling = config::temporary_path(path);
    if (auto written = posix::write_private_file(sibling, config::write_document(*document)); !written) {
      return internal(written.error());
    }
    std::filesystem::rename(sibling, path, ec);
    if (ec) return internal(ec);
    auto bytes = read_file_bytes(path);
    std::filesystem::remove(path, ec);  // a failure is ignored
    if (!bytes) return reply::Text{};
    return reply::Text{without_bom(domain::utf8_lossy(*bytes))};
  }

  Result operator()(command::ImportProfile& cmd) {
    if (!state.running_.empty()) return refuse(rejection::Running{state.running_.begin()->first});
    const auto path = posix::temp_file("qmr-import-{}.xml");
    if (auto written = posix::write_private_file(path, cmd.content); !written) {
      return refuse(rejection::Internal{written.error().message()});
    }
    config::DocumentShape shape;
    auto document = config::load_document(path, &shape);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!document) return refuse(rejection::from_config_error(document.error()));
    // Any text without markup reads as an empty document and any XML as some document, so
    // that a wrong file would silently empty the job list: only the root that an export
    // writes says that replacing every job is what was meant.
    if (!config::names_equal(shape.top_element, kProfileRoot)) {
      return refuse(rejection::Invalid{std::string(kNotAProfile)});
    }
    config::Config loaded = config::config_from_document(*document);
    for (const auto& entry : loaded.jobs) {
      if (!domain::is_valid_job_id(entry.job.id)) return refuse(rejection::Invalid{std::string(kNotPlainFileName)});
    }
    // A profile that holds one id twice (a section copied by hand) is taken as at start-up:
    // the later job gets a new id, before the statistics, as the configuration's do.
    const auto renamed = config::give_unique_ids(loaded.jobs);
    (void)config::apply_stats(loaded.jobs, state.engine_config_.paths.stats_file());  // best effort
    state.config_ = std::move(loaded);
    state.retries_.clear();
    // A job of the profile that shares an id with one that ran keeps its starts, as its
    // statistics do; the others' go.
    std::erase_if(state.started_for_, [&](const auto& started) { return !state.config_.find_job(started.first); });
    for (std::size_t i = 0; i < state.config_.jobs.size(); ++i) state.refresh_last_error(i);
    // The watchdog client keeps its settings until the new ones are on disk.
    if (auto saved = state.save_config(); !saved) return refuse(std::move(saved.error()));
    state.watchdog_client_.apply(state.config_.watchdog);
    state.service_log("PROFILE LOADED", now);
    state.log_new_ids(renamed, now);
    state.pending_events_.emplace_back(event::Snapshot{std::make_shared<const Snapshot>(state.snapshot())});
    return reply::Done{};
  }
};

std::pair<CommandReply, NumberedEvents> EngineState::handle_command(ClientMessage message, LocalDateTime now) {
  auto result = std::visit(Commands{*this, now}, message.command);
  note_key_warning(now);  // a save or an import may have read the key for the first time
  return {CommandReply{message.request_id, std::move(result)}, take_events()};
}

}  // namespace qmr::engine
