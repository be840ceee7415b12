/*
 * Turns the configuration document into a Config and back. read_job and read_watchdog map sections
 * to domain values, parsing numbers and times leniently so that no field value is refused, and
 * write_job and write_watchdog fill sections from those values. config_from_document reads the
 * WatchDog section and every section whose first three characters match ROW under names_equal,
 * then sorts the jobs by start time. config_document rebuilds the whole document and will not
 * create a key while any password stays sealed. give_unique_ids runs on the loaded list and
 * reports each id it changed or drew.
 */
#include "qmr-config/config.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "qmr-config/secret.hpp"
#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"

namespace qmr::config {

using domain::Job;
using domain::JobMode;
using domain::Transfer;

// A linear scan that returns the first match, so among duplicate ids the earliest entry in the
// sorted list wins.
const JobEntry* Config::find_job(std::string_view id) const {
  for (const auto& entry : jobs) {
    if (entry.job.id == id) return &entry;
  }
  return nullptr;
}

// The const_cast only removes the constness that as_const added, because this overload is reached
// through a non-const Config.
JobEntry* Config::find_job(std::string_view id) { return const_cast<JobEntry*>(std::as_const(*this).find_job(id)); }

// taken starts with every id in the list, even invalid and duplicate ones, so a fresh id never
// equals one that a later job keeps. seen holds the ids kept so far, in list order.
std::vector<NewJobId> give_unique_ids(std::vector<JobEntry>& jobs) {
  std::vector<NewJobId> changed;
  std::unordered_set<std::string> taken;
  for (const auto& entry : jobs) taken.insert(entry.job.id);
  std::unordered_set<std::string> seen;
  for (auto& entry : jobs) {
    auto& id = entry.job.id;
    // The flag is cleared as it is read, so a second call does not report the same drawn id again.
    const bool drawn = std::exchange(entry.id_drawn, false);
    // With ids A, A and an invalid one, the first A is kept, while the second A and the invalid id
    // each get a fresh id and are reported.
    if (domain::is_valid_job_id(id) && seen.insert(id).second) {
      // A drawn id is kept but reported with an empty old id so that the caller saves it.
      if (drawn) changed.push_back(NewJobId{std::string(), id});
      continue;
    }
    // A new id is a random UUID; one that another job holds already is drawn again.
    std::string fresh;
    do fresh = domain::new_job_id();
    while (!taken.insert(fresh).second);
    seen.insert(fresh);
    // exchange puts the fresh id in place and yields the old one for the report.
    changed.push_back(NewJobId{std::exchange(id, fresh), fresh});
  }
  return changed;
}

namespace {

// Fields held unsigned take negative input as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool is_one(const std::string* value) { return value != nullptr && *value == "1"; }

std::string numbered(std::string_view name, std::size_t n) {
  std::string out(name);
  out.append(std::to_string(n));
  return out;
}

// The first-match lookups of read_job. A section of very many fields gets an index of its
// names, so that a hostile profile cannot make reading its transfers quadratic.
class FieldLookup {
 public:
  explicit FieldLookup(const XmlSection& section) : section_(section) {
    // Sections below 128 fields use the section's own search. try_emplace keeps only the first
    // field of each lowered name, so the index answers as a first-match search would. The stored
    // pointers require the section to stay unchanged while the lookup lives.
    if (section.fields.size() < 128) return;
    for (const auto& field : section.fields) index_.try_emplace(domain::ascii_lowered(field.name), &field.value);
  }

  const std::string* get(std::string_view name) const {
    if (index_.empty()) return section_.get(name);
    auto it = index_.find(domain::ascii_lowered(name));
    return it == index_.end() ? nullptr : it->second;
  }
  std::string get_string(std::string_view name) const {
    const std::string* value = get(name);
    return value ? *value : std::string();
  }

