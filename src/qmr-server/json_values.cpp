// The held value tree: holding what the reader reads, and naming it in faults. See
// json_values.hpp.
#include "qmr-server/json_values.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qmr::server::json {

void HeldValues::keep_string(std::string_view s, bool in_input) {
  if (in_input) {
    const auto offset = static_cast<std::uint64_t>(s.data() - input_.data());
    nodes_.push_back(make_node(Kind::InputString, s.size(), offset));
  } else {
    nodes_.push_back(make_node(Kind::PoolString, s.size(), pool_.size()));
    pool_.append(s);
  }
}

bool HeldValues::keep_member(Reader& reader, std::string_view name, bool in_input) {
  keep_string(name, in_input);
  if (!reader.colon()) return false;
  reader.push_name(last_text());
  if (!keep_value(reader)) return false;
  reader.pop_step();
  return true;
}

bool HeldValues::keep_value(Reader& reader) {
  const int c = reader.peek_ws();
  if (c < 0) return reader.syntax_peek(kEofValue);
  switch (c) {
    case 'n':
      reader.take();
      if (!reader.ident("ull")) return false;
      nodes_.push_back(make_node(Kind::Null, 0, 0));
      return true;
    case 't':
      reader.take();
      if (!reader.ident("rue")) return false;
      nodes_.push_back(make_node(Kind::True, 0, 0));
      return true;
    case 'f':
      reader.take();
      if (!reader.ident("alse")) return false;
      nodes_.push_back(make_node(Kind::False, 0, 0));
      return true;
    case '"': {
      reader.take();
      std::string_view s;
      bool in_input = false;
      if (!reader.read_string(s, in_input)) return false;
      keep_string(s, in_input);
      return true;
    }
    case '[': {
      const std::size_t at = nodes_.size();
      nodes_.push_back(make_node(Kind::Array, 0, 0));
      std::size_t count = 0;
      if (!reader.read_array([&](std::size_t) {
            ++count;
            return keep_value(reader);
          })) {
        return false;
      }
      nodes_[at] = make_node(Kind::Array, count, nodes_.size() - at);
      return true;
    }
    case '{': {
      const std::size_t at = nodes_.size();
      nodes_.push_back(make_node(Kind::Object, 0, 0));
      std::size_t count = 0;
      if (!reader.read_object([&](std::string_view name, bool in_input) {
            ++count;
            return keep_member(reader, name, in_input);
          })) {
        return false;
      }
      nodes_[at] = make_node(Kind::Object, count, nodes_.size() - at);
      return true;
    }
    default:
      if (c != '-' && (c < '0' || c > '9')) return reader.syntax_peek(kExpectedValue);
      Number number;
      if (!reader.read_number(number)) return false;
      switch (number.kind) {
        case Number::Kind::U64:
          nodes_.push_back(make_node(Kind::U64, 0, number.u));
          break;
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

std::string HeldValues::found(std::size_t at) const {
  const Node& node = nodes_[at];
  switch (node.kind()) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "boolean `false`";
    case Kind::True:
      return "boolean `true`";
    case Kind::U64:
      return fmt::format("integer `{}`", node.payload);
    case Kind::I64:
      return fmt::format("integer `{}`", static_cast<std::int64_t>(node.payload));
    case Kind::F64: {
      double d = 0;
      std::memcpy(&d, &node.payload, sizeof d);
      return fmt::format("floating point `{}`", shortest_double_text(d));
    }
    case Kind::InputString:
    case Kind::PoolString:
      return string_found(text(node));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "map";
}

}  // namespace qmr::server::json
