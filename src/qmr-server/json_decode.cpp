// The entry points of the JSON decoder, and the message around a command.
//
// Shape of the work: the message (or bare command) is read straight from the text by the
// grammar reader (json_reader.hpp); a command's members other than `cmd` are held
// (json_values.hpp) until the command has been read to its end, and only then decoded into
// the command's variant (json_command.hpp). A wrong member value is placed where the
// command's enclosing reader stands: after the message's closing bracket when it comes next,
// or nowhere, for a bare command.
#include "qmr-server/json_decode.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "qmr-server/json_command.hpp"
#include "qmr-server/json_members.hpp"
#include "qmr-server/json_reader.hpp"
#include "qmr-server/json_values.hpp"

namespace qmr::server {

namespace {

using engine::ClientMessage;

bool read_request_id(json::Reader& reader, json::HeldValues&, ClientMessage& out, unsigned char) {
  json::Scalar value;
  if (!reader.read_value(value)) return false;
  auto id = json::integer_value<std::uint64_t>(value);
  if (!id) return reader.data_here(std::move(id.error()));
  out.request_id = *id;
  return true;
}

// A wrong member value of the command is placed after the message's bracket `closer` when
// that comes next.
bool read_command_member(json::Reader& reader, json::HeldValues& values, ClientMessage& out, unsigned char closer) {
  if (!json::read_command(reader, values, out.command)) return reader.place_in_container(closer);
  return true;
}

// The message's members, in declared order, read as they come.
struct MessageMember {
  std::string_view name;
  bool (*read)(json::Reader&, json::HeldValues&, ClientMessage&, unsigned char closer);
};
constexpr std::array<MessageMember, 2> kMessageMembers = {{
    {"request_id", read_request_id},
    {"command", read_command_member},
}};

bool read_message(json::Reader& reader, json::HeldValues& values, ClientMessage& out) {
  json::Scalar found;
  if (!reader.read_value(found)) return false;
  if (found.kind == json::Kind::Object) {
    json::MemberSet<MessageMember> members(kMessageMembers);
    const bool read = reader.read_object([&](std::string_view name, bool) {
      const MessageMember* member = members.find(name);
      if (member == nullptr) return reader.colon() && reader.skip_value();
      if (!members.meet(*member)) return json::refuse_duplicate(reader, name);
      return reader.colon() && member->read(reader, values, out, '}');
    });
    if (!read) return false;
    const MessageMember* left_out = members.missing([](const MessageMember&) { return false; });
    if (left_out != nullptr) return reader.data_here(json::missing_field_text(left_out->name));
    return true;
  }
  if (found.kind == json::Kind::Array) {
    return reader.read_tuple(
        kMessageMembers.size(),
        [&](std::size_t index) { return kMessageMembers[index].read(reader, values, out, ']'); },
        [&](std::size_t count) {
          return reader.data_here(json::short_record_text(count, "struct ClientMessage", kMessageMembers.size()));
        });
  }
  return reader.invalid_type(found, "struct ClientMessage");
}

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
  json::Reader reader(text, false);
  json::HeldValues values(text);
  ClientMessage message;
  if (read_message(reader, values, message) && reader.at_end()) return message;
  return std::unexpected(reader.error());
}

std::expected<engine::Command, DecodeError> decode_command(std::string_view body) {
  json::Reader reader(body, true);
  json::HeldValues values(body);
  engine::Command command;
  if (json::read_command(reader, values, command) && reader.at_end()) return command;
  return std::unexpected(reader.error());
}

}  // namespace qmr::server
