// FTP URLs: the scheme test that the dispatch uses, the parser that turns a download's
// source into an FtpUrl, and percent decoding. Pure text handling: no network, no files.
//
//   parse_ftp_url("ftp://bob:s%40c@host:2121/pub/data/*.zip")
//     // host "host", port 2121, user "bob", password "s@c", dir "pub/data", name "*.zip"
//   parse_ftp_url("ftp://host//pub/a.txt")   // dir "/pub" (absolute), name "a.txt"
//   parse_ftp_url("ftp://[::1]:21/a.txt")    // host "::1", port 21
//   parse_ftp_url("ftp://host:x/a.txt")      // error failure::InvalidUrl{"ftp://host:x/a.txt"}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qmr-transfer/transfer_failure.hpp"

namespace qmr::transfer::ftp {

struct FtpUrl {
  std::string host;                     // as written; without the brackets of an IPv6 literal; never empty
  std::string dir;                      // decoded path up to its last "/", without it
  std::string name;                     // decoded path after its last "/": a file name or a wildcard pattern
  std::optional<std::string> user;      // absent without "@"; empty when nothing precedes it
  std::optional<std::string> password;  // absent when the user information has no ":"
  std::optional<std::uint16_t> port;    // absent when none is written (or the text is empty)
  bool secure = false;                  // "ftps"

  bool operator==(const FtpUrl&) const = default;
};

// "ftp://" or "ftps://" at the start, ASCII case ignored, nothing trimmed.
bool is_ftp_url(std::string_view text);

// Error: failure::InvalidUrl with the whole source as it stands (its text leaves out the
// user and password).
[[nodiscard]] std::expected<FtpUrl, TransferFailure> parse_ftp_url(std::string_view source);

}  // namespace qmr::transfer::ftp
