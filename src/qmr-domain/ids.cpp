/*
 * Draws 16 random bytes, sets the version and variant bits, and spells the bytes as a hyphenated
 * lower-case UUID. New job ids are such UUIDs, while is_valid_job_id accepts any plain file name,
 * not only UUIDs.
 */
#include "qmr-domain/ids.hpp"

#include <sys/random.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "qmr-domain/fatal.hpp"
#include "qmr-domain/job.hpp"

namespace qmr::domain {

std::string new_uuid(RandomFill fill) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t have = 0;
  // Loops until all 16 bytes arrive. A short read advances `have`, EINTR retries, and an error or
  // a zero return throws Fatal rather than leave bytes at zero.
  while (have < bytes.size()) {
    const ssize_t got = fill(bytes.data() + have, bytes.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Fatal(fmt::format("no random bytes for the job id UUID: {}", std::strerror(errno)));
    }
    if (got == 0) throw Fatal("no random bytes for the job id UUID: the random source returned nothing");
    have += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

std::string new_uuid() { return new_uuid(&::getrandom); }

std::string new_job_id() { return new_uuid(); }

bool is_valid_job_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxJobIdBytes && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace qmr::domain
