#include "qmr-domain/params.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "qmr-domain/date_math.hpp"
#include "qmr-domain/text.hpp"

namespace qmr::domain {

namespace {

using namespace date_math;
namespace chr = std::chrono;

enum class Unit { years, months, days, hours, minutes, seconds, none };

struct Token {
  std::string_view name;
  Unit unit;
};

// The order in which they are looked for; it decides which shifts come first.
constexpr std::array<Token, 18> kTokens{{
    {"yyyy", Unit::years},
    {"yy", Unit::years},
    {"M", Unit::months},
    {"MM", Unit::months},
    {"MMM", Unit::months},
    {"MMMM", Unit::months},
    {"dddd", Unit::days},
    {"ddd", Unit::days},
    {"dd", Unit::days},
    {"d", Unit::days},
    {"HH", Unit::hours},
    {"H", Unit::hours},
    {"mm", Unit::minutes},
    {"m", Unit::minutes},
    {"ss", Unit::seconds},
    {"s", Unit::seconds},
    {"dw", Unit::none},
    {"DW", Unit::none},
}};

// The date-time that one expansion shifts and renders. A LocalDateTime counts nanoseconds
// in 64 bits and so ends at 1677 and 2262, while "<yyyy+1000>" must still name a year; the
// expansion therefore works on a day number and milliseconds, which hold every date from
// year 1 to year 9999, and hands the result back to the caller's LocalDateTime only where
// that can hold it. What lies below the millisecond is carried along untouched: no shift
// moves it, and no placeholder shows it.
struct Moment {
  std::int64_t day;       // days since 1970-01-01, kFirstDay .. kLastDay
  std::int64_t ms;        // milliseconds after midnight, 0 .. 86,399,999
  std::int64_t below_ms;  // nanoseconds below the millisecond, 0 .. 999,999
};

constexpr Wide kMsPerDay = 86'400'000;
constexpr std::int64_t kFirstDay = chr::sys_days{chr::year{1} / chr::January / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay = chr::sys_days{chr::year{9999} / chr::December / 31}.time_since_epoch().count();

Moment moment_of(LocalDateTime at) {
  const Wide ns = ns_of(at);
  const Wide day = day_number(ns);
  const Wide in_day = ns - day * kNsPerDay;
  return Moment{static_cast<std::int64_t>(day), static_cast<std::int64_t>(in_day / kNsPerMs),
                static_cast<std::int64_t>(in_day % kNsPerMs)};
}

// False, and `at` untouched, when the moment lies outside what a LocalDateTime holds.
bool store(const Moment& m, LocalDateTime& at) {
  const Wide ns = Wide{m.day} * kNsPerDay + Wide{m.ms} * kNsPerMs + m.below_ms;
  if (!fits_i64(ns)) return false;
  at = local_from_ns(ns);
  return true;
}

// The calendar fields of a moment.
struct Civil {
  int year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // Sunday 0
  std::int64_t time_of_day_ms;
};

Civil civil_of(const Moment& m) {
  const chr::year_month_day ymd{chr::sys_days{chr::days{m.day}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(weekday_of_day(m.day)), m.ms};
}

// The day of the month stays, lowered to the target month's last day where it has fewer.
void shift_months(Moment& at, Wide months) {
  constexpr Wide kLimit = Wide{1} << 31;
  if (months <= -kLimit || months >= kLimit) return;
  const Civil c = civil_of(at);
  const Wide total = Wide{c.year} * 12 + (c.month - 1) + months;
  const Wide year = floor_div(total, 12);
  if (year < 1 || year > 9999) return;
  const chr::year y{static_cast<int>(year)};
  const chr::month m{static_cast<unsigned>(total - year * 12 + 1)};
  const unsigned last = static_cast<unsigned>((y / m / chr::last).day());
  at.day = chr::sys_days{y / m / chr::day{std::min(c.day, last)}}.time_since_epoch().count();
}

// In 128 bits an offset of any 64-bit size times a day's milliseconds cannot overflow, so
// the only test is whether the result still lies in the calendar.
void shift_exact(Moment& at, std::int64_t offset, Wide unit_ms) {
  const Wide total = Wide{at.day} * kMsPerDay + at.ms + Wide{offset} * unit_ms;
  if (total < Wide{kFirstDay} * kMsPerDay || total >= (Wide{kLastDay} + 1) * kMsPerDay) return;
  const Wide day = floor_div(total, kMsPerDay);
  at.day = static_cast<std::int64_t>(day);
  at.ms = static_cast<std::int64_t>(total - day * kMsPerDay);
}

void shift(Moment& at, Unit unit, std::int64_t offset) {
  switch (unit) {
    case Unit::years:
      shift_months(at, Wide{offset} * 12);
      break;
    case Unit::months:
      shift_months(at, offset);
      break;
    case Unit::days:
      shift_exact(at, offset, kMsPerDay);
      break;
    case Unit::hours:
      shift_exact(at, offset, 3'600'000);
      break;
    case Unit::minutes:
      shift_exact(at, offset, 60'000);
      break;
    case Unit::seconds:
      shift_exact(at, offset, 1'000);
      break;
    case Unit::none:
      break;
  }
}

// The text between the sign and the ">": white space is dropped, then the digits that
// follow are the number. No digits, or more than fits in 64 bits, give 0.
std::int64_t read_offset(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_utf8_char(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) continue;
    if (c < U'0' || c > U'9') break;
    const auto digit = static_cast<std::uint64_t>(c - U'0');
    if (value > (static_cast<std::uint64_t>(kI64Max) - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return static_cast<std::int64_t>(value);
}

std::string render(const Token& token, const Moment& at, const DateNames& names) {
  const Civil c = civil_of(at);
  const std::int64_t tod_s = c.time_of_day_ms / 1'000;
  const std::int64_t hour = tod_s / 3'600, minute = tod_s / 60 % 60, second = tod_s % 60;
  const std::string_view t = token.name;
  if (t == "yyyy") return fmt::format("{:04}", c.year);
  if (t == "yy") return fmt::format("{:02}", (c.year % 100 + 100) % 100);
  if (t == "M") return fmt::format("{}", c.month);
  if (t == "MM") return fmt::format("{:02}", c.month);
  if (t == "MMM") return names.short_months[c.month - 1];
  if (t == "MMMM") return names.long_months[c.month - 1];
  if (t == "dddd") return names.long_days[c.weekday];
  if (t == "ddd") return names.short_days[c.weekday];
  if (t == "dd") return fmt::format("{:02}", c.day);
  if (t == "d") return fmt::format("{}", c.day);
  if (t == "HH") return fmt::format("{:02}", hour);
  if (t == "H") return fmt::format("{}", hour);
  if (t == "mm") return fmt::format("{:02}", minute);
  if (t == "m") return fmt::format("{}", minute);
  if (t == "ss") return fmt::format("{:02}", second);
  if (t == "s") return fmt::format("{}", second);
  return fmt::format("{}", c.weekday);  // dw, DW
}

constexpr std::size_t kNoToken = kTokens.size();

// The token that is a run of `run` times the letter `c` ("MMM"), by letter and length, built
// from the token table; dw and DW are no runs and are told apart where they are read.
constexpr auto kRunTokens = [] {
  std::array<std::array<std::size_t, 5>, 128> table{};
  for (auto& row : table) row.fill(kNoToken);
  for (std::size_t t = 0; t < kTokens.size(); ++t) {
    const std::string_view name = kTokens[t].name;
    bool one_letter = true;
    for (const char ch : name) one_letter = one_letter && ch == name.front();
    if (one_letter) table[static_cast<unsigned char>(name.front())][name.size()] = t;
  }
  return table;
}();

constexpr std::size_t token_index(std::string_view name) {
  for (std::size_t t = 0; t < kTokens.size(); ++t) {
    if (kTokens[t].name == name) return t;
  }
  return kNoToken;
}

// Where each form of each token first occurs in a part: "<", the token, then "+", "-" or
// ">". One scan over the part, reading the letters after each "<" once: searching the part
// once per form and token (54 searches) costs far more on a text full of "<".
struct FirstForms {
  static constexpr std::size_t kNone = std::string_view::npos;
  std::array<std::array<std::size_t, kTokens.size()>, 3> at;  // by form: "+", "-", ">"

  explicit FirstForms(std::string_view part) {
    for (auto& form : at) form.fill(kNone);
    for (std::size_t open = 0; open < part.size(); ++open) {
      if (part[open] != '<') continue;
      // A token is followed at once by its form's character, which is no letter, so the
      // letters after "<" name at most one token: the whole run of one letter, or dw, DW.
      std::size_t end = open + 1;
      if (end >= part.size()) break;
      const char letter = part[end];
      while (end < part.size() && part[end] == letter && end - open <= 4) ++end;
      std::size_t t = kNoToken;
      if (end == open + 2 && end < part.size() &&
          ((letter == 'd' && part[end] == 'w') || (letter == 'D' && part[end] == 'W'))) {
        t = token_index(part.substr(open + 1, 2));
        ++end;
      } else if (static_cast<unsigned char>(letter) < 128 && end - open - 1 < 5) {
        t = kRunTokens[static_cast<unsigned char>(letter)][end - open - 1];
      }
      if (t == kNoToken || end >= part.size()) continue;
      const char suffix = part[end];
      const std::size_t form = suffix == '+' ? 0 : suffix == '-' ? 1 : suffix == '>' ? 2 : 3;
      if (form < 3 && at[form][t] == kNone) at[form][t] = open;
    }
  }
};

// Every occurrence of `placeholder` in `text`, left to right, replaced by `value`, in one
// pass that copies the text once: replacing in place would move the rest of the text for
// each occurrence, and a long text full of "<dd>" would take seconds.
//
// A placeholder holds one ">", its last byte, so occurrences never overlap and each ends at
// a ">" of the text. Each ">" is checked by comparing backwards from it; a comparison stops
// at the latest on the ">" before it, which the placeholder cannot hold, so the checks cost
// no more than one look at each byte whatever the placeholder's length.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  const std::size_t size = placeholder.size();
  const char* const data = text.data();
  std::string result;
  std::size_t copied = 0;  // text before this is in result
  for (std::size_t end = size - 1; end < text.size(); ++end) {
    if (data[end] != '>') continue;
    const std::size_t start = end + 1 - size;
    std::size_t k = size - 1;
    while (k > 0 && data[start + k - 1] == placeholder[k - 1]) --k;
    if (k != 0) continue;
    if (copied == 0) result.reserve(text.size());
    result.append(data + copied, start - copied);
    result.append(value);
    copied = end + 1;
  }
  if (copied == 0) return std::string(text);
  result.append(data + copied, text.size() - copied);
  return result;
}

void expand_part(std::string_view part, Moment& at, const DateNames& names, std::string& out) {
  struct Found {
    std::string_view placeholder;
    const Token* token;
  };
  std::array<Found, kTokens.size() * 3> found{};
  std::size_t count = 0;

  // Every search looks at the part as written; the shifts happen as the forms are found,
  // forward forms before backward ones, so the order of the token table decides the result.
  const FirstForms first(part);
  for (std::size_t form = 0; form < 2; ++form) {
    for (std::size_t t = 0; t < kTokens.size(); ++t) {
      const Token& token = kTokens[t];
      const std::size_t open = first.at[form][t];
      if (open == FirstForms::kNone) continue;
      const std::size_t after = open + 1 + token.name.size() + 1;  // "<", the token, the sign
      const std::size_t close = part.find('>', after);
      if (close == std::string_view::npos) continue;
      std::int64_t offset = read_offset(part.substr(after, close - after));
      if (form == 1) offset = -offset;  // never overflows: the offset is at least -(2^63 - 1)
      found[count++] = {part.substr(open, close - open + 1), &token};
      if (offset != 0) shift(at, token.unit, offset);
    }
  }
  for (std::size_t t = 0; t < kTokens.size(); ++t) {
    const std::size_t open = first.at[2][t];
    if (open != FirstForms::kNone) found[count++] = {part.substr(open, kTokens[t].name.size() + 2), &kTokens[t]};
  }

  std::string text(part);
  for (std::size_t i = 0; i < count; ++i) {
    text = replace_all(text, found[i].placeholder, render(*found[i].token, at, names));
  }
  out += text;
}

}  // namespace

std::string expand_params(std::string_view text, LocalDateTime& at, const DateNames& names) {
  std::string out;
  out.reserve(text.size() + 16);
  Moment moment = moment_of(at);
  std::size_t begin = 0;
  while (true) {
    const std::size_t bar = text.find('|', begin);
    expand_part(text.substr(begin, bar == std::string_view::npos ? std::string_view::npos : bar - begin), moment,
                names, out);
    if (bar == std::string_view::npos) break;
    begin = bar + 1;
  }
  (void)store(moment, at);
  return out;
}

}  // namespace qmr::domain
