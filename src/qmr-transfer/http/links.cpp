#include "qmr-transfer/http/links.hpp"

#include <unordered_set>

#include "qmr-transfer/download_steps.hpp"
#include "qmr-transfer/http/html_tokenizer.hpp"
#include "qmr-transfer/http/url_resolution.hpp"

namespace qmr::transfer {

namespace {

// Rules for a name from outside: one that could leave the destination folder, reach
// another file or forge a line of the job log is never a file here (the FTP download's
// unsafe names are among them), and a hidden one ("." and ".." among them) is passed over.
bool unfit_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return true;
  if (name.find_first_of("</\\:") != std::string_view::npos) return true;
  // A NUL would cut the local path short in the system calls, so that the name of another
  // file ("a.dat\0.zip" is "a.dat" there) could be deleted or stamped; a line break would
  // make a file name that forges lines of the job log.
  return holds_control_character(name);
}

}  // namespace

std::vector<LinkEntry> html_links(std::string_view page_url, std::string_view page) {
  std::vector<LinkEntry> entries;
  const auto base = page_base(page_url);
  if (!base) return entries;

  // Two targets that land on one file name ("a+b.zip" and "a%2Bb.zip") are one file.
  std::unordered_set<std::string> taken;
  for (const std::string& href : page_anchors(page)) {
    const std::string target = without_url_whitespace(href);
    if (target.find_first_of("?#") != std::string::npos || target.ends_with('/')) continue;

    const auto path = resolved_path(target, *base);
    if (!path || !path->starts_with(base->folder)) continue;
    const std::string_view segment = std::string_view(*path).substr(base->folder.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    LinkEntry entry{base->prefix + *path, decoded_segment(segment)};
    if (unfit_name(entry.name) || !taken.insert(entry.name).second) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace qmr::transfer
