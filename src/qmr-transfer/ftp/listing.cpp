#include "qmr-transfer/ftp/listing.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/download_steps.hpp"

namespace qmr::transfer::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// An unsigned decimal number of ASCII digits with an optional leading "+"; nothing on any
// other character or on overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (static_cast<T>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Digits only, of a length in [min, max].
std::optional<unsigned> small_number(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max || !all_digits(s)) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// Month-day-year with "-"; the year first as one or two digits (70-99 the 1900s, 0-69 the
// 2000s), then as one to four digits.
std::optional<std::chrono::year_month_day> parse_dos_date(std::string_view token) {
  std::size_t d1 = token.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = token.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto month = small_number(token.substr(0, d1), 1, 2);
  auto day = small_number(token.substr(d1 + 1, d2 - d1 - 1), 1, 2);
  std::string_view year_text = token.substr(d2 + 1);
  if (!month || !day) return std::nullopt;
  std::optional<unsigned> year;
  if (auto y2 = small_number(year_text, 1, 2)) {
    year = *y2 >= 70 ? 1900 + *y2 : 2000 + *y2;
  } else {
    year = small_number(year_text, 1, 4);
  }
  if (!year) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                  std::chrono::day(*day)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "10:30", "10:30AM", "12:00pm": hours and minutes after the AM/PM rule.
std::optional<std::chrono::minutes> parse_dos_time(std::string_view token) {
  std::string t(token);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  enum { kNone, kAm, kPm } suffix = kNone;
  if (t.size() >= 2 && (t.ends_with("AM") || t.ends_with("PM"))) {
    suffix = t.ends_with("AM") ? kAm : kPm;
    t.resize(t.size() - 2);
  }
  std::size_t colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto hours = parse_unsigned<std::uint32_t>(std::string_view(t).substr(0, colon));
  auto minutes = parse_unsigned<std::uint32_t>(std::string_view(t).substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  std::uint32_t h = *hours;
  if (suffix == kAm && h == 12) h = 0;
  if (suffix == kPm && h < 12) h += 12;
  if (h > 23 || *minutes > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(*minutes);
}

// The tokens of a line one after the other, so that a line of millions of tokens (a hostile
// listing may send one) costs no more memory than a line of five.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view line) : line_(line) {}
  std::optional<Token> next() {
    std::optional<std::size_t> start;
    while (pos_ < line_.size()) {
      std::size_t at = pos_;
      char32_t c = domain::next_utf8_char(line_, pos_);
      if (domain::is_white_space(c)) {
        if (start) return Token{*start, line_.substr(*start, at - *start)};
      } else if (!start) {
        start = at;
      }
    }
    if (start) return Token{*start, line_.substr(*start)};
    return std::nullopt;
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// "{before}{text}{after}" made in one allocation of its exact size: the text may be a
// listing line of many megabytes.
std::string quoting(std::string_view before, std::string_view text, std::string_view after = {}) {
  std::string out;
  out.reserve(before.size() + text.size() + after.size());
  out.append(before).append(text).append(after);
  return out;
}

std::expected<std::optional<ListEntry>, std::string> parse_dos(std::string_view line) {
  TokenCursor cursor(line);
  std::array<Token, 4> tokens;
  auto no_name = [&] { return std::unexpected(quoting("Cannot read file token from line \"", line, "\"")); };
  for (Token& t : tokens) {
    auto next = cursor.next();
    if (!next) return no_name();
    t = *next;
  }
  auto date = parse_dos_date(tokens[0].text);
  if (!date) return std::unexpected(quoting("Invalid data token ", tokens[0].text));
  auto time = parse_dos_time(tokens[1].text);
  if (!time) return std::unexpected(quoting("Invalid time token ", tokens[1].text));
  if (domain::equal_ignoring_ascii_case(tokens[2].text, "<DIR>")) return std::optional<ListEntry>{};
  auto size = parse_unsigned<std::uint64_t>(tokens[2].text);
  if (!size) return std::unexpected(quoting("Cannot parse size token \"", tokens[2].text, "\""));
  auto name = rest_after_token(line, tokens[2]);
  if (!name) return no_name();
  // A date the program's date-time cannot hold (the year 0024, 9999) is no time: the file
  // is still listed, as one whose time the server does not tell.
  std::optional<LocalDateTime> at;
  if (is_known_time(std::chrono::sys_days(*date)))
    at = LocalDateTime{std::chrono::local_days(*date).time_since_epoch() + *time};
  return ListEntry{std::string(*name), *size, at};
}

bool is_time_or_year(std::string_view s) {
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos)
    return small_number(s.substr(0, colon), 1, 2) && small_number(s.substr(colon + 1), 1, 2);
  return small_number(s, 4, 4).has_value();
}

bool is_size_date_group(const std::array<Token, 4>& w) {
  std::string_view month = w[1].text;
  return all_digits(w[0].text) && month.size() == 3 && is_alpha(month[0]) && is_alpha(month[1]) && is_alpha(month[2]) &&
         small_number(w[2].text, 1, 2) && is_time_or_year(w[3].text);
}

std::expected<std::optional<ListEntry>, std::string> parse_unix(std::string_view line) {
  TokenCursor cursor(line);
  auto first = cursor.next();
  if (!first) return std::optional<ListEntry>{};
  if (domain::equal_ignoring_ascii_case(first->text, "total") || first->text.front() == 'd')
    return std::optional<ListEntry>{};
  auto no_group = [&] { return std::unexpected(quoting("Cannot parse \"Size Date File\" token from ", line)); };
  // The group of four is looked for from the second token on, in a window that slides one
  // token at a time; fewer than five tokens in all cannot hold it.
  std::array<Token, 4> window;
  for (Token& t : window) {
    auto next = cursor.next();
    if (!next) return no_group();
    t = *next;
  }
  while (!is_size_date_group(window)) {
    auto next = cursor.next();
    if (!next) return no_group();
    std::shift_left(window.begin(), window.end(), 1);
    window[3] = *next;
  }
  auto size = parse_unsigned<std::uint64_t>(window[0].text);
  if (!size) return std::unexpected(quoting("Cannot parse size from ", line));
  auto rest = rest_after_token(line, window[3]);
  if (!rest) return std::unexpected(quoting("Cannot read file name from ", line));
  std::string_view name = *rest;
  const bool link = first->text.front() == 'l';
  if (link) {
    if (std::size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  return ListEntry{std::string(name), *size, std::nullopt, link};
}

}  // namespace

std::vector<Token> split_tokens(std::string_view line) {
  std::vector<Token> tokens;
  TokenCursor cursor(line);
  while (auto t = cursor.next()) tokens.push_back(*t);
  return tokens;
}

std::optional<std::string_view> rest_after_token(std::string_view line, const Token& token) {
  std::size_t end = token.offset + token.text.size();
  if (end >= line.size()) return std::nullopt;
  std::size_t pos = end;
  domain::next_utf8_char(line, pos);  // the one character after the token, whatever it is
  if (pos >= line.size()) return std::nullopt;
  return line.substr(pos);
}

std::expected<std::optional<ListEntry>, std::string> parse_list_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (domain::trim_white_space(line).empty()) return std::optional<ListEntry>{};
  if (is_digit(line.front())) return parse_dos(line);
  return parse_unix(line);
}

}  // namespace qmr::transfer::ftp
