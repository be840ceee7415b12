#include "qmr-transfer/temporary_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "qmr-posix/files.hpp"

namespace qmr::transfer {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with y one of 8, 9, a, b.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path (relative to `folder`) still names the file that `fd` has open.
bool still_named(int fd, int folder, const fs::path& path, const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  struct stat opened {};
  struct stat named {};
  return retry_interrupted(sys.fstat, fd, &opened) == 0 &&
         retry_interrupted(sys.fstatat, folder, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(opened, named);
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(".hrf")) return false;
  name.remove_suffix(4);
  if (name.starts_with('.')) name.remove_prefix(1);
  return is_uuid_v4(name);
}

posix::Fd create_held_temporary(int folder, const std::function<fs::path()>& make_name, fs::path& made,
                                const posix::SystemCalls& sys) {
  // A remover opens and locks a file only after it exists; should one take ours in that
  // moment, it either still holds it (our lock fails) or has already removed the name.
  // Each try takes a new name, so a few are plenty.
  for (int attempt = 0; attempt < 3; ++attempt) {
    made = make_name();
    auto created = posix::create_exclusive_at(folder, made, 0600, posix::Leftover::keep, sys);
    if (!created) {
      // Our callers read the reason from errno.
      errno = created.error().value();
      return posix::Fd();
    }
    posix::Fd fd = std::move(*created);
    if (posix::retry_interrupted(sys.flock, fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without flock holds nothing, for the removers as for us.
      if (errno != EWOULDBLOCK) return fd;
    } else if (still_named(fd.get(), folder, made, sys)) {
      return fd;
    }
    // Ours no more: the remover unlinks the name, or has done so already.
  }
  errno = EAGAIN;
  return posix::Fd();
}

void remove_unheld_temporaries(const fs::path& folder, TemporaryForm form, const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return;
  const uid_t self = ::geteuid();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temporary_name(name) || name.starts_with('.') != (form == TemporaryForm::hidden)) continue;
    const fs::path path = it->path();
    const auto fd = posix::open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, sys);
    if (!fd) continue;
    struct stat st {};
    if (retry_interrupted(sys.fstat, fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self) continue;
    // Held: a download is writing it, here or in another instance.
    if (retry_interrupted(sys.flock, fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (still_named(fd->get(), AT_FDCWD, path, sys)) (void)retry_interrupted(sys.unlink, path.c_str());
  }
}

void remove_unheld_temporaries_once(const fs::path& folder, const posix::SystemCalls& sys) {
  thread_local std::set<fs::path> swept;
  if (swept.insert(folder).second) remove_unheld_temporaries(folder, TemporaryForm::hidden, sys);
}

}  // namespace qmr::transfer
