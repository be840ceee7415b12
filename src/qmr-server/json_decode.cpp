// The entry points of the JSON decoder, and the message around a command.
//
// Shape of the work: the message (or bare command) is read straight from the text by the
// grammar reader (json_reader.hpp); a command's members other than `cmd` are held
// (json_values.hpp) until the command has been read to its end, and only then decoded into
// the command's variant (json_command.hpp). A wrong member value is placed where the
// command's enclosing reader stands: after the message's closing bracket when it comes next,
// or nowhere, for a bare command.
#include "qmr-server/json_decode.hpp"

#include <fmt/format.h>

#include "qmr-server/json_command.hpp"
#include "qmr-server/json_reader.hpp"
#include "qmr-server/json_values.hpp"

namespace qmr::server {

namespace {

using engine::ClientMessage;
using json::kEofList;
using json::kEofValue;
using json::kExpectedListEnd;
using json::kTrailingCharacters;
using json::kTrailingComma;
using json::Number;
using json::number_found;

bool read_request_id(json::Reader& reader, std::uint64_t& out) {
  const int c = reader.peek_ws();
  if (c < 0) return reader.syntax_peek(kEofValue);
  if (c != '-' && (c < '0' || c > '9')) return reader.invalid_type("u64");
  Number number;
  if (!reader.read_number(number)) return false;
  switch (number.kind) {
    case Number::Kind::U64:
      out = number.u;
      return true;
    case Number::Kind::I64:
      // "-0" is 0, as for every other unsigned member.
      if (number.i == 0) {
        out = 0;
        return true;
      }
      return reader.data_here(fmt::format("invalid value: integer `{}`, expected u64", number.i));
    case Number::Kind::F64:
      break;
  }
  return reader.data_here(fmt::format("invalid type: {}, expected u64", number_found(number)));
}

bool read_message(json::Reader& reader, json::HeldValues& values, ClientMessage& out) {
  const int c = reader.peek_ws();
  if (c < 0) return reader.syntax_peek(kEofValue);
  if (c == '{') {
    bool have_id = false;
    bool have_command = false;
    const bool read = reader.read_object([&](std::string_view name, bool) {
      if (name == "request_id") {
        if (have_id) return reader.duplicate_member(name);
        have_id = true;
        return reader.colon() && read_request_id(reader, out.request_id);
      }
      if (name == "command") {
        if (have_command) return reader.duplicate_member(name);
        have_command = true;
        if (!reader.colon()) return false;
        if (!json::read_command(reader, values, out.command)) return reader.place_in_container('}');
        return true;
      }
      return reader.colon() && reader.skip_value();
    });
    if (!read) return false;
    if (!have_id) return reader.data_here("missing field `request_id`");
    if (!have_command) return reader.data_here("missing field `command`");
    return true;
  }
  if (c == '[') {
    if (!reader.enter_level()) return false;
    reader.take();
    constexpr std::string_view kLength = "struct ClientMessage with 2 elements";
    int next = reader.peek_ws();
    if (next == ']') {
      reader.take();
      return reader.data_here(fmt::format("invalid length 0, expected {}", kLength));
    }
    if (next < 0) return reader.syntax_peek(kEofList);
    if (!read_request_id(reader, out.request_id)) return false;
    next = reader.peek_ws();
    if (next == ']') {
      reader.take();
      return reader.data_here(fmt::format("invalid length 1, expected {}", kLength));
    }
    if (next < 0) return reader.syntax_peek(kEofList);
    if (next != ',') return reader.syntax_peek(kExpectedListEnd);
    reader.take();
    next = reader.peek_ws();
    if (next == ']') return reader.syntax_peek(kTrailingComma);
    if (next < 0) return reader.syntax_peek(kEofValue);
    if (!json::read_command(reader, values, out.command)) return reader.place_in_container(']');
    // The message's own array closes after its two elements.
    next = reader.peek_ws();
    if (next == ']') {
      reader.take();
      reader.leave_level();
      return true;
    }
    if (next == ',') {
      reader.take();
      if (reader.peek_ws() == ']') return reader.syntax_peek(kTrailingComma);
      return reader.syntax_peek(kTrailingCharacters);
    }
    if (next < 0) return reader.syntax_peek(kEofList);
    return reader.syntax_peek(kTrailingCharacters);
  }
  return reader.invalid_type("struct ClientMessage");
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
