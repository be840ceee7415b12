// The one-pass reader behind decode_client_message and decode_command.
//
// Shape of the work: the message (or bare command) is read straight from the text; a
// command's members other than `cmd` are held as a compact tree of kept values (16 bytes a
// value, strings pointing into the input unless they had escapes) until the command has
// been read to its end, and only then decoded into the command's variant. That order is
// what decides which fault is "first": a grammar fault anywhere in the command beats a
// wrong member value, and a wrong member value is placed where the command's enclosing
// reader stands (or nowhere, for a bare command).
//
// Positions: `taken` is the number of bytes the reader has consumed when it reports. A
// grammar fault counts the byte at which the grammar broke; a fault that the record rules
// find after the fact is placed once the reader has also taken the following whitespace
// and, when it comes next, the closing bracket of the object or array it is reading.
#include "qmr-server/json_decode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qmr::server {

namespace {

using engine::ClientMessage;
using engine::Command;
namespace cmd = engine::command;

constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
constexpr int kDepthLimit = 128;  // opening the 128th level fails

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr std::array<std::string_view, 9> kTags = {
    "save_job", "delete_job", "duplicate_job", "run_now",        "set_enabled",
    "set_watchdog", "job_log", "export_profile", "import_profile",
};
constexpr std::array<std::string_view, 9> kVariantNames = {
    "SaveJob", "DeleteJob", "DuplicateJob", "RunNow", "SetEnabled",
    "SetWatchdog", "JobLog", "ExportProfile", "ImportProfile",
};
constexpr int kExportProfile = 7;

// The shortest decimal that reads back to the same double: plainly, with at least one digit
// after the point, while there are at most 16 digits before the point and the value is not
// below 0.00001 in size (1.5, 1000.0, 0.00001); otherwise with an exponent (1e21, 1e-6,
// 1.8446744073709552e19).
std::string shortest_double_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t k = 0;
  if (sci[k] == '-') {
    out += '-';
    ++k;
  }
  std::string digits;
  while (k < sci.size() && sci[k] != 'e') {
    if (sci[k] != '.') digits += sci[k];
    ++k;
  }
  int exponent = 0;
  std::from_chars(sci.data() + k + 1 + (sci[k + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// A number as the grammar read it: without fraction or exponent and within the 64-bit
// ranges it stays an integer; anything else is a double.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

std::string number_found(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: break;
  }
  return fmt::format("floating point `{}`", shortest_double_text(n.d));
}

// "string \"...\"" with quotes, backslashes and control characters escaped.
std::string string_found(std::string_view s) {
  std::string out = "string \"";
  out.reserve(out.size() + s.size() + 1);
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[k + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[k + 1]));
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string elements_text(std::size_t m) {
  return m == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", m);
}

// ---------------------------------------------------------------------------------------
// Kept values: a pre-order array of nodes. A container's children follow it; `span` is the
// number of nodes of its subtree (itself included), so a sibling is at index + span.

enum class Kind : std::uint8_t { Null, False, True, U64, I64, F64, InputString, PoolString, Array, Object };

struct Node {
  std::uint64_t word;     // kind in the low 4 bits; above: string length or container count
  std::uint64_t payload;  // number bits, string offset, or container span

  Kind kind() const { return static_cast<Kind>(word & 0xf); }
  std::uint64_t count() const { return word >> 4; }
};

Node make_node(Kind kind, std::uint64_t count, std::uint64_t payload) {
  return Node{(count << 4) | static_cast<std::uint64_t>(kind), payload};
}

struct PathStep {
  std::string name;
  std::size_t index = 0;
  bool is_index = false;
};

struct Fault {
  DecodeCategory category = DecodeCategory::Syntax;
  std::string message;
  std::size_t taken = kUnplaced;
  std::string path;
};

class Decoder {
 public:
  Decoder(std::string_view text, bool track_path)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), track_path_(track_path) {}

  std::expected<ClientMessage, DecodeError> client_message() {
    ClientMessage message;
    if (read_message(message) && at_end()) return message;
    return std::unexpected(error());
  }

  std::expected<Command, DecodeError> command() {
    Command command;
    if (read_command(command) && at_end()) return command;
    return std::unexpected(error());
  }

 private:
  // ----- faults --------------------------------------------------------------------------

  bool fail(DecodeCategory category, std::string message, std::size_t taken) {
    fault_.category = category;
    fault_.message = std::move(message);
    fault_.taken = taken;
    if (track_path_ && !in_content_) fault_.path = path_text();
    return false;
  }
  bool syntax_at(std::string_view message, std::size_t taken) {
    return fail(DecodeCategory::Syntax, std::string(message), taken);
  }
  // The fault is at the byte the reader looks at (counted), or at the end of the text.
  bool syntax_peek(std::string_view message) { return syntax_at(message, std::min(n_, i_ + 1)); }
  bool data_at(std::string message, std::size_t taken) {
    return fail(DecodeCategory::Data, std::move(message), taken);
  }
  bool data_here(std::string message) { return data_at(std::move(message), i_); }
  bool data_unplaced(std::string message) { return data_at(std::move(message), kUnplaced); }

  // A fault found by a record's check is placed after the whitespace that follows and, when
  // it comes next, the closing bracket of the container being read.
  bool place_in_container(unsigned char closer) {
    if (fault_.taken != kUnplaced) return false;
    if (peek_ws() == closer) ++i_;
    fault_.taken = i_;
    return false;
  }

  DecodeError error() const {
    DecodeError e;
    e.category = fault_.category;
    e.message = fault_.message;
    e.path = fault_.path;
    if (fault_.taken != kUnplaced) {
      const std::size_t taken = std::min(fault_.taken, n_);
      std::size_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t k = 0; k < taken; ++k) {
        if (p_[k] == '\n') {
          ++line;
          line_start = k + 1;
        }
      }
      e.line = line;
      e.column = taken - line_start;
    }
    return e;
  }

  std::string path_text() const {
    std::string out;
    for (const PathStep& step : path_) {
      if (step.is_index) {
        out += fmt::format("[{}]", step.index);
      } else {
        if (!out.empty()) out += '.';
        out += step.name;
      }
    }
    return out;
  }
  void push_name(std::string_view name) {
    if (track_path_) path_.push_back(PathStep{std::string(name), 0, false});
  }
  void push_index(std::size_t index) {
    if (track_path_) path_.push_back(PathStep{{}, index, true});
  }
  void pop_step() {
    if (track_path_) path_.pop_back();
  }

  // ----- the grammar -----------------------------------------------------------------

  // The next byte after whitespace (not taken), or -1 at the end of the text.
  int peek_ws() {
    while (i_ < n_) {
      const unsigned char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }

  bool at_end() {
    if (peek_ws() < 0) return true;
    return syntax_peek(kTrailingCharacters);
  }

  bool enter_level() {
    if (--depth_left_ == 0) return syntax_peek(kRecursionLimit);
    return true;
  }
  void leave_level() { ++depth_left_; }

  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (i_ == n_) return syntax_at(kEofValue, n_);
      if (p_[i_++] != static_cast<unsigned char>(*rest)) return syntax_at(kExpectedIdent, i_);
    }
    return true;
  }

