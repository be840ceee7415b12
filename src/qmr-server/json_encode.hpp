// Every JSON text the web server sends. Two member orders, both compact (no blanks):
//   - sorted by key (byte order) at every level, tags `type` and `kind` included: the three
//     WebSocket envelopes and the info answer;
//   - declaration order with the tag `type` first: the bodies of GET /api/snapshot and
//     POST /api/command.
// Scalars: strings escape only `"`, `\` and U+0000..U+001F (\b \t \n \f \r, others \u00xx);
// everything else, "/" and non-ASCII included, is written as it is. Date-times are local,
// "YYYY-MM-DDTHH:MM:SS" with ".mmm", ".uuuuuu" or ".nnnnnnnnn" only when there is a fraction.
// Integers cover the whole i64/u64 ranges; nothing is ever a floating-point number.
//
// Called by the WebSocket session (the envelopes) and the HTTP routes (the bodies).
//   event_envelope_text(3, event::Progress{"a", "x"})
//       -> {"event":{"id":"a","status":"x","type":"progress"},"kind":"event","seq":3}
//   command_reply_text({281474976710656, reply::Done{}})
//       -> {"request_id":281474976710656,"result":{"Ok":{"type":"done"}}}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qmr-engine/command.hpp"
#include "qmr-engine/event.hpp"
#include "qmr-server/json_decode.hpp"

namespace qmr::server {

// {"event":{...},"kind":"event","seq":n}
std::string event_envelope_text(std::uint64_t seq, const engine::Event& event);

// {"kind":"reply","request_id":n,"result":{"Ok":{...}}} (or "Err")
std::string reply_envelope_text(const engine::CommandReply& reply);

// {"kind":"error","message":"..."} with the error's display text (to_string).
std::string error_envelope_text(const DecodeError& error);
std::string error_envelope_text(std::string_view display_text);

// The snapshot route's body: the Snapshot in declaration order, without "type".
std::string snapshot_text(const engine::Snapshot& snapshot);

// The command route's body: {"request_id":n,"result":{"Ok":{"type":...,...}}}, no "kind".
std::string command_reply_text(const engine::CommandReply& reply);

// The info route's body: {"engine":"0.1.0","version":"prova-1","version_date":"23/10/2026 15:05"}
std::string info_text();

// A date-time in the protocol's form, without the quotes (also used by the tests).
std::string date_time_text(LocalDateTime at);

}  // namespace qmr::server
