// The grammar half of the JSON decoder (internal to json_decode.cpp and its parts): a cursor
// over the input that knows JSON's tokens (whitespace, literals, numbers, strings with their
// escapes and UTF-8, the separators of arrays and objects), the nesting limit, reading over
// a value of any depth, and the first fault met. It keeps nothing of what it reads beyond
// the last string with escapes; holding a command's members is json_values.hpp's work, the
// rules of a record's members json_members.hpp's, and giving them meaning json_command.hpp's.
//
// Every value is met through read_value, which reads a scalar whole and stops before the
// bracket of an array or object, and is named in a fault by describe ("integer `3`").
//
// Faults: every reading function returns false once a fault is recorded, and the callers
// return false in turn, so the first fault met is the one reported. `taken` is the number
// of bytes the reader has consumed when it reports: a grammar fault counts the byte at which
// the grammar broke; a fault that the record rules find after the fact is placed once the
// reader has also taken the following whitespace and, when it comes next, the closing
// bracket of the object or array it is reading (place_in_container).
//
// Paths: a reader made for command bodies tracks the member being read (push_name,
// push_index, pop_step) and copies it into the fault, except while the held members are
// being decoded (set_in_content), whose faults carry the path their own decoder knows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmr-server/json_error.hpp"

namespace qmr::server::json {

inline constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
inline constexpr int kDepthLimit = 128;  // opening the 128th level fails

// The shortest decimal that reads back to the same double: plainly, with at least one digit
// after the point, while there are at most 16 digits before the point and the value is not
// below 0.00001 in size (1.5, 1000.0, 0.00001); otherwise with an exponent (1e21, 1e-6,
// 1.8446744073709552e19).
std::string shortest_double_text(double value);

// The kinds of value. A number without fraction or exponent and within the 64-bit ranges
// stays an integer (U64, or I64 when negative: "-0" is I64 0); anything else is F64. A
// string is InputString while it points into the input, PoolString when it had escapes and
// its text stands in a buffer of its own (the reader's, or the held tree's pool).
enum class Kind : std::uint8_t { Null, False, True, U64, I64, F64, InputString, PoolString, Array, Object };

inline bool is_string(Kind kind) { return kind == Kind::InputString || kind == Kind::PoolString; }
inline bool is_container(Kind kind) { return kind == Kind::Array || kind == Kind::Object; }

// One value as read_value met it: a scalar whole, or only the kind of a container whose
// bracket has not been taken. `bits` hold the number (an I64 as two's complement, an F64 as
// its IEEE bits), `text` a string's text.
struct Scalar {
  Kind kind = Kind::Null;
  std::uint64_t bits = 0;
  std::string_view text;

  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  double as_f64() const { return std::bit_cast<double>(bits); }
};

// How a fault names a value: "null", "boolean `true`", "integer `-1`", "floating point
// `1.5`", "string \"a\"" (quotes, backslashes and control characters escaped), "sequence",
// "map".
std::string describe(const Scalar& value);

// "invalid type: {describe(found)}, expected {expected}"
std::string invalid_type_text(const Scalar& found, std::string_view expected);

class Reader {
 public:
  Reader(std::string_view text, bool track_path)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), track_path_(track_path) {}

  // ----- faults --------------------------------------------------------------------------

  // A fault of the protocol's values, placed where the reader stands, or not at all.
  bool data_here(std::string message) { return data_at(std::move(message), i_); }
  bool data_unplaced(std::string message) { return data_at(std::move(message), kUnplaced); }

  // A fault found by a record's check is placed after the whitespace that follows and, when
  // it comes next, the closing bracket of the container being read.
  bool place_in_container(unsigned char closer);

  // The fault recorded, with its line and column.
  DecodeError error() const;

  // ----- the path of the member being read -------------------------------------------------

  void push_name(std::string_view name) {
    if (track_path_) path_.push_back(PathStep{std::string(name), 0, false});
  }
  void push_index(std::size_t index) {
    if (track_path_) path_.push_back(PathStep{{}, index, true});
  }
  void pop_step() {
    if (track_path_) path_.pop_back();
  }
  void set_in_content(bool in_content) { in_content_ = in_content; }

  // ----- the grammar ---------------------------------------------------------------------

  // Only whitespace is left.
  bool at_end();

  // At a value: reads a scalar whole; of an array or object only tells the kind, standing
  // before its bracket for read_array, read_object, read_tuple or skip_value. A string's
  // text points into the input (InputString), or into the reader's scratch when it had
  // escapes (PoolString, valid until the next string is read).
  bool read_value(Scalar& out);

