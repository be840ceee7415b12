// The command records of the JSON decoder (internal to json_decode.cpp): the table of
// commands, one row each in the order of the `Command` variant, that gives each command its
// tag, the variant name its faults say and its members; the record rules (object or array
// form, member defaults, duplicate, missing and surplus members, json_members.hpp) over the
// held values; and the job, transfer and watchdog records. A record's members are rows of
// name, decoder (by the member's type) and default.
//
// read_command reads one command where the reader stands: its tag is decoded as soon as it
// is read, wherever it stands among the members (first in the array form); the other
// members are held (json_values.hpp) and decoded once the command has been read to its end.
// A grammar fault met while members are held carries, in a command body, the path of the
// member being read; a fault of a held member's value carries neither a position (the
// caller places it) nor a path.
#pragma once

#include "qmr-engine/command.hpp"
#include "qmr-server/json_reader.hpp"
#include "qmr-server/json_values.hpp"

namespace qmr::server::json {

bool read_command(Reader& reader, HeldValues& values, engine::Command& out);

}  // namespace qmr::server::json
