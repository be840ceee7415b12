// One line of a LIST reply, in the two layouts that servers send: the DOS layout (date,
// time, size or <DIR>, name) and the Unix layout (permissions, links, owner, group, size,
// month, day, time or year, name). Pure text handling; every failure is a returned text.
//
//   parse_list_line("01-02-24  10:30AM  123 a.txt")  // a.txt, 123 bytes, 2024-01-02 10:30
//   parse_list_line("-rw-r--r-- 1 ftp ftp 7 Mar 27 14:15 x y") // "x y", 7 bytes, no time
//   parse_list_line("drwxr-xr-x 2 ftp ftp 4096 Mar 27 2024 sub")  // nothing: a folder
//   parse_list_line("01-02-24 25:00 1 a")   // error "Invalid time token 25:00"
//   parse_list_line("01-02-9999 10:30 1 a") // a, 1 byte, no time (out of range)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmr-domain/local_time.hpp"

namespace qmr::transfer::ftp {

struct ListEntry {
  std::string name;  // as listed; a Unix symbolic link without its " -> target"
  std::uint64_t size = 0;
  std::optional<LocalDateTime> time;  // DOS layout only, seconds 0; none for a year outside 1677-2262
  // A Unix-layout symbolic link ("l" first): its listed size is that of the link itself (the
  // length of its target's text), not of the file it names.
  bool link = false;

  bool operator==(const ListEntry&) const = default;
};

struct Token {
  std::size_t offset = 0;  // byte offset in the line
  std::string_view text;

  bool operator==(const Token&) const = default;
};

// An entry; nothing for a line without a file (blank, "total", a folder); or an error text.
[[nodiscard]] std::expected<std::optional<ListEntry>, std::string> parse_list_line(std::string_view line);

// Maximal runs of characters outside Unicode White_Space, with their byte offsets.
std::vector<Token> split_tokens(std::string_view line);

// The text after the token and the one character that follows it; nothing when the line
// ends at the token or right after that character.
std::optional<std::string_view> rest_after_token(std::string_view line, const Token& token);

}  // namespace qmr::transfer::ftp
