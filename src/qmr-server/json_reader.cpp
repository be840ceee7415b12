// The grammar reader: tokens, numbers, strings and their escapes, separators, the reading
// over of unknown values, and where a fault is placed. See json_reader.hpp.
#include "qmr-server/json_reader.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"

namespace qmr::server::json {

namespace {

// The texts of syntax faults; each is recorded through syntax_at or syntax_peek, which also decide
// the place the fault is counted to.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

}  // namespace

// The digits come from std::to_chars in scientific form with no precision, which gives the
// shortest text that reads back to the same double; they are then laid out again. For 1000.0 the
// text is "1e+03": digits "1", exponent 3, point 4, so "1" + "000" + ".0" gives "1000.0".
std::string shortest_double_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Scientific form with no precision always has one digit before its point, e.g.
  // "1.8446744073709552e+19"; 64 bytes are far more than such a text needs.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  std::size_t k = 0;
  if (sci[k] == '-') {
    out += '-';
    ++k;
  }
  std::string digits;
  // The mantissa's digits with the point dropped: "1.8446744073709552e+19" gives
  // "18446744073709552", 17 digits.
  while (k < sci.size() && sci[k] != 'e') {
    if (sci[k] != '.') digits += sci[k];
    ++k;
  }
  int exponent = 0;
  // The reading starts after the 'e' and after a '+' if there is one, because integer from_chars
  // takes a leading '-' but not a '+'.
  std::from_chars(sci.data() + k + 1 + (sci[k + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1e21 has point 22, beyond 16, and 1.8446744073709552e19 has point 20, so both fall to the
  // exponent form below.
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
    // point - 1 is the exponent to_chars gave, now without a '+' or leading zeros.
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

namespace {

std::string string_found(std::string_view s) {
  std::string out = "string \"";
  out.reserve(out.size() + s.size() + 1);
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue goes straight to the next byte, past the generic checks after the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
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

}  // namespace

std::string describe(const Scalar& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "boolean `false`";
    case Kind::True:
      return "boolean `true`";
    case Kind::U64:
      // A U64 prints its bits unsigned; an I64 goes through as_i64, so the two's complement bits
      // of -1 print as "-1".
      return fmt::format("integer `{}`", value.bits);
    case Kind::I64:
      return fmt::format("integer `{}`", value.as_i64());
    case Kind::F64:
      // 1e21 shows as "floating point `1e21`", 1000 as a double as "floating point `1000.0`".
      return fmt::format("floating point `{}`", shortest_double_text(value.as_f64()));
    case Kind::InputString:
    case Kind::PoolString:
      return string_found(value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      break;
  }
  // Kind::Object breaks out of the switch to reach this line, as would a value outside the enum.
  return "map";
}

std::string invalid_type_text(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// ----- faults ---------------------------------------------------------------------------

bool Reader::fail(DecodeCategory category, std::string message, std::size_t taken) {
  // fail overwrites whatever fault was there; the first fault is kept only because every caller
  // stops and returns false as soon as one is recorded.
  fault_.category = category;
  fault_.message = std::move(message);
  fault_.taken = taken;
  // The path is copied only by a reader made with track_path and only outside the held content,
  // whose decoder names its own path.
  if (track_path_ && !in_content_) fault_.path = path_text();
  // Always false, so that callers can write return fail(...) and stop.
  return false;
}

bool Reader::place_in_container(unsigned char closer) {
  // Only a fault recorded with data_unplaced (taken still kUnplaced) is placed here; an already
  // placed fault keeps its place.
  if (fault_.taken != kUnplaced) return false;
  // peek_ws takes the whitespace, then the closer is taken too if it is next. After 1 in {"a":1 }
  // the fault is placed just past the '}'.
  if (peek_ws() == closer) ++i_;
  fault_.taken = i_;
  return false;
}

DecodeError Reader::error() const {
  DecodeError e;
  e.category = fault_.category;
  e.message = fault_.message;
  e.path = fault_.path;
  if (fault_.taken != kUnplaced) {
    // Clamped to n_ so that the count never reads past the text.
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
    // Line and column are set only for a placed fault.
    e.column = taken - line_start;
  }
  return e;
}

// Names are joined with dots and indexes put in brackets, with no dot before the first name: name
// "items", index 2, name "id" gives "items[2].id"; index 0 then name "a" gives "[0].a".
std::string Reader::path_text() const {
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

// ----- the grammar ------------------------------------------------------------------------

bool Reader::at_end() {
  // peek_ws takes the trailing whitespace; any byte left after it is a trailing-characters fault
  // counted on that byte.
  if (peek_ws() < 0) return true;
  return syntax_peek(kTrailingCharacters);
}

bool Reader::ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    // "nul" at the end of the text is an EOF fault at n_.
    if (i_ == n_) return syntax_at(kEofValue, n_);
    // i_ has already moved past the mismatched byte, so the fault counts it: "nulx" fails with
    // taken 4.
    if (p_[i_++] != static_cast<unsigned char>(*rest)) return syntax_at(kExpectedIdent, i_);
  }
  return true;
}

bool Reader::read_number(Scalar& out) {
  const std::size_t start = i_;
  // read_value calls this only at a '-' or a digit.
  const bool negative = p_[i_] == '-';
  if (negative) ++i_;
  if (i_ == n_) return syntax_at(kEofValue, n_);
  const unsigned char first = p_[i_++];
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero may not be followed by another digit: "01" fails on the '1'.
    if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') return syntax_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    magnitude = first - '0';
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
      const unsigned digit = p_[i_] - '0';
      // magnitude * 10 + digit would pass the 64-bit maximum exactly when magnitude exceeds (max -
      // digit) / 10: 18446744073709551615 still fits, 18446744073709551616 sets overflow. Later
      // digits are still taken and the number is read again as a double.
      if (!overflow && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++i_;
    }
  } else {
    // A '-' followed by a non-digit, as in "-x", fails counting the 'x'.
    return syntax_at(kInvalidNumber, i_);
  }
  bool is_float = false;
  if (i_ < n_ && p_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ == n_) return syntax_at(kEofValue, n_);
    // "1." must have a digit after the point; the fault is on the byte that is not one.
    if (p_[i_] < '0' || p_[i_] > '9') return syntax_peek(kInvalidNumber);
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ == n_) return syntax_at(kEofValue, n_);
    const unsigned char c = p_[i_++];
    // An exponent needs at least one digit after its 'e' and optional sign.
    if (c < '0' || c > '9') return syntax_at(kInvalidNumber, i_);
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Kind::U64;
      out.bits = magnitude;
      return true;
    }
    // "-0" is a whole number in every range: it reads as 0.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // Up to 2^63 the negative value fits an int64_t: -9223372036854775808 is I64,
    // -9223372036854775809 becomes F64.
    if (magnitude <= kMinMagnitude) {
      out.kind = Kind::I64;
      out.bits = 0 - magnitude;  // the negative number in two's complement
      return true;
    }
  }
  const auto* text = reinterpret_cast<const char*>(p_);
  double value = 0;
  // The whole text from start is parsed, sign included; the grammar above has already checked it,
  // so from_chars meets only the form it accepts.
  const auto [end, ec] = std::from_chars(text + start, text + i_, value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // result_out_of_range comes for values too large and too small alike; the sign of
    // decimal_magnitude tells them apart: "1e400" gives 401 and fails, "1e-400" gives -399 and
    // reads as zero.
    if (decimal_magnitude(start) > 0) return syntax_at(kNumberOutOfRange, i_);
    value = negative ? -0.0 : 0.0;  // too small for a double: it is zero
  } else if (ec != std::errc() || !std::isfinite(value)) {
    // Any other parse failure, or a value that is not finite, is refused as out of range.
    return syntax_at(kNumberOutOfRange, i_);
  }
  out.kind = Kind::F64;
  out.bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

// The power of ten of the leading digit of the number text [start, i_), saturated; only
// its sign matters: it tells an overflow from an underflow.
long long Reader::decimal_magnitude(std::size_t start) const {
  // Only reached for texts from_chars found out of range, so the digits have already been checked
  // by read_number.
  std::size_t k = start;
  if (p_[k] == '-') ++k;
  long long lead = 0;
  std::size_t int_digits = 0;
  while (k < i_ && p_[k] >= '0' && p_[k] <= '9') {
    ++int_digits;
    ++k;
  }
  // An integer part other than a lone "0" counts its digits: "123.4e5" gives lead 3 and, with its
  // exponent, 8.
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
      // The exponent saturates near 1e9, so a very long exponent cannot overflow; its remaining
      // digits are still passed over.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (p_[k] - '0');
      ++k;
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

// Exactly four hex digits, most significant first: "00e9" gives 0xe9. A digit that is not hex
// fails counting that byte.
bool Reader::hex4(unsigned& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == n_) return syntax_at(kEofString, n_);
    const int d = domain::hex_digit_value(static_cast<char>(p_[i_++]));
    if (d < 0) return syntax_at(kInvalidEscape, i_);
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// The code point's UTF-8 bytes go to scratch_, the text an escaped string is built in.
void Reader::append_utf8(unsigned cp) { domain::append_utf8(scratch_, static_cast<char32_t>(cp)); }

// After a backslash.
bool Reader::escape() {
  if (i_ == n_) return syntax_at(kEofString, n_);
  // The byte after the backslash is taken here, so an unknown escape such as "\x" fails counting
  // the 'x'.
  switch (p_[i_++]) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return syntax_at(kInvalidEscape, i_);
  }
  unsigned first = 0;
  if (!hex4(first)) return false;
  // A low surrogate (0xdc00 to 0xdfff) cannot come first.
  if (first >= 0xdc00 && first <= 0xdfff) return syntax_at(kLoneSurrogate, i_);
  // Not a high surrogate either: a code point of its own, appended as it is.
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
bool Reader::utf8_sequence() {
  // The lead byte fixes the length and the range of the second byte; a lead utf8_lead gives fewer
  // than two bytes for is refused. The bytes are only checked here; read_string keeps them in its
  // current run.
  const domain::Utf8Lead shape = domain::utf8_lead(p_[i_++]);
  if (shape.length < 2) return syntax_at(kInvalidUnicode, i_);
  const int more = shape.length - 1;
  unsigned char low = shape.second_low;
  unsigned char high = shape.second_high;
  for (int k = 0; k < more; ++k) {
    if (i_ == n_) return syntax_at(kEofString, n_);
    const unsigned char c = p_[i_++];
    if (c < low || c > high) return syntax_at(kInvalidUnicode, i_);
    // Every byte after the second must be 0x80 to 0xbf.
    low = 0x80;
    high = 0xbf;
  }
  return true;
}

// Without escapes the result is a view into the input and nothing is copied. At the first
// backslash scratch_ is cleared, and from then on each run before an escape, the escape's text,
// and the last run before the quote are appended: for a\nb" scratch_ becomes "a", then "a" plus a
// newline, then that plus "b".
bool Reader::read_string(std::string_view& out, bool& in_input) {
  std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    while (i_ < n_) {
      const unsigned char c = p_[i_];
      // A run of plain ASCII stops at a control byte, a quote, a backslash or a non-ASCII byte.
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
        // The view is into scratch_, so it holds only until the next string with escapes clears
        // it.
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
      // The next run starts after the escape.
      start = i_;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      // The control byte is counted in the fault.
      return syntax_at(kControlCharacter, i_);
    }
    // A valid UTF-8 sequence leaves start where it was, so its bytes stay in the current run.
    if (!utf8_sequence()) return false;
  }
}

bool Reader::read_value(Scalar& out) {
  const int c = peek_ws();
  switch (c) {
    case 'n':
      ++i_;
      out.kind = Kind::Null;
      // The kind is set before the rest of the literal is checked; on a fault false is returned
      // and out is not to be used.
      return ident("ull");
    case 't':
      ++i_;
      out.kind = Kind::True;
      return ident("rue");
    case 'f':
      ++i_;
      out.kind = Kind::False;
      return ident("alse");
    case '"': {
      ++i_;
      bool in_input = false;
      if (!read_string(out.text, in_input)) return false;
      out.kind = in_input ? Kind::InputString : Kind::PoolString;
      return true;
    }
    // The bracket is left untaken for read_array, read_object, read_tuple or skip_value, which
    // take it themselves.
    case '[':
      out.kind = Kind::Array;
      return true;
    case '{':
      out.kind = Kind::Object;
      return true;
    default:
      if (c < 0) return syntax_peek(kEofValue);
      if (c != '-' && (c < '0' || c > '9')) return syntax_peek(kExpectedValue);
      return read_number(out);
  }
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return syntax_peek(kEofObject);
  return syntax_peek(kExpectedColon);
}

bool Reader::next_member(bool& first, bool& more) {
  int c = peek_ws();
  // A closing brace ends the object both before any member (an empty object) and after one.
  if (c == '}') {
    ++i_;
    more = false;
    return true;
  }
  if (c < 0) return syntax_peek(kEofObject);
  if (!first) {
    // After the first member a comma must come before the next.
    if (c != ',') return syntax_peek(kExpectedObjectEnd);
    ++i_;
    c = peek_ws();
  }
  first = false;
  // The opening quote of the name is taken; the caller reads the name with read_string.
  if (c == '"') {
    ++i_;
    more = true;
    return true;
  }
  // A '}' right after a comma, as in {"a":1,}, is a trailing comma.
  if (c == '}') return syntax_peek(kTrailingComma);
  if (c < 0) return syntax_peek(kEofValue);
  // {,} comes here too: the comma is not a name.
  return syntax_peek(kKeyMustBeString);
}

bool Reader::next_element(bool& first, bool& more) {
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
    // [1,] is a trailing comma; an element after the separator is left for the caller, whose
    // read_value reports anything that cannot start a value.
    if (c == ']') return syntax_peek(kTrailingComma);
    if (c < 0) return syntax_peek(kEofValue);
  }
  first = false;
  more = true;
  return true;
}

// The message's own array closes after its elements: one more is not a list's fault but
// text after the message.
bool Reader::close_tuple() {
  const int c = peek_ws();
  if (c == ']') {
    ++i_;
    // Balances the enter_level of read_tuple.
    leave_level();
    return true;
  }
  if (c == ',') {
    ++i_;
    // With size 2, [1,2,] is a trailing comma and [1,2,3] trailing characters counted on the '3'.
    if (peek_ws() == ']') return syntax_peek(kTrailingComma);
    return syntax_peek(kTrailingCharacters);
  }
  if (c < 0) return syntax_peek(kEofList);
  return syntax_peek(kTrailingCharacters);
}

// The brackets still open are kept on a stack of our own rather than in recursion, so
// depth costs no stack.
bool Reader::skip_value() {
  // The stack holds '[' or '{' for each container still open; enter_level is never called, so no
  // depth limit applies. A scalar met first returns at once.
  std::vector<unsigned char>& open = skip_stack_;
  // The stack is the reader's member, so clear keeps its storage across calls.
  open.clear();
  for (;;) {
    // A value starts here.
    Scalar value;
    if (!read_value(value)) return false;
    const bool container = is_container(value.kind);
    if (container) {
      ++i_;
      open.push_back(value.kind == Kind::Array ? '[' : '{');
    }
    // Find where the next value starts, closing what ends here: the first one of a container
    // just opened, or the one after a value that has ended.
    bool first = container;
    for (;;) {
      // An empty stack means the value this call began with has ended.
      if (open.empty()) return true;
      bool more = false;
      if (open.back() == '[') {
        if (!next_element(first, more)) return false;
      } else {
        if (!next_member(first, more)) return false;
        std::string_view key;
        bool in_input = false;
        // After a member's name its colon is taken too, so that the inner loop breaks standing at
        // the member's value.
        if (more && (!read_string(key, in_input) || !colon())) return false;
      }
      if (more) break;
      open.pop_back();
      // The closed container was an element or member of the one under it, so that one now needs a
      // comma before its next.
      first = false;
    }
  }
}

}  // namespace qmr::server::json