 private:
  const XmlSection& section_;
  std::unordered_map<std::string, const std::string*> index_;
};

}  // namespace

std::int64_t parse_int_lenient(std::string_view text) {
  text = domain::trim_white_space(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits_start = i;
  // Accumulated as a negative number so that the minimum of int64 is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    // The first test keeps value * 10 in range, and the second keeps the subtraction of d in
    // range. For example, "-9223372036854775808" just reaches kMin.
    if (value < kMin / 10 || value * 10 < kMin + d) return 0;  // out of range
    value = value * 10 - d;
  }
  // A lone sign or no leading digit, as in "-" or "x", gives 0.
  if (i == digits_start) return 0;
  if (negative) return value;
  // +9223372036854775808 reaches kMin but has no positive counterpart, so it counts as overflow.
  if (value == kMin) return 0;
  return -value;
}

std::int64_t parse_time_of_day(std::string_view text) {
  const std::int64_t v = parse_int_lenient(text);
  // Only the first six digits are used. "1234567" gives 12:34:56, and "9999" (above 2400) becomes
  // "009999", which is 99 minutes and 99 seconds, or 6,039,000 ms.
  const std::string digits =
      (v < 2401 && domain::trim_white_space(text).size() == 4) ? fmt::format("{:04}00", v) : fmt::format("{:06}", v);
  const std::int64_t hours = parse_int_lenient(std::string_view(digits).substr(0, 2));
  const std::int64_t minutes = parse_int_lenient(std::string_view(digits).substr(2, 2));
  const std::int64_t seconds = parse_int_lenient(std::string_view(digits).substr(4, 2));
  return hours * 3'600'000 + minutes * 60'000 + seconds * 1'000;
}

// Hours are not wrapped at 24: 90,000,000 ms gives "250000".
std::string format_time_of_day(std::int64_t ms) {
  // Truncating division with the remainder's sign taken from the value, as stored files
  // have it: -1,800,000 gives "00-3000".
  return fmt::format("{:02}{:02}{:02}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1'000) % 60);
}

std::expected<void, ConfigError> write_job(const Job& job, XmlSection& section, bool may_create_key) {
  // Every password is protected before the section is touched, so that a failure leaves
  // it as it was. One read from the file goes back as the text it was read as: that needs
  // no key, and a value no key here opens is kept for the key that will.
  std::vector<std::string> protected_passwords;
  protected_passwords.reserve(job.transfers.size());
  for (const auto& transfer : job.transfers) {
    if (!transfer.stored_password.empty()) {
      protected_passwords.push_back(transfer.stored_password);
      continue;
    }
    auto stored = protect_password(transfer.password, may_create_key);
    // The first password that cannot be protected ends the call before any field is written.
    if (!stored) return std::unexpected(stored.error());
    protected_passwords.push_back(std::move(*stored));
  }

  // Every name below is distinct, so a fresh section (the usual case) takes the fields in
  // order without the search that set() makes for each.
  const bool fresh = section.fields.empty();
  // Room for the ten job fields and the eight fields of each transfer put below.
  section.fields.reserve(section.fields.size() + 10 + 8 * job.transfers.size());
  // A section that already has fields goes through set, so each name is written by lookup instead
  // of being appended as a second field.
  auto put = [&](std::string name, std::string value) {
    if (fresh)
      section.fields.push_back(XmlField{std::move(name), std::move(value)});
    else
      section.set(name, std::move(value));
  };
  auto flag = [](bool on) { return std::string(1, on ? '1' : '0'); };
  // The mode is written as its enum number, which read_job maps back through job_mode_from_number.
  put("Mode", std::to_string(static_cast<int>(job.mode)));
  put("Id", job.id);
  put("Enabled", flag(job.enabled));
  put("Description", job.description);
  put("Time", format_time_of_day(job.time_from));
  put("TimeTo", format_time_of_day(job.time_to));
  put("Days", domain::format_days(job.days));
  put("MaxRetry", std::to_string(job.max_retry));
  put("TimeoutRetry", std::to_string(job.retry_wait));
  put("RepeatScheduling", std::to_string(job.repeat_every));
  for (std::size_t i = 0; i < job.transfers.size(); ++i) {
    const Transfer& t = job.transfers[i];
    const std::size_t n = i + 1;
    put(numbered("Enabled", n), flag(t.enabled));
    put(numbered("FileSource", n), t.source);
    put(numbered("FileSource_User", n), t.user);
    put(numbered("FileSource_Password", n), std::move(protected_passwords[i]));
    put(numbered("FileDest", n), t.dest);
    // DeleteFile is written as "1" or empty, never "0"; read_job treats only "1" as true.
    put(numbered("DeleteFile", n), t.delete_dest_first ? "1" : "");
    put(numbered("FromFolder", n), t.from_folder);
    put(numbered("Passive", n), flag(t.passive));
  }
  return {};
}

Job read_job(const XmlSection& xml_section) {
  // The local name section shadows the parameter, so every lookup below goes through FieldLookup.
  const FieldLookup section(xml_section);
  Job job;
  const std::string* mode = section.get("Mode");
  // A missing mode, or a number no mode has, reads as download.
  job.mode = domain::job_mode_from_number(parse_int_lenient(mode ? *mode : "0")).value_or(JobMode::download);
  const std::string* id = section.get("Id");
  job.id = id ? *id : domain::new_job_id();
  const std::string* enabled = section.get("Enabled");
  // An absent Enabled means enabled, while any present value other than "1" means disabled.
  job.enabled = enabled == nullptr || *enabled == "1";
  job.description = section.get_string("Description");
  job.time_from = parse_time_of_day(section.get_string("Time"));
  const std::string* time_to = section.get("TimeTo");
  job.time_to = parse_time_of_day(time_to ? *time_to : "235959");
  const std::string* days = section.get("Days");
  job.days = domain::parse_days(days ? *days : "1111111");
  job.max_retry = static_cast<std::uint32_t>(non_negative(parse_int_lenient(section.get_string("MaxRetry"))));
  const std::string* retry_wait = section.get("TimeoutRetry");
  // An absent TimeoutRetry defaults to 1, but one that is present and empty parses to 0.
  job.retry_wait = retry_wait ? non_negative(parse_int_lenient(*retry_wait)) : 1;
  job.repeat_every = non_negative(parse_int_lenient(section.get_string("RepeatScheduling")));
  // A start of 30,600,000 ms gives the description "08:30".
  if (job.description.empty()) job.description = domain::format_hms(job.time_from).substr(0, 5);

  for (std::size_t n = 1;; ++n) {
    const std::string* t_enabled = section.get(numbered("Enabled", n));
    const std::string* source = section.get(numbered("FileSource", n));
    const std::string* dest = section.get(numbered("FileDest", n));
    const std::string* from_folder = section.get(numbered("FromFolder", n));
    // The loop ends at the first n where all four of these fields are missing. A transfer with
    // only its user, password, DeleteFile or Passive field ends the list, and any transfers after
    // that gap are not read.
    if (!t_enabled && !source && !dest && !from_folder) break;
    Transfer t;
    t.enabled = t_enabled == nullptr || *t_enabled == "1";
    t.source = source ? *source : std::string();
    t.user = section.get_string(numbered("FileSource_User", n));
    std::string stored = section.get_string(numbered("FileSource_Password", n));
    // The protected text is kept even when it opens, so write_job can write it back without a key.
    // When it does not open, the password stays empty and password_sealed marks it.
    if (is_protected(stored)) {
      if (auto opened = open_password(stored)) {
        t.password = std::move(*opened);
      } else {
        t.password_sealed = true;
      }
      t.stored_password = std::move(stored);
    } else {
      t.password = std::move(stored);
    }
    t.dest = dest ? *dest : std::string();
    t.delete_dest_first = is_one(section.get(numbered("DeleteFile", n)));
    t.from_folder = from_folder ? *from_folder : std::string();
    const std::string* passive = section.get(numbered("Passive", n));
    // Passive defaults on, and only "0" turns it off.
    t.passive = passive == nullptr || *passive != "0";
    job.transfers.push_back(std::move(t));
  }
  return job;
}

void set_enabled_field(XmlSection& section, char c) { section.set_char("Enabled", c); }

void write_watchdog(const WatchdogSettings& watchdog, XmlSection& section) {
  set_enabled_field(section, watchdog.enabled ? '1' : '0');
  section.set("Address", watchdog.address);
  section.set("Port", fmt::format("{}", watchdog.port));
  section.set("Interval", fmt::format("{}", watchdog.interval));
  section.set("String", watchdog.label);
}

WatchdogSettings read_watchdog(const XmlSection& section) {
  WatchdogSettings w;
  // Unlike a job's Enabled, an absent watchdog Enabled means off.
  w.enabled = is_one(section.get("Enabled"));
  w.address = section.get_string("Address");
  // Out-of-range ports are clamped: 70000 becomes 65535 and -1 becomes 0.
  w.port =
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(parse_int_lenient(section.get_string("Port")), 0, 65535));
  w.interval = non_negative(parse_int_lenient(section.get_string("Interval")));
  w.label = section.get_string("String");
  return w;
}

std::expected<XmlDocument, ConfigError> config_document(const WatchdogSettings& watchdog,
                                                        std::span<const JobEntry> jobs) {
  XmlDocument doc;
  doc.sections.reserve(jobs.size() + 1);
  write_watchdog(watchdog, doc.section_or_append("WatchDog"));
  // A single sealed password anywhere forbids creating a key for every job.
  const bool may_create_key = count_sealed_passwords(jobs) == 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Row names are unique, so appending is what section_or_append would do, without its search.
    doc.sections.push_back(XmlSection{numbered("Row", i + 1), {}});
    // The first job that fails aborts the whole document.
    if (auto written = write_job(jobs[i].job, doc.sections.back(), may_create_key); !written) {
      return std::unexpected(written.error());
    }
  }
  return doc;
}

