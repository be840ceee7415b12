#include "qmr-transfer/http_links.hpp"

#include <cstdint>

#include "qmr-domain/ascii_case.hpp"
#include "qmr-domain/text.hpp"
#include "qmr-transfer/download_steps.hpp"

namespace qmr::transfer {

namespace {

bool keeps_as_is(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '=':
    case '@':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keeps_as_is(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

bool skipped(std::string_view target, std::string_view text) {
  if (target.find('?') != std::string_view::npos) return true;
  if (text.empty()) return true;
  if (text.find_first_of("</\\:") != std::string_view::npos) return true;
  // A NUL would cut the local path short in the system calls, so that the name of another
  // file ("a.dat\0.zip" is "a.dat" there) could be deleted or stamped; a line break would
  // make a file name that forges lines of the job log.
  if (holds_control_character(text)) return true;
  auto dot = text.find('.');
  return dot == std::string_view::npos || dot == 0;
}

}  // namespace

std::vector<LinkEntry> html_links(std::string_view folder_url, std::string_view page) {
  std::string base(folder_url);
  if (base.empty() || base.back() != '/') base += '/';

  const std::string lower = domain::ascii_lowered(page);
  const std::string_view low(lower);

  static constexpr std::string_view kOpen = "<a href=\"";
  std::vector<LinkEntry> entries;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = low.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    std::size_t target_start = open + kOpen.size();
    // The closing quote is searched after the opening one, so an anchor whose opening quote
    // is directly followed by ">" takes its target up to the next `">` further on.
    std::size_t close = low.find("\">", target_start);
    if (close == std::string_view::npos) break;
    std::size_t text_start = close + 2;
    std::size_t end = low.find("</a>", text_start);
    if (end == std::string_view::npos) break;
    pos = end + 4;

    std::string_view target = page.substr(target_start, close - target_start);
    std::string_view text = domain::trim_white_space(page.substr(text_start, end - text_start));
    if (skipped(target, text)) continue;
    LinkEntry entry;
    entry.url = base;
    append_encoded(entry.url, text);
    entry.name = std::string(text);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qmr::transfer
