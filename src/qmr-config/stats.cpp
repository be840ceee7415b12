#include "qmr-config/stats.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "qmr-domain/ascii_case.hpp"

namespace qmr::config {

namespace {

constexpr std::string_view kNever = "0001-01-01 00:00:00";

// Reads 1 to max_digits ASCII digits at pos.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  const std::size_t start = pos;
  int value = 0;
  while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_last_execution(const std::optional<LocalDateTime>& at) {
  if (!at) return std::string(kNever);
  using namespace std::chrono;
  const auto secs = floor<seconds>(*at);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<LocalDateTime> parse_last_execution(std::string_view text) {
  // "%Y-%m-%d %H:%M:%S"; each number may also be written with fewer digits.
  std::size_t pos = 0;
  const auto y = read_number(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = read_number(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = read_number(text, pos, 2);
  if (!d || !expect(text, pos, ' ')) return std::nullopt;
  const auto h = read_number(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = read_number(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = read_number(text, pos, 2);
  if (!s || pos != text.size()) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  // LocalDateTime counts nanoseconds in 64 bits, so it spans the years 1678 to 2261; a
  // date outside (the "never ran" text of year 1 among them) cannot be held and reads as
  // none, which the scheduler treats the same way and the next save writes back unchanged.
  const local_days day_point{ymd};
  constexpr auto kLow = local_days{year(1678) / January / 1};
  constexpr auto kHigh = local_days{year(2261) / December / 31};
  if (day_point < kLow || day_point > kHigh) return std::nullopt;
  const auto secs = local_seconds{day_point} + hours(*h) + minutes(*mi) + seconds(*s);
  return LocalDateTime{duration_cast<nanoseconds>(secs.time_since_epoch())};
}

XmlDocument stats_document(std::span<const JobEntry> jobs) {
  XmlDocument doc;
  doc.sections.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    XmlSection section{fmt::format("Row{}", i + 1), {}};
    section.set("LastExecution", format_last_execution(jobs[i].last_execution));
    section.set("Id", jobs[i].job.id);
    doc.sections.push_back(std::move(section));
  }
  return doc;
}

std::expected<void, ConfigError> save_stats(std::span<const JobEntry> jobs, const std::filesystem::path& path) {
  return save_document(stats_document(jobs), path);
}

std::expected<void, ConfigError> apply_stats(std::vector<JobEntry>& jobs, const std::filesystem::path& path) {
  auto loaded = load_document(path);
  if (!loaded) return std::unexpected(loaded.error());
  const XmlDocument& doc = *loaded;

  // The first section for each Id value, and the first section of each name.
  std::unordered_map<std::string_view, const XmlSection*> by_id;
  std::unordered_map<std::string, const XmlSection*> by_name;
  for (const auto& section : doc.sections) {
    if (const std::string* id = section.get("Id")) by_id.try_emplace(*id, &section);
    by_name.try_emplace(domain::ascii_lowered(section.name), &section);
  }

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const XmlSection* chosen = nullptr;
    if (auto it = by_id.find(jobs[i].job.id); it != by_id.end()) {
      chosen = it->second;
    } else if (auto row = by_name.find(fmt::format("row{}", i + 1)); row != by_name.end() && !row->second->get("Id")) {
      // An older file without ids: the section at the job's position.
      chosen = row->second;
    }
    const std::string* value = chosen ? chosen->get("LastExecution") : nullptr;
    jobs[i].last_execution = value ? parse_last_execution(*value) : std::nullopt;
  }
  return {};
}

}  // namespace qmr::config
