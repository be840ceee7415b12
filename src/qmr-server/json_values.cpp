// The held value tree: holding what the reader reads. See json_values.hpp.
#include "qmr-server/json_values.hpp"

namespace qmr::server::json {

// A string from the input is held as its offset into input_; one with escapes is copied into pool_
// and held as its offset there, so the node outlives the reader's scratch_.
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
  // The name is pushed from the held node's text, the one just kept.
  reader.push_name(last_text());
  if (!keep_value(reader)) return false;
  reader.pop_step();
  return true;
}

void HeldValues::keep_scalar(const Scalar& value) {
  if (json::is_string(value.kind)) {
    keep_string(value.text, value.kind == Kind::InputString);
  } else {
    nodes_.push_back(make_node(value.kind, 0, value.bits));
  }
}

bool HeldValues::keep_value(Reader& reader) {
  Scalar value;
  if (!reader.read_value(value)) return false;
  if (!is_container(value.kind)) {
    keep_scalar(value);
    return true;
  }
  // The container's node is reserved before its contents are kept, then overwritten once they are
  // known.
  const std::size_t at = nodes_.size();
  nodes_.push_back(make_node(value.kind, 0, 0));
  std::size_t count = 0;
  bool read = false;
  if (value.kind == Kind::Array) {
    read = reader.read_array([&](std::size_t) {
      ++count;
      return keep_value(reader);
    });
  } else {
    read = reader.read_object([&](std::string_view name, bool in_input) {
      ++count;
      return keep_member(reader, name, in_input);
    });
  }
  if (!read) return false;
  // count is the number of elements or members, and the last number is the nodes the container
  // spans, itself included: [1,2] gives 2 and 3, {"a":1} gives 1 and 3, a name and a value per
  // member.
  nodes_[at] = make_node(value.kind, count, nodes_.size() - at);
  return true;
}

}  // namespace qmr::server::json