  // At a '-' or a digit.
  bool read_number(Number& out) {
    const std::size_t start = i_;
    const bool negative = p_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n_) return syntax_at(kEofValue, n_);
    const unsigned char first = p_[i_++];
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (first == '0') {
      if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') return syntax_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      magnitude = first - '0';
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
        const unsigned digit = p_[i_] - '0';
        if (!overflow && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
        ++i_;
      }
    } else {
      return syntax_at(kInvalidNumber, i_);
    }
    bool is_float = false;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ == n_) return syntax_at(kEofValue, n_);
      if (p_[i_] < '0' || p_[i_] > '9') return syntax_peek(kInvalidNumber);
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ == n_) return syntax_at(kEofValue, n_);
      const unsigned char c = p_[i_++];
      if (c < '0' || c > '9') return syntax_at(kInvalidNumber, i_);
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out.kind = Number::Kind::U64;
        out.u = magnitude;
        return true;
      }
      // "-0" is a whole number in every range: it reads as 0.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude <= kMinMagnitude) {
        out.kind = Number::Kind::I64;
        out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    const auto* text = reinterpret_cast<const char*>(p_);
    double value = 0;
    const auto [end, ec] = std::from_chars(text + start, text + i_, value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(start) > 0) return syntax_at(kNumberOutOfRange, i_);
      value = negative ? -0.0 : 0.0;  // too small for a double: it is zero
    } else if (ec != std::errc() || !std::isfinite(value)) {
      return syntax_at(kNumberOutOfRange, i_);
    }
    out.kind = Number::Kind::F64;
    out.d = value;
    return true;
  }

  // The power of ten of the leading digit of the number text [start, i_), saturated; only
  // its sign matters: it tells an overflow from an underflow.
  long long decimal_magnitude(std::size_t start) const {
    std::size_t k = start;
    if (p_[k] == '-') ++k;
    long long lead = 0;
    std::size_t int_digits = 0;
    while (k < i_ && p_[k] >= '0' && p_[k] <= '9') {
      ++int_digits;
      ++k;
    }
    if (!(int_digits == 1 && p_[k - 1] == '0')) {
      lead = static_cast<long long>(int_digits);
    } else if (k < i_ && p_[k] == '.') {
      ++k;
      long long zeros = 0;
      while (k < i_ && p_[k] == '0') {
        ++zeros;
        ++k;
      }
      lead = -zeros;
    }
    while (k < i_ && p_[k] != 'e' && p_[k] != 'E') ++k;
    long long exponent = 0;
    if (k < i_) {
      ++k;
      bool negative = false;
      if (p_[k] == '+' || p_[k] == '-') negative = p_[k++] == '-';
      while (k < i_) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (p_[k] - '0');
        ++k;
      }
      if (negative) exponent = -exponent;
    }
    return lead + exponent;
  }

  int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return syntax_at(kEofString, n_);
      const int d = hex_digit(p_[i_++]);
      if (d < 0) return syntax_at(kInvalidEscape, i_);
      out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  void append_utf8(unsigned cp) {
    if (cp < 0x80) {
      scratch_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      scratch_ += static_cast<char>(0xc0 | (cp >> 6));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      scratch_ += static_cast<char>(0xe0 | (cp >> 12));
      scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      scratch_ += static_cast<char>(0xf0 | (cp >> 18));
      scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // After a backslash.
  bool escape() {
    if (i_ == n_) return syntax_at(kEofString, n_);
    switch (p_[i_++]) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return syntax_at(kInvalidEscape, i_);
    }
    unsigned first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xdc00 && first <= 0xdfff) return syntax_at(kLoneSurrogate, i_);
    if (first < 0xd800 || first > 0xdbff) {
      append_utf8(first);
      return true;
    }
    if (i_ == n_) return syntax_at(kEofString, n_);
    if (p_[i_++] != '\\') return syntax_at(kUnexpectedEndOfHex, i_);
    if (i_ == n_) return syntax_at(kEofString, n_);
    if (p_[i_++] != 'u') return syntax_at(kUnexpectedEndOfHex, i_);
    unsigned second = 0;
    if (!hex4(second)) return false;
    if (second < 0xdc00 || second > 0xdfff) return syntax_at(kLoneSurrogate, i_);
    append_utf8(0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return true;
  }

  // One UTF-8 sequence of two to four bytes at i_.
  bool utf8_sequence() {
    const unsigned char lead = p_[i_++];
    if (lead < 0xc2 || lead > 0xf4) return syntax_at(kInvalidUnicode, i_);
    const int more = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
    for (int k = 0; k < more; ++k) {
      if (i_ == n_) return syntax_at(kEofString, n_);
      const unsigned char c = p_[i_++];
      if (c < low || c > high) return syntax_at(kInvalidUnicode, i_);
      low = 0x80;
      high = 0xbf;
    }
    return true;
  }

  // After the opening quote. The view points into the input, or into scratch_ when the
  // string had escapes (valid until the next string is read).
  bool read_string(std::string_view& out, bool& in_input) {
    std::size_t start = i_;
    bool escaped = false;
    for (;;) {
      while (i_ < n_) {
        const unsigned char c = p_[i_];
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i_;
      }
      if (i_ == n_) return syntax_at(kEofString, n_);
      const unsigned char c = p_[i_];
      if (c == '"') {
        if (!escaped) {
          out = std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
          in_input = true;
        } else {
          scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
          out = scratch_;
          in_input = false;
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          scratch_.clear();
          escaped = true;
        }
        scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
        ++i_;
        if (!escape()) return false;
        start = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return syntax_at(kControlCharacter, i_);
      }
      if (!utf8_sequence()) return false;
    }
  }
  bool read_string(std::string_view& out) {
    bool in_input = false;
    return read_string(out, in_input);
  }

  bool colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c < 0) return syntax_peek(kEofObject);
    return syntax_peek(kExpectedColon);
  }

  // Before the next member of an object: takes the closing brace (false in `more`), or the
  // separator and the opening quote of the member's name.
  bool next_member(bool& first, bool& more) {
    int c = peek_ws();
    if (c == '}') {
      ++i_;
      more = false;
      return true;
    }
    if (c < 0) return syntax_peek(kEofObject);
    if (!first) {
      if (c != ',') return syntax_peek(kExpectedObjectEnd);
      ++i_;
      c = peek_ws();
    }
    first = false;
    if (c == '"') {
      ++i_;
      more = true;
      return true;
    }
    if (c == '}') return syntax_peek(kTrailingComma);
    if (c < 0) return syntax_peek(kEofValue);
    return syntax_peek(kKeyMustBeString);
  }

  // Before the next element of an array: takes the closing bracket (false in `more`), or
  // the separator; the element itself is left for the caller.
  bool next_element(bool& first, bool& more) {
    int c = peek_ws();
    if (c == ']') {
      ++i_;
      more = false;
      return true;
    }
    if (c < 0) return syntax_peek(kEofList);
    if (!first) {
      if (c != ',') return syntax_peek(kExpectedListEnd);
      ++i_;
      c = peek_ws();
      if (c == ']') return syntax_peek(kTrailingComma);
      if (c < 0) return syntax_peek(kEofValue);
    }
    first = false;
    more = true;
    return true;
  }

  // A scalar met where a record, a tag or an integer was wanted: read it whole for the
  // message; brackets are described without being read.
  bool invalid_type(std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    std::string found;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string_view s;
        if (!read_string(s)) return false;
        found = string_found(s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return syntax_peek(kExpectedValue);
        Number number;
        if (!read_number(number)) return false;
        found = number_found(number);
        break;
      }
    }
    return data_here(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // ----- kept values ---------------------------------------------------------------------

  void keep_string(std::string_view s, bool in_input) {
    if (in_input) {
      const auto offset = static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(s.data()) - p_);
      nodes_.push_back(make_node(Kind::InputString, s.size(), offset));
    } else {
      nodes_.push_back(make_node(Kind::PoolString, s.size(), pool_.size()));
      pool_.append(s);
    }
  }

  bool keep_value() {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        nodes_.push_back(make_node(Kind::Null, 0, 0));
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        nodes_.push_back(make_node(Kind::True, 0, 0));
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        nodes_.push_back(make_node(Kind::False, 0, 0));
        return true;
      case '"': {
        ++i_;
        std::string_view s;
        bool in_input = false;
        if (!read_string(s, in_input)) return false;
        keep_string(s, in_input);
        return true;
      }
      case '[': {
        if (!enter_level()) return false;
        ++i_;
        const std::size_t at = nodes_.size();
        nodes_.push_back(make_node(Kind::Array, 0, 0));
        std::size_t count = 0;
        bool first = true;
        for (;;) {
          bool more = false;
          if (!next_element(first, more)) return false;
          if (!more) break;
          push_index(count);
          if (!keep_value()) return false;
          pop_step();
          ++count;
        }
        leave_level();
        nodes_[at] = make_node(Kind::Array, count, nodes_.size() - at);
        return true;
      }
      case '{': {
        if (!enter_level()) return false;
        ++i_;
        const std::size_t at = nodes_.size();
        nodes_.push_back(make_node(Kind::Object, 0, 0));
        std::size_t count = 0;
        bool first = true;
        for (;;) {
          bool more = false;
          if (!next_member(first, more)) return false;
          if (!more) break;
          std::string_view key;
          bool in_input = false;
          if (!read_string(key, in_input)) return false;
          keep_string(key, in_input);
          if (!colon()) return false;
          push_name(key_text(nodes_.back()));
          if (!keep_value()) return false;
          pop_step();
          ++count;
        }
        leave_level();
        nodes_[at] = make_node(Kind::Object, count, nodes_.size() - at);
        return true;
      }
      default:
        if (c != '-' && (c < '0' || c > '9')) return syntax_peek(kExpectedValue);
        Number number;
        if (!read_number(number)) return false;
        switch (number.kind) {
          case Number::Kind::U64: nodes_.push_back(make_node(Kind::U64, 0, number.u)); break;
          case Number::Kind::I64:
            nodes_.push_back(make_node(Kind::I64, 0, static_cast<std::uint64_t>(number.i)));
            break;
          case Number::Kind::F64: {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &number.d, sizeof bits);
            nodes_.push_back(make_node(Kind::F64, 0, bits));
            break;
          }
        }
        return true;
    }
  }

  // A string node's text (key or value).
  std::string_view key_text(const Node& node) const {
    const auto length = static_cast<std::size_t>(node.count());
    if (node.kind() == Kind::InputString) {
      return {reinterpret_cast<const char*>(p_) + node.payload, length};
    }
    return {pool_.data() + node.payload, length};
  }

  // ----- unknown members of the message: read over without limit of depth ---------------

  bool skip_value() {
    std::vector<unsigned char>& open = skip_stack_;
    open.clear();
    for (;;) {
      // A value starts here.
      int c = peek_ws();
      if (c < 0) return syntax_peek(kEofValue);
      bool opened = false;
      switch (c) {
        case 'n': ++i_; if (!ident("ull")) return false; break;
        case 't': ++i_; if (!ident("rue")) return false; break;
        case 'f': ++i_; if (!ident("alse")) return false; break;
        case '"': {
          ++i_;
          std::string_view s;
          if (!read_string(s)) return false;
          break;
        }
        case '[': {
          ++i_;
          c = peek_ws();
          if (c == ']') {
            ++i_;
            break;
          }
          if (c < 0) return syntax_peek(kEofList);
          open.push_back('[');
          opened = true;
          break;
        }
        case '{': {
          ++i_;
          c = peek_ws();
          if (c == '}') {
            ++i_;
            break;
          }
          if (c < 0) return syntax_peek(kEofObject);
          if (c != '"') return syntax_peek(kKeyMustBeString);
          ++i_;
          std::string_view key;
          if (!read_string(key) || !colon()) return false;
          open.push_back('{');
          opened = true;
          break;
        }
        default: {
          if (c != '-' && (c < '0' || c > '9')) return syntax_peek(kExpectedValue);
          Number number;
          if (!read_number(number)) return false;
          break;
        }
      }
      if (opened) continue;
      // A value has ended: close what ends here, then find where the next value starts.
      for (;;) {
        if (open.empty()) return true;
        const bool list = open.back() == '[';
        c = peek_ws();
        if (c < 0) return syntax_peek(list ? kEofList : kEofObject);
        if (c == (list ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (c != ',') return syntax_peek(list ? kExpectedListEnd : kExpectedObjectEnd);
        ++i_;
        c = peek_ws();
        if (list) {
          if (c == ']') return syntax_peek(kTrailingComma);
          if (c < 0) return syntax_peek(kEofValue);
          break;
        }
        if (c == '"') {
          ++i_;
          std::string_view key;
          if (!read_string(key) || !colon()) return false;
          break;
        }
        if (c == '}') return syntax_peek(kTrailingComma);
        if (c < 0) return syntax_peek(kEofValue);
        return syntax_peek(kKeyMustBeString);
      }
    }
  }

  // ----- the message and the command ------------------------------------------------------

  bool read_request_id(std::uint64_t& out) {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    if (c != '-' && (c < '0' || c > '9')) return invalid_type("u64");
    Number number;
    if (!read_number(number)) return false;
    switch (number.kind) {
      case Number::Kind::U64: out = number.u; return true;
      case Number::Kind::I64:
        // "-0" is 0, as for every other unsigned member.
        if (number.i == 0) {
          out = 0;
          return true;
        }
        return data_here(fmt::format("invalid value: integer `{}`, expected u64", number.i));
      case Number::Kind::F64: break;
    }
    return data_here(fmt::format("invalid type: {}, expected u64", number_found(number)));
  }

  bool read_tag(int& tag) {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    if (c != '"') return invalid_type("variant identifier");
    ++i_;
    std::string_view name;
    if (!read_string(name)) return false;
    for (std::size_t k = 0; k < kTags.size(); ++k) {
      if (kTags[k] == name) {
        tag = static_cast<int>(k);
        return true;
      }
    }
    return data_here(fmt::format(
        "unknown variant `{}`, expected one of `save_job`, `delete_job`, `duplicate_job`, `run_now`, "
        "`set_enabled`, `set_watchdog`, `job_log`, `export_profile`, `import_profile`",
        name));
  }

  bool read_message(ClientMessage& out) {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    if (c == '{') {
      if (!enter_level()) return false;
      ++i_;
      bool have_id = false;
      bool have_command = false;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!next_member(first, more)) return false;
        if (!more) break;
        std::string_view key;
        if (!read_string(key)) return false;
        if (key == "request_id") {
          if (have_id) {
            data_unplaced("duplicate field `request_id`");
            return place_in_container('}');
          }
          if (!colon() || !read_request_id(out.request_id)) return false;
          have_id = true;
        } else if (key == "command") {
          if (have_command) {
            data_unplaced("duplicate field `command`");
            return place_in_container('}');
          }
          if (!colon()) return false;
          if (!read_command(out.command)) return place_in_container('}');
          have_command = true;
        } else {
          if (!colon() || !skip_value()) return false;
        }
      }
      leave_level();
      if (!have_id) return data_here("missing field `request_id`");
      if (!have_command) return data_here("missing field `command`");
      return true;
    }
    if (c == '[') {
      if (!enter_level()) return false;
      ++i_;
      constexpr std::string_view kLength = "struct ClientMessage with 2 elements";
      int next = peek_ws();
      if (next == ']') {
        ++i_;
        return data_here(fmt::format("invalid length 0, expected {}", kLength));
      }
      if (next < 0) return syntax_peek(kEofList);
      if (!read_request_id(out.request_id)) return false;
      next = peek_ws();
      if (next == ']') {
        ++i_;
        return data_here(fmt::format("invalid length 1, expected {}", kLength));
      }
      if (next < 0) return syntax_peek(kEofList);
      if (next != ',') return syntax_peek(kExpectedListEnd);
      ++i_;
      next = peek_ws();
      if (next == ']') return syntax_peek(kTrailingComma);
      if (next < 0) return syntax_peek(kEofValue);
      if (!read_command(out.command)) return place_in_container(']');
      // The message's own array closes after its two elements.
      next = peek_ws();
      if (next == ']') {
        ++i_;
        leave_level();
        return true;
      }
      if (next == ',') {
        ++i_;
        if (peek_ws() == ']') return syntax_peek(kTrailingComma);
        return syntax_peek(kTrailingCharacters);
      }
      if (next < 0) return syntax_peek(kEofList);
      return syntax_peek(kTrailingCharacters);
    }
    return invalid_type("struct ClientMessage");
  }

  bool read_command(Command& out) {
    const int c = peek_ws();
    if (c < 0) return syntax_peek(kEofValue);
    if (c != '{' && c != '[') return invalid_type("internally tagged enum Command");
    if (!enter_level()) return false;
    ++i_;
    nodes_.clear();
    pool_.clear();
    const bool object = c == '{';
    nodes_.push_back(make_node(object ? Kind::Object : Kind::Array, 0, 0));
    std::size_t count = 0;
    int tag = -1;
    if (object) {
      bool first = true;
      for (;;) {
        bool more = false;
        if (!next_member(first, more)) return false;
        if (!more) break;
        std::string_view key;
        bool in_input = false;
        if (!read_string(key, in_input)) return false;
        if (key == "cmd") {
          if (tag >= 0) {
            data_unplaced("duplicate field `cmd`");
            return place_in_container('}');
          }
          if (!colon()) return false;
          push_name("cmd");
          if (!read_tag(tag)) return false;
          pop_step();
          continue;
        }
        keep_string(key, in_input);
        if (!colon()) return false;
        push_name(key_text(nodes_.back()));
        if (!keep_value()) return false;
        pop_step();
        ++count;
      }
      leave_level();
      if (tag < 0) return data_here("missing field `cmd`");
    } else {
      int next = peek_ws();
      if (next == ']') {
        ++i_;
        return data_here("missing field `cmd`");
      }
      if (next < 0) return syntax_peek(kEofList);
      push_index(0);
      if (!read_tag(tag)) return false;
      pop_step();
      bool first = false;
      for (;;) {
        bool more = false;
        if (!next_element(first, more)) return false;
        if (!more) break;
        push_index(count + 1);
        if (!keep_value()) return false;
        pop_step();
        ++count;
      }
      leave_level();
    }
    nodes_[0] = make_node(object ? Kind::Object : Kind::Array, count, nodes_.size());
    in_content_ = true;
    const bool ok = decode_variant(tag, out);
    in_content_ = false;
    return ok;
  }

  // ----- the record rules, over the kept values --------------------------------------------

  std::size_t span_of(std::size_t at) const {
    const Kind k = nodes_[at].kind();
    return k == Kind::Array || k == Kind::Object ? static_cast<std::size_t>(nodes_[at].payload) : 1;
  }
  std::size_t after(std::size_t at) const { return at + span_of(at); }

  std::string found(std::size_t at) const {
    const Node& node = nodes_[at];
    switch (node.kind()) {
      case Kind::Null: return "null";
      case Kind::False: return "boolean `false`";
      case Kind::True: return "boolean `true`";
      case Kind::U64: return fmt::format("integer `{}`", node.payload);
      case Kind::I64: return fmt::format("integer `{}`", static_cast<std::int64_t>(node.payload));
      case Kind::F64: {
        double d = 0;
        std::memcpy(&d, &node.payload, sizeof d);
        return fmt::format("floating point `{}`", shortest_double_text(d));
      }
      case Kind::InputString:
      case Kind::PoolString: return string_found(key_text(node));
      case Kind::Array: return "sequence";
      case Kind::Object: return "map";
    }
    return "map";
  }

  bool wrong_type(std::size_t at, std::string_view expected) {
    return data_unplaced(fmt::format("invalid type: {}, expected {}", found(at), expected));
  }

  bool is_string(std::size_t at) const {
    const Kind k = nodes_[at].kind();
    return k == Kind::InputString || k == Kind::PoolString;
  }
  bool is_record(std::size_t at) const {
    const Kind k = nodes_[at].kind();
    return k == Kind::Array || k == Kind::Object;
  }

  bool text(std::size_t at, std::string& out) {
    if (!is_string(at)) return wrong_type(at, "a string");
    out.assign(key_text(nodes_[at]));
    return true;
  }

  bool boolean(std::size_t at, bool& out) {
    const Kind k = nodes_[at].kind();
    if (k == Kind::True || k == Kind::False) {
      out = k == Kind::True;
      return true;
    }
    return wrong_type(at, "a boolean");
  }

  template <class Int>
  bool integer(std::size_t at, Int& out, std::string_view type) {
    const Node& node = nodes_[at];
    if (node.kind() == Kind::U64) {
      if (node.payload <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(node.payload);
        return true;
      }
      return data_unplaced(fmt::format("invalid value: integer `{}`, expected {}", node.payload, type));
    }
    if (node.kind() == Kind::I64) {
      const auto value = static_cast<std::int64_t>(node.payload);
      if constexpr (std::is_signed_v<Int>) {
        out = static_cast<Int>(value);
        return true;
      } else {
        if (value == 0) {
          out = 0;
          return true;
        }
        return data_unplaced(fmt::format("invalid value: integer `{}`, expected {}", value, type));
      }
    }
    return wrong_type(at, type);
  }

  // One record, object or array form, by its member table. `member(k, at)` decodes member k
  // from the value at `at`; `fallback(k)` gives member k its default and says whether it has
  // one.
  template <std::size_t M, class Member, class Fallback>
  bool record(std::size_t at, std::string_view length_text, const std::array<std::string_view, M>& names,
              Member&& member, Fallback&& fallback) {
    const Node& node = nodes_[at];
    const auto count = static_cast<std::size_t>(node.count());
    if (node.kind() == Kind::Object) {
      std::array<bool, M> seen{};
      std::size_t key = at + 1;
      for (std::size_t m = 0; m < count; ++m) {
        const std::size_t value = key + 1;
        const std::string_view name = key_text(nodes_[key]);
        for (std::size_t k = 0; k < M; ++k) {
          if (names[k] != name) continue;
          if (seen[k]) return data_unplaced(fmt::format("duplicate field `{}`", name));
          seen[k] = true;
          if (!member(k, value)) return false;
          break;
        }
        key = after(value);
      }
      for (std::size_t k = 0; k < M; ++k) {
        if (!seen[k] && !fallback(k)) return data_unplaced(fmt::format("missing field `{}`", names[k]));
      }
      return true;
    }
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < M; ++k) {
      if (k < count) {
        if (!member(k, element)) return false;
        element = after(element);
      } else if (!fallback(k)) {
        return data_unplaced(fmt::format("invalid length {}, expected {}", k, length_text));
      }
    }
    if (count > M) return data_unplaced(fmt::format("invalid length {}, expected {}", count, elements_text(M)));
    return true;
  }

  static bool no_default(std::size_t) { return false; }

  bool job_mode(std::size_t at, domain::JobMode& out) {
    constexpr std::string_view kExpected =
        "expected one of `download`, `upload`, `file_copy`, `application`";
    const Node& node = nodes_[at];
    std::size_t name_at = at;
    if (node.kind() == Kind::Object) {
      if (node.count() != 1) return data_unplaced("invalid value: map, expected map with a single key");
      name_at = at + 1;
    } else if (!is_string(at)) {
      return wrong_type(at, "string or map");
    }
    const std::string_view name = key_text(nodes_[name_at]);
    const auto mode = domain::job_mode_from_name(name);
    if (!mode) return data_unplaced(fmt::format("unknown variant `{}`, {}", name, kExpected));
    if (name_at != at) {
      const std::size_t value = at + 2;
      const Node& v = nodes_[value];
      const bool unit = v.kind() == Kind::Null || (v.kind() == Kind::Object && v.count() == 0);
      if (!unit) return wrong_type(value, "unit");
    }
    out = *mode;
    return true;
  }

  bool transfer(std::size_t at, domain::Transfer& out) {
    if (!is_record(at)) return wrong_type(at, "struct Transfer");
    static constexpr std::array<std::string_view, 8> kNames = {
        "enabled", "source", "user", "password", "dest", "from_folder", "delete_dest_first", "passive"};
    return record(
        at, "struct Transfer with 8 elements", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0: return boolean(v, out.enabled);
            case 1: return text(v, out.source);
            case 2: return text(v, out.user);
            case 3: return text(v, out.password);
            case 4: return text(v, out.dest);
            case 5: return text(v, out.from_folder);
            case 6: return boolean(v, out.delete_dest_first);
            default: return boolean(v, out.passive);
          }
        },
        [&](std::size_t k) {
          switch (k) {
            case 2: out.user.clear(); return true;
            case 3: out.password.clear(); return true;
            case 5: out.from_folder.clear(); return true;
            case 6: out.delete_dest_first = false; return true;
            case 7: out.passive = true; return true;
            default: return false;
          }
        });
  }

  bool transfers(std::size_t at, std::vector<domain::Transfer>& out) {
    if (nodes_[at].kind() != Kind::Array) return wrong_type(at, "a sequence");
    const auto count = static_cast<std::size_t>(nodes_[at].count());
    out.clear();
    out.reserve(count);
    std::size_t element = at + 1;
    for (std::size_t k = 0; k < count; ++k) {
      if (!transfer(element, out.emplace_back())) return false;
      element = after(element);
    }
    return true;
  }

  bool job(std::size_t at, domain::Job& out) {
    if (!is_record(at)) return wrong_type(at, "struct Job");
    static constexpr std::array<std::string_view, 11> kNames = {
        "id",        "mode",      "description", "enabled",      "days",     "time_from",
        "time_to",   "max_retry", "retry_wait",  "repeat_every", "transfers"};
    return record(
        at, "struct Job with 11 elements", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0: return text(v, out.id);
            case 1: return job_mode(v, out.mode);
            case 2: return text(v, out.description);
            case 3: return boolean(v, out.enabled);
            case 4: return integer(v, out.days, "u8");
            case 5: return integer(v, out.time_from, "i64");
            case 6: return integer(v, out.time_to, "i64");
            case 7: return integer(v, out.max_retry, "u32");
            case 8: return integer(v, out.retry_wait, "u64");
            case 9: return integer(v, out.repeat_every, "u64");
            default: return transfers(v, out.transfers);
          }
        },
        no_default);
  }

  bool watchdog(std::size_t at, config::WatchdogSettings& out) {
    if (!is_record(at)) return wrong_type(at, "struct WatchdogSettings");
    static constexpr std::array<std::string_view, 5> kNames = {"enabled", "address", "port", "interval", "label"};
    return record(
        at, "struct WatchdogSettings with 5 elements", kNames,
        [&](std::size_t k, std::size_t v) {
          switch (k) {
            case 0: return boolean(v, out.enabled);
            case 1: return text(v, out.address);
            case 2: return integer(v, out.port, "u16");
            case 3: return integer(v, out.interval, "u64");
            default: return text(v, out.label);
          }
        },
        no_default);
  }

  // A variant whose only member is the text `id`.
  template <class Variant>
  bool id_variant(int tag, Command& out) {
    Variant v;
    static constexpr std::array<std::string_view, 1> kNames = {"id"};
    const std::string length = fmt::format("struct variant Command::{} with 1 element", kVariantNames[tag]);
    if (!record(0, length, kNames, [&](std::size_t, std::size_t at) { return text(at, v.id); }, no_default)) {
      return false;
    }
    out = std::move(v);
    return true;
  }

  bool decode_variant(int tag, Command& out) {
    switch (tag) {
      case 0: {
        cmd::SaveJob v;
        static constexpr std::array<std::string_view, 1> kNames = {"job"};
        if (!record(0, "struct variant Command::SaveJob with 1 element", kNames,
                    [&](std::size_t, std::size_t at) { return job(at, v.job); }, no_default)) {
          return false;
        }
        out = std::move(v);
        return true;
      }
      case 1: return id_variant<cmd::DeleteJob>(tag, out);
      case 2: return id_variant<cmd::DuplicateJob>(tag, out);
      case 3: return id_variant<cmd::RunNow>(tag, out);
      case 4: {
        cmd::SetEnabled v;
        static constexpr std::array<std::string_view, 2> kNames = {"id", "enabled"};
        if (!record(0, "struct variant Command::SetEnabled with 2 elements", kNames,
                    [&](std::size_t k, std::size_t at) { return k == 0 ? text(at, v.id) : boolean(at, v.enabled); },
                    no_default)) {
          return false;
        }
        out = std::move(v);
        return true;
      }
      case 5: {
        cmd::SetWatchdog v;
        static constexpr std::array<std::string_view, 1> kNames = {"watchdog"};
        if (!record(0, "struct variant Command::SetWatchdog with 1 element", kNames,
                    [&](std::size_t, std::size_t at) { return watchdog(at, v.watchdog); }, no_default)) {
          return false;
        }
        out = std::move(v);
        return true;
      }
      case 6: return id_variant<cmd::JobLog>(tag, out);
      case kExportProfile: {
        // No members: the object form ignores whatever stands beside the tag; the array
        // form must hold the tag alone.
        const auto count = static_cast<std::size_t>(nodes_[0].count());
        if (nodes_[0].kind() == Kind::Array && count > 0) {
          return data_unplaced(fmt::format("invalid length {}, expected 0 elements in sequence", count));
        }
        out = cmd::ExportProfile{};
        return true;
      }
      default: {
        cmd::ImportProfile v;
        static constexpr std::array<std::string_view, 1> kNames = {"content"};
        if (!record(0, "struct variant Command::ImportProfile with 1 element", kNames,
                    [&](std::size_t, std::size_t at) { return text(at, v.content); }, no_default)) {
          return false;
        }
        out = std::move(v);
        return true;
      }
    }
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_left_ = kDepthLimit;
  bool track_path_;
  bool in_content_ = false;
  Fault fault_;
  std::string scratch_;  // the text of the last string read that had escapes
  std::string pool_;     // kept strings that had escapes
  std::vector<Node> nodes_;
  std::vector<unsigned char> skip_stack_;
  std::vector<PathStep> path_;
};

}  // namespace

std::string to_string(const DecodeError& error) {
  if (error.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

std::string path_prefixed_text(const DecodeError& error) {
  if (error.path.empty()) return to_string(error);
  return fmt::format("{}: {}", error.path, to_string(error));
}

std::expected<engine::ClientMessage, DecodeError> decode_client_message(std::string_view text) {
  return Decoder(text, false).client_message();
}

std::expected<engine::Command, DecodeError> decode_command(std::string_view body) {
  return Decoder(body, true).command();
}

}  // namespace qmr::server
