// The JSON the server accepts from outside: one `ClientMessage` per WebSocket text frame
// (called by the session) and one bare `Command` per body of POST /api/command (called by the
// command route). Our own one-pass reader, because the faults are part of the protocol: every
// refusal names the first fault met, in fixed English wording, placed by line and byte column.
//
// What the reader takes:
//   - one value, only space, tab, line feed and carriage return around it; strict number,
//     string and escape grammar; strings must be valid UTF-8 and escapes Unicode scalars;
//   - arrays and objects nest at most 127 levels (the outermost is level 1); the values of
//     unknown members of the message itself are only read over and escape that limit;
//   - member names match exactly; unknown members are ignored; a known member given twice is
//     refused; null never stands for an absent member;
//   - every record also comes as an array of its members in declared order;
//   - the command's tag `cmd` may stand anywhere among its members (or first in the array
//     form); the other members are held until the command has been read, then decoded.
//
// Examples (compact input):
//   {"request_id":1,"command":{"cmd":"delete_job"}}
//       -> Data  "missing field `id` at line 1 column 47"
//   {"request_id":-1,"command":{"cmd":"export_profile"}}
//       -> Data  "invalid value: integer `-1`, expected u64 at line 1 column 16"
//   [7,["run_now","a"]]            -> ClientMessage{7, RunNow{"a"}}
//   ""  (empty frame)               -> Syntax "EOF while parsing a value at line 1 column 0"
//
// decode_command leaves the faults found in a command's held members without a position
// (their display is the message alone) and, where it knows it, records the path of the
// member at fault, which the command route puts in front of the display.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qmr-engine/command.hpp"
#include "qmr-server/json_error.hpp"

namespace qmr::server {

// The message, then " at line {line} column {column}" unless line is 0.
std::string to_string(const DecodeError& error);

// The error text of the command route: "{path}: " in front of to_string when the path is
// known, else to_string alone.
std::string path_prefixed_text(const DecodeError& error);

// One WebSocket text frame. Never throws; any bytes are safe.
[[nodiscard]] std::expected<engine::ClientMessage, DecodeError> decode_client_message(std::string_view text);

// One command request body (bytes, validated as UTF-8 where strings stand). Never throws.
[[nodiscard]] std::expected<engine::Command, DecodeError> decode_command(std::string_view body);

}  // namespace qmr::server
