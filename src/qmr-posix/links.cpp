#include "qmr-posix/links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "qmr-posix/files.hpp"

namespace qmr::posix {

namespace fs = std::filesystem;

namespace {

// What the kernel allows itself before it gives up on a chain of links (ELOOP).
constexpr int kMaxLinks = 40;
// Another process may remove a folder as soon as we made it; a few new tries are plenty.
constexpr int kMaxFolderTries = 3;
// The longest link target the kernel stores.
constexpr std::size_t kMaxTarget = 4096;

bool trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::unexpected<WalkError> failed(int err) { return std::unexpected(WalkError{system_error(err), {}}); }

bool status_of(const SystemCalls& sys, int fd, struct stat& status) {
  return retry_interrupted(sys.fstatat, fd, "", &status, AT_EMPTY_PATH) == 0;
}

int open_at_retrying(const SystemCalls& sys, int folder, const char* name, int flags, mode_t mode) {
  return retry_interrupted(sys.openat, folder, name, flags, mode);
}

// Where a walk stands: the folder open, the path shown so far, the components still to go.
struct Walk {
  const SystemCalls& sys;
  Folders folders;
  Fd folder;
  fs::path shown;
  std::deque<std::string> rest;
  int links = 0;
};

// Puts the components of `path` before those still to go. An empty part stands for a
// trailing separator and "." for the folder itself: neither moves the walk.
void push_front(std::deque<std::string>& rest, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.native());
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// Starts the walk of `path` at "/" or at the current folder.
std::expected<void, WalkError> start(Walk& walk, const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return failed(EINVAL);
  // As open(2) takes an empty name, and one longer than the kernel takes whole.
  if (path.empty()) return failed(ENOENT);
  if (path.native().size() >= PATH_MAX) return failed(ENAMETOOLONG);
  const int fd =
      open_at_retrying(walk.sys, AT_FDCWD, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  walk.folder = Fd(fd);
  walk.shown = path.is_absolute() ? fs::path("/") : fs::path();
  push_front(walk.rest, path);
  return {};
}

// The link open as itself at `name` in the walk's folder: refused by the rule, or its target
// put before the rest of the walk (from "/" when it is absolute). Its owner and its target
// are read from one descriptor, so nobody can swap the link between the two.
std::expected<void, WalkError> follow(Walk& walk, const Fd& link, const struct stat& status, const std::string& name) {
  struct stat folder {};
  if (!status_of(walk.sys, walk.folder.get(), folder)) return failed(errno);
  if (!may_follow(status, folder)) return std::unexpected(WalkError{{}, walk.shown / name});
  if (++walk.links > kMaxLinks) return failed(ELOOP);
  std::string target(kMaxTarget + 1, '\0');
  const ssize_t n = retry_interrupted(walk.sys.readlinkat, link.get(), "", target.data(), target.size());
  if (n < 0) return failed(errno);
  if (n == 0) return failed(ENOENT);
  target.resize(static_cast<std::size_t>(n));
  const fs::path points_to(target);
  if (points_to.is_absolute()) {
    const int root = open_at_retrying(walk.sys, AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (root < 0) return failed(errno);
    walk.folder = Fd(root);
    walk.shown = "/";
  }
  push_front(walk.rest, points_to);
  return {};
}

// `name` in the walk's folder, as it stands: a link is opened as itself.
std::expected<Fd, int> open_name(const Walk& walk, const std::string& name) {
  const int fd = open_at_retrying(walk.sys, walk.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// `name` in the walk's folder as a step of the walk; ".." is never a link, the kernel takes
// it as the folder's parent.
std::expected<Fd, int> open_step(const Walk& walk, const std::string& name) {
  if (name != "..") return open_name(walk, name);
  const int parent = open_at_retrying(walk.sys, walk.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (parent < 0) return std::unexpected(errno);
  return Fd(parent);
}

// Steps into the folder `name`, following a link there by the rule and making a missing
// folder where the walk may.
std::expected<void, WalkError> enter(Walk& walk, const std::string& name) {
  for (int tries = 0;; ++tries) {
    auto fd = open_step(walk, name);
    if (!fd && fd.error() == ENOENT && walk.folders == Folders::create && tries < kMaxFolderTries) {
      if (retry_interrupted(walk.sys.mkdirat, walk.folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return failed(errno);
      continue;
    }
    if (!fd) return failed(fd.error());
    struct stat status {};
    if (!status_of(walk.sys, fd->get(), status)) return failed(errno);
    if (S_ISLNK(status.st_mode)) return follow(walk, *fd, status, name);
    if (!S_ISDIR(status.st_mode)) return failed(ENOTDIR);
    walk.folder = std::move(*fd);
    walk.shown /= name;
    return {};
  }
}

// Walks what is left of `walk` to its last component.
std::expected<Place, WalkError> finish(Walk& walk, bool through_link) {
  while (!walk.rest.empty()) {
    std::string name = std::move(walk.rest.front());
    walk.rest.pop_front();
    if (!walk.rest.empty() || name == "..") {
      if (auto entered = enter(walk, name); !entered) return std::unexpected(entered.error());
      continue;
    }
    auto fd = open_name(walk, name);
    if (!fd && fd.error() != ENOENT) return failed(fd.error());
    struct stat status {};
    if (fd && !status_of(walk.sys, fd->get(), status)) return failed(errno);
    if (fd && S_ISLNK(status.st_mode)) {
      if (auto followed = follow(walk, *fd, status, name); !followed) return std::unexpected(followed.error());
      through_link = true;
      continue;
    }
    fs::path shown = walk.shown / name;
    return Place{std::move(walk.folder), std::move(name), std::move(shown), through_link};
  }
  // The path ends in a folder: the place is that folder itself.
  return Place{std::move(walk.folder), ".", walk.shown, through_link};
}

}  // namespace

bool others_may_write(const struct stat& folder) {
  return !trusted(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool may_follow(const struct stat& link, const struct stat& folder) {
  return trusted(link.st_uid) || !others_may_write(folder);
}

bool may_be_linked_by_others(const struct stat& file, const struct stat& folder) {
  return S_ISREG(file.st_mode) && file.st_nlink > 1 && (!trusted(file.st_uid) || others_may_write(folder));
}

std::expected<Place, WalkError> resolve(const fs::path& path, Folders folders, const SystemCalls& sys) {
  Walk walk{sys, folders, Fd(), fs::path(), {}, 0};
  if (auto started = start(walk, path); !started) return std::unexpected(started.error());
  return finish(walk, false);
}

std::expected<Fd, WalkError> open_folder(const fs::path& path, Folders folders, const SystemCalls& sys) {
  Walk walk{sys, folders, Fd(), fs::path(), {}, 0};
  if (auto started = start(walk, path); !started) return std::unexpected(started.error());
  while (!walk.rest.empty()) {
    const std::string name = std::move(walk.rest.front());
    walk.rest.pop_front();
    if (auto entered = enter(walk, name); !entered) return std::unexpected(entered.error());
  }
  return std::move(walk.folder);
}

std::expected<Fd, WalkError> open_at(Place& place, int flags, mode_t mode, LeafLinks links, const SystemCalls& sys) {
  for (int tries = 0;; ++tries) {
    const int fd = open_at_retrying(sys, place.folder.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    // ELOOP under O_NOFOLLOW: the name is a link now.
    if (errno != ELOOP || links == LeafLinks::never || tries >= kMaxLinks) return failed(errno);
    Walk walk{sys, Folders::existing, std::move(place.folder), place.shown.parent_path(), {place.name}, tries};
    auto again = finish(walk, true);
    if (!again) return std::unexpected(again.error());
    place = std::move(*again);
  }
}

bool folder_status(const Place& place, struct stat& status, const SystemCalls& sys) {
  return status_of(sys, place.folder.get(), status);
}

bool name_status(const Place& place, struct stat& status, const SystemCalls& sys) {
  return retry_interrupted(sys.fstatat, place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace qmr::posix