  bool colon();

  // At the opening brace of an object: reads it to its closing brace. For each member the
  // name is read and on_member(name, in_input) is called standing just after it (the name's
  // text as read_value gives a string's), to take the colon and the value itself, or to
  // refuse the name before its colon. False at the first fault of the grammar or of on_member.
  //
  //   reader.read_object([&](std::string_view name, bool) {
  //     return reader.colon() && reader.skip_value();
  //   });
  template <class OnMember>
  bool read_object(OnMember&& on_member) {
    if (!enter_level()) return false;
    take();
    bool first = true;
    for (;;) {
      bool more = false;
      if (!next_member(first, more)) return false;
      if (!more) break;
      std::string_view name;
      bool in_input = false;
      if (!read_string(name, in_input) || !on_member(name, in_input)) return false;
    }
    leave_level();
    return true;
  }

  // At the opening bracket of an array: reads it to its closing bracket, calling
  // on_element(index) standing at each element, with the index on the path while it reads.
  template <class OnElement>
  bool read_array(OnElement&& on_element) {
    if (!enter_level()) return false;
    take();
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      bool more = false;
      if (!next_element(first, more)) return false;
      if (!more) break;
      push_index(index);
      if (!on_element(index)) return false;
      pop_step();
    }
    leave_level();
    return true;
  }

  // At the opening bracket of an array of at most `size` elements (a record in array form
  // read as it streams past): on_element(index) standing at each element, on_short(count)
  // when the array closes after count < size elements (standing after its bracket); an
  // element beyond `size` is "trailing characters".
  template <class OnElement, class OnShort>
  bool read_tuple(std::size_t size, OnElement&& on_element, OnShort&& on_short) {
    if (!enter_level()) return false;
    take();
    bool first = true;
    for (std::size_t index = 0; index < size; ++index) {
      bool more = false;
      if (!next_element(first, more)) return false;
      if (!more) return on_short(index);
      push_index(index);
      if (!on_element(index)) return false;
      pop_step();
    }
    return close_tuple();
  }

  // A value met where another kind was wanted: "invalid type: ..., expected {expected}",
  // placed where the reader stands (after a scalar, before a bracket).
  bool invalid_type(const Scalar& found, std::string_view expected) {
    return data_here(invalid_type_text(found, expected));
  }

  // Reads over one value without limit of depth (the unknown members of the message).
  bool skip_value();

 private:
  static constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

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

  // The next byte after whitespace (not taken), or -1 at the end of the text.
  int peek_ws() {
    while (i_ < n_) {
      const unsigned char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }
  // Takes the byte that peek_ws has shown.
  void take() { ++i_; }

  bool fail(DecodeCategory category, std::string message, std::size_t taken);
  bool syntax_at(std::string_view message, std::size_t taken) {
    return fail(DecodeCategory::Syntax, std::string(message), taken);
  }
  // The fault is at the byte the reader looks at (counted), or at the end of the text.
  bool syntax_peek(std::string_view message) { return syntax_at(message, std::min(n_, i_ + 1)); }
  bool data_at(std::string message, std::size_t taken) { return fail(DecodeCategory::Data, std::move(message), taken); }

  bool enter_level() {
    if (--depth_left_ == 0) return syntax_peek(kRecursionLimit);
    return true;
  }
  void leave_level() { ++depth_left_; }

  // The rest of a literal whose first byte has been taken ("ull" of null).
  bool ident(const char* rest);

  // At a '-' or a digit: U64, I64 or F64.
  bool read_number(Scalar& out);

  // After the opening quote; the view as read_value gives a string's.
  bool read_string(std::string_view& out, bool& in_input);

  // Before the next member of an object: takes the closing brace (false in `more`), or the
  // separator and the opening quote of the member's name.
  bool next_member(bool& first, bool& more);

  // Before the next element of an array: takes the closing bracket (false in `more`), or
  // the separator; the element itself is left for the caller.
  bool next_element(bool& first, bool& more);

  // After the last element of a tuple: its closing bracket.
  bool close_tuple();

  std::string path_text() const;
  long long decimal_magnitude(std::size_t start) const;
  bool hex4(unsigned& out);
  void append_utf8(unsigned cp);
  bool escape();
  bool utf8_sequence();

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_left_ = kDepthLimit;
  bool track_path_;
  bool in_content_ = false;
  Fault fault_;
  std::string scratch_;  // the text of the last string read that had escapes
  std::vector<unsigned char> skip_stack_;
  std::vector<PathStep> path_;
};

}  // namespace qmr::server::json