std::size_t count_sealed_passwords(std::span<const JobEntry> jobs) {
  std::size_t n = 0;
  for (const auto& entry : jobs) {
    for (const auto& t : entry.job.transfers) n += t.password_sealed ? 1 : 0;
  }
  return n;
}

void sort_by_start_time(std::vector<JobEntry>& jobs) {
  // stable_sort keeps the file order among jobs that share a start time.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobEntry& a, const JobEntry& b) { return a.job.time_from < b.job.time_from; });
}

Config config_from_document(const XmlDocument& document) {
  Config config;
  if (const XmlSection* watchdog = document.section("WatchDog")) config.watchdog = read_watchdog(*watchdog);
  for (const auto& section : document.sections) {
    // Names shorter than three characters are skipped, and the rest of the name after ROW is not
    // examined.
    if (section.name.size() >= 3 && names_equal(std::string_view(section.name).substr(0, 3), "ROW")) {
      // A section without an Id marks its entry as drawn, which give_unique_ids later reports.
      config.jobs.push_back(JobEntry{read_job(section), std::nullopt, false, section.get("Id") == nullptr});
    }
  }
  sort_by_start_time(config.jobs);
  return config;
}

std::expected<Config, ConfigError> load_config(const std::filesystem::path& path, DocumentShape* shape) {
  auto document = load_document(path, shape);
  if (!document) return std::unexpected(document.error());
  return config_from_document(*document);
}

}  // namespace qmr::config
