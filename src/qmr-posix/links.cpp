#include "qmr-posix/links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qmr::posix {

namespace {

// What the kernel allows itself before it gives up on a chain of links (ELOOP).
constexpr int kMaxLinks = 40;

bool follows(const struct stat& link, const std::filesystem::path& folder) {
  struct stat parent {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &parent) != 0) return true;
  const bool shared = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == parent.st_uid;
}

std::optional<std::filesystem::path> refused_link(const std::filesystem::path& path, int& links) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    // An empty part stands for a trailing separator: appending it would make lstat follow
    // the link that the prefix names.
    if (part.empty()) continue;
    prefix /= part;
    if (part == "/" || part == "." || part == "..") continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) continue;
    const std::filesystem::path folder = prefix.parent_path();
    if (!follows(st, folder)) return prefix;
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path points_to(target);
    if (auto refused = refused_link(points_to.is_absolute() ? points_to : folder / points_to, links)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> refused_link(const std::filesystem::path& path) {
  int links = 0;
  return refused_link(path, links);
}

}  // namespace qmr::posix
