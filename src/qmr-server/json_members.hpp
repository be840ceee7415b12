// The rules of a record's members (internal to json_decode.cpp and its parts), shared by the
// reader of the message, which reads its members as they stream past, and the decoder of a
// command's held members (json_command.cpp): which members of an object were met, a member
// given twice, a member left out (given its default or refused as missing), a record in
// array form that is too short, and the rule of integers.
//
// The faults are texts; the caller places them: the message's reader where it stands, the
// held members' decoder nowhere (the enclosing reader places it later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "qmr-server/json_reader.hpp"

namespace qmr::server::json {

inline std::string duplicate_field_text(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
inline std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

// "invalid length 1, expected struct ClientMessage with 2 elements": a record in array form
// whose `count` elements end before the `size` members of `record` ("struct Job").
inline std::string short_record_text(std::size_t count, std::string_view record, std::size_t size) {
  return fmt::format("invalid length {}, expected {} with {} element{}", count, record, size, size == 1 ? "" : "s");
}

// A second member `name` of the object the reader is reading, refused standing just after its
// name and placed as a record's fault is (place_in_container).
inline bool refuse_duplicate(Reader& reader, std::string_view name) {
  reader.data_unplaced(duplicate_field_text(name));
  return reader.place_in_container('}');
}

// The members of one record in object form, a row each with its `name` (64 at most): which
// have been met.
//
//   MemberSet<Field> members(kFields);
//   const Field* field = members.find(name);      // nullptr: not ours, ignored
//   if (!members.meet(*field)) -> duplicate_field_text(name)
//   const Field* left = members.missing([&](const Field& f) { return f.has_default; });
template <class Row>
class MemberSet {
 public:
  explicit MemberSet(std::span<const Row> rows) : rows_(rows) {}

  // The row named `name`, or nullptr for a member the record does not know.
  const Row* find(std::string_view name) const {
    for (const Row& row : rows_) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  // Records that `row` was met; false when it had been met before.
  bool meet(const Row& row) {
    const std::uint64_t bit = std::uint64_t{1} << (&row - rows_.data());
    if ((met_ & bit) != 0) return false;
    met_ |= bit;
    return true;
  }

  // In declared order, each row not met is offered to `fallback`, which gives it its default
  // and returns true, or returns false when the member is required: that row, or nullptr.
  template <class Fallback>
  const Row* missing(Fallback&& fallback) const {
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      if ((met_ & (std::uint64_t{1} << k)) == 0 && !fallback(rows_[k])) return &rows_[k];
    }
    return nullptr;
  }

 private:
  std::span<const Row> rows_;
  std::uint64_t met_ = 0;  // bit k: rows_[k] met
};

// How a fault names an integer type.
template <class Int>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
  static_assert(std::is_same_v<Int, std::uint8_t> || std::is_same_v<Int, std::uint16_t> ||
                    std::is_same_v<Int, std::uint32_t> || std::is_same_v<Int, std::uint64_t> ||
                    std::is_same_v<Int, std::int64_t>,
                "an integer type the protocol names");
}

// The value of an integer member: a whole number within Int's range, "-0" counting as 0 for
// an unsigned type too; otherwise the fault's text ("invalid value: integer `-1`, expected
// u64", "invalid type: floating point `1.5`, expected u8").
template <class Int>
std::expected<Int, std::string> integer_value(const Scalar& value) {
  constexpr std::string_view type = integer_type_name<Int>();
  if (value.kind == Kind::U64) {
    if (value.bits <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(value.bits);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value.bits, type));
  }
  if (value.kind == Kind::I64) {
    const std::int64_t number = value.as_i64();
    if constexpr (std::is_signed_v<Int>) {
      if (number >= std::numeric_limits<Int>::min()) return static_cast<Int>(number);
    } else {
      if (number == 0) return Int{0};
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, type));
  }
  return std::unexpected(invalid_type_text(value, type));
}

}  // namespace qmr::server::json
