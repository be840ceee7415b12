// The held value tree of the JSON decoder (internal to json_decode.cpp and its parts): while
// the reader walks one command, every member other than the tag `cmd` is kept here, and only
// once the command has been read to its end are the members decoded (json_command.cpp). That
// order is what decides which fault is "first": a grammar fault anywhere in the command beats
// a wrong member value.
//
// The tree is a pre-order array of 16-byte nodes. A container's children follow it, object
// members as a key node then a value node; a container's payload is the number of nodes of
// its subtree (itself included), so a sibling is at index + span. A string points into the
// input unless it had escapes; then its decoded text is in the tree's own pool. Node 0 is
// the command itself: its members without the tag, in the object or array form it came in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-server/json_reader.hpp"

namespace qmr::server::json {

struct Node {
  std::uint64_t word;     // kind in the low 4 bits; above: string length or container count
  std::uint64_t payload;  // number bits (as Scalar's), string offset, or container span

  Kind kind() const { return static_cast<Kind>(word & 0xf); }
  std::uint64_t count() const { return word >> 4; }
};

inline Node make_node(Kind kind, std::uint64_t count, std::uint64_t payload) {
  return Node{(count << 4) | static_cast<std::uint64_t>(kind), payload};
}

class HeldValues {
 public:
  // `input` is the text the reader reads: strings without escapes are held as places in it.
  explicit HeldValues(std::string_view input) : input_(input) {}

  // Starts a new command (Object or Array form) as node 0, dropping what was held.
  void open_root(Kind kind) {
    nodes_.clear();
    pool_.clear();
    nodes_.push_back(make_node(kind, 0, 0));
  }
  // Node 0 once the command's `count` members (object) or elements after the tag (array)
  // have been held.
  void close_root(std::size_t count) { nodes_[0] = make_node(nodes_[0].kind(), count, nodes_.size()); }

  // Holds a string the reader has just read (a member's name or a value).
  void keep_string(std::string_view s, bool in_input);
  // Holds a scalar the reader has just read.
  void keep_scalar(const Scalar& value);
  // Reads one value from the reader and holds it, with the path of each member it holds on
  // the reader's path while it is read.
  bool keep_value(Reader& reader);
  // Holds a member whose name the reader has just read, then its colon and its value, with
  // the member's name on the reader's path while the value is read.
  bool keep_member(Reader& reader, std::string_view name, bool in_input);

  // ----- reading what is held ------------------------------------------------------------

  const Node& node(std::size_t at) const { return nodes_[at]; }
  Kind kind(std::size_t at) const { return nodes_[at].kind(); }
  // Elements of an array, members of an object.
  std::size_t count(std::size_t at) const { return static_cast<std::size_t>(nodes_[at].count()); }

  bool is_string(std::size_t at) const { return json::is_string(kind(at)); }
  bool is_record(std::size_t at) const { return is_container(kind(at)); }

  // A string node's text (key or value).
  std::string_view text(const Node& node) const {
    const auto length = static_cast<std::size_t>(node.count());
    if (node.kind() == Kind::InputString) return {input_.data() + node.payload, length};
    return {pool_.data() + node.payload, length};
  }
  std::string_view text(std::size_t at) const { return text(nodes_[at]); }
  // The text of the string held last (the name of the member being read).
  std::string_view last_text() const { return text(nodes_.back()); }

  // The node after the subtree at `at`: its next sibling, or the end of its parent.
  std::size_t after(std::size_t at) const {
    return at + (is_record(at) ? static_cast<std::size_t>(nodes_[at].payload) : 1);
  }

  // The value at `at` as the reader met it, for describe and the rule of integers (of a
  // container only its kind).
  Scalar scalar(std::size_t at) const {
    const Node& held = nodes_[at];
    return Scalar{held.kind(), held.payload, json::is_string(held.kind()) ? text(held) : std::string_view()};
  }

 private:
  std::string_view input_;
  std::string pool_;  // held strings that had escapes
  std::vector<Node> nodes_;
};

}  // namespace qmr::server::json
