// copy_file_contents and parent_dir, apart from the dispatch so that the downloads, which use them
// too, link without the local copy and the application start.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qmr-domain/ids.hpp"
#include "qmr-posix/fd.hpp"
#include "qmr-posix/files.hpp"
#include "qmr-posix/links.hpp"
#include "qmr-transfer/temporary_files.hpp"
#include "qmr-transfer/transfer.hpp"

namespace qmr::transfer {

namespace {

// The process's umask, read without changing it: umask(2) can only be read by setting it,
// which would race with the other run threads creating files meanwhile.
mode_t read_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

// Nothing in the server sets the umask, so it is read once: a wildcard download of
// thousands of small files would otherwise read /proc once for each.
mode_t current_umask() {
  static const mode_t mask = read_umask();
  return mask;
}

// What the read/write loop moves at a time where the kernel cannot copy for us.
constexpr std::size_t kFallbackChunk = 128 * 1024;
// One kernel copy call at most; the kernel caps a call near 2 GiB anyway.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

// The kernel refuses the copy between these two files (another file system, a file system
// or kernel without it): the bytes go through our own buffer instead.
bool kernel_declines(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::unexpected<std::error_code> errno_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

// The kernel would see a path cut at its first NUL: another file than the one named.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The file system cannot reserve space (some network and older file systems): the copy is
// written without the reservation, as any write would be.
bool cannot_reserve(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// The kind of file that is not a regular one, as an error of the copy says it.
const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of an unknown kind";
  }
}

// Which end of the copy an error is about.
enum class End { source, destination };

// "the source is a FIFO, not a regular file": the value holds the end and the file type.
class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qmr-copy-file-kind"; }
  std::string message(int value) const override {
    const char* end = (value & 1) != 0 ? "the destination" : "the source";
    const auto mode = static_cast<mode_t>(static_cast<unsigned>(value) & ~1U);
    return fmt::format("{} is {}, not a regular file", end, kind_of(mode));
  }
};

std::error_code not_regular(End end, mode_t mode) {
  static const FileKindCategory category;
  return {static_cast<int>((mode & S_IFMT) | (end == End::destination ? 1U : 0U)), category};
}

// A walk's failure as the copy's: the link that the rule refused, or the system's error.
TransferFailure walk_failure(const posix::WalkError& error) {
  if (error.error) return failure::System{error.error};
  return failure::RefusedLink{error.refused.string()};
}

std::unexpected<TransferFailure> system_failure(int code) {
  return std::unexpected<TransferFailure>(failure::System{std::error_code(code, std::generic_category())});
}

// Opens one end of the copy without ever waiting in open(2): O_NONBLOCK, so that a FIFO
// planted at the name cannot hold the run until someone opens its other end (opened for
// writing without a reader, it fails at once with ENXIO, as a socket does). Only a regular
// file is kept; O_NONBLOCK is then cleared again, though on such a file it changes nothing.
// The name is opened relative to its folder, a link there gone through only as `links` says.
std::expected<posix::RegularFile, TransferFailure> open_end(posix::Place& place, int flags, mode_t mode, End end,
                                                            posix::LeafLinks links, const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  auto fd = posix::open_at(place, flags | O_NONBLOCK, mode, links, sys);
  if (!fd) {
    if (!fd.error().error) return std::unexpected(walk_failure(fd.error()));
    const int err = fd.error().error.value();
    // ENXIO says only that nobody is at the other end: name what stands there instead.
    struct stat st {};
    if (err == ENXIO && posix::name_status(place, st, sys) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(failure::System{not_regular(end, st.st_mode)});
    return system_failure(err);
  }
  posix::RegularFile file{std::move(*fd)};
  if (retry_interrupted(sys.fstat, file.fd.get(), &file.status) != 0) return system_failure(errno);
  // Linux opens a folder for reading; refuse it before the target is created or emptied.
  if (S_ISDIR(file.status.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(failure::System{not_regular(end, file.status.st_mode)});
  const int status_flags = retry_interrupted(sys.fcntl, file.fd.get(), F_GETFL, 0);
  if (status_flags < 0 || retry_interrupted(sys.fcntl, file.fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return system_failure(errno);
  return file;
}

// An existing target is opened as it stands, keeping its mode and owner; only a missing one
// is created, with `mode` (less the umask).
std::expected<posix::RegularFile, TransferFailure> open_target(posix::Place& to, mode_t mode,
                                                               const posix::SystemCalls& sys) {
  const int flags = O_WRONLY | O_CLOEXEC;
  auto out = open_end(to, flags, 0, End::destination, posix::LeafLinks::by_rule, sys);
  const auto* missing = out ? nullptr : std::get_if<failure::System>(&out.error());
  if (missing != nullptr && missing->error == std::errc::no_such_file_or_directory)
    out = open_end(to, flags | O_CREAT, mode, End::destination, posix::LeafLinks::by_rule, sys);
  return out;
}

// The space for `length` bytes reserved in `fd`: the bytes reserved (0 where the file
// system cannot reserve, or for nothing to reserve), or the error that tells the content
// will not fit.
std::expected<off_t, std::error_code> reserve_space(int fd, off_t length, const posix::SystemCalls& sys) {
  if (length <= 0) return 0;
  if (posix::retry_interrupted(sys.fallocate, fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return length;
  if (!cannot_reserve(errno)) return errno_error(errno);
  return 0;
}

// What copy_bytes moved, and what stopped it before the end of the source.
struct Copied {
  std::uint64_t bytes = 0;
  std::error_code failure;
};

// Copies from both descriptors' offsets to the end of `in`.
Copied copy_bytes(int in, int out, KernelCopy kernel, const posix::SystemCalls& sys) {
  std::uint64_t copied = 0;
  std::error_code failure;
  // Both descriptors' offsets move with every call, so the loop below goes on from where
  // the kernel stopped. A first call that copies nothing is not trusted as the end: some
  // files (those of /proc, for one) tell a size of 0 and give their bytes only to read().
  bool finished = false;
  while (kernel != nullptr) {
    const ssize_t n = posix::retry_interrupted(kernel, in, out, kKernelChunk);
    if (n < 0) {
      if (!kernel_declines(errno)) failure = {errno, std::generic_category()};
      break;
    }
    if (n == 0) {
      finished = copied > 0;
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (failure || finished) return {copied, failure};
  const auto buffer = std::make_unique_for_overwrite<char[]>(kFallbackChunk);
  for (;;) {
    const auto n = posix::read_some(in, buffer.get(), kFallbackChunk, sys);
    if (!n) {
      failure = {n.error().value(), std::generic_category()};
      break;
    }
    if (*n == 0) break;
    if (const auto written = posix::write_all(out, {buffer.get(), *n}, sys); !written) {
      failure = {written.error().value(), std::generic_category()};
      break;
    }
    copied += static_cast<std::uint64_t>(*n);
  }
  return {copied, failure};
}

// The end of a copy onto `out`: the target cut to the bytes copied, the space reserved
// beyond its end given back when the copy failed, and the target closed. The bytes copied,
// or the first failure.
std::expected<std::uint64_t, std::error_code> finish_target(posix::Fd& out, Copied copy, off_t reserved,
                                                            const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  const std::uint64_t copied = copy.bytes;
  std::error_code failure = copy.failure;
  if (!failure && retry_interrupted(sys.ftruncate, out.get(), static_cast<off_t>(copied)) != 0) {
    failure = {errno, std::generic_category()};
  }
  // A failed copy gives back the space reserved beyond the file's end.
  struct stat written {};
  if (failure && reserved > 0 && retry_interrupted(sys.fstat, out.get(), &written) == 0 && written.st_size < reserved) {
    (void)retry_interrupted(sys.fallocate, out.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, written.st_size,
                            reserved - written.st_size);
  }
  // A delayed write error (a full disk, a network folder) shows only when closing.
  if (!out.close() && !failure && errno != EINTR) failure = {errno, std::generic_category()};
  if (failure) return std::unexpected(failure);
  return copied;
}

}  // namespace

namespace {

// A failure of the copy as the error of the path form: the system's error, ELOOP for a link
// that the rule refused.
std::error_code as_error(const TransferFailure& failure) {
  if (const auto* system = std::get_if<failure::System>(&failure)) {
    // The walks give the system category; the copy has always given errno values as generic.
    if (system->error.category() == std::system_category()) return {system->error.value(), std::generic_category()};
    return system->error;
  }
  return {std::get_if<failure::RefusedLink>(&failure) != nullptr ? ELOOP : EIO, std::generic_category()};
}

std::error_code as_error(const posix::WalkError& error) {
  return std::error_code(error.error ? error.error.value() : ELOOP, std::generic_category());
}

// The copy of `in` onto another user's file with more than one name, or one in a folder that
// others may write: a new file beside it, with its mode and owner, renamed over its name, so
// that none of the file's other names (which may lead anywhere its user chose) is written.
std::expected<std::uint64_t, TransferFailure> copy_by_rename(int in, posix::Place& to, KernelCopy kernel,
                                                             const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  std::filesystem::path made;
  posix::Fd out = create_held_temporary(
      to.folder.get(), [] { return std::filesystem::path("." + domain::new_uuid() + ".hrf"); }, made, sys);
  if (!out.is_open()) return system_failure(errno);
  struct Remove {
    const posix::Place& place;
    const std::filesystem::path* name;
    const posix::SystemCalls& sys;
    ~Remove() {
      if (name != nullptr) (void)retry_interrupted(sys.unlinkat, place.folder.get(), name->c_str(), 0);
    }
  } remove{to, &made, sys};
  take_attributes(out.get(), to, sys);
  // Held until the rename: a sweep of leftovers must not take it meanwhile.
  const posix::Fd held(posix::duplicate(out.get(), sys));
  const auto copied = finish_target(out, copy_bytes(in, out.get(), kernel, sys), 0, sys);
  if (!copied) return std::unexpected(failure::System{copied.error()});
  if (retry_interrupted(sys.renameat, to.folder.get(), made.c_str(), to.folder.get(), to.name.c_str()) != 0)
    return system_failure(errno);
  remove.name = nullptr;
  return *copied;
}

}  // namespace

void take_attributes(int fd, const posix::Place& dest, const posix::SystemCalls& sys) {
  using posix::retry_interrupted;
  struct stat old {};
  if (posix::name_status(dest, old, sys) && S_ISREG(old.st_mode)) {
    if (retry_interrupted(sys.fchown, fd, old.st_uid, old.st_gid) != 0)
      (void)retry_interrupted(sys.fchown, fd, static_cast<uid_t>(-1), old.st_gid);
    (void)retry_interrupted(sys.fchmod, fd, old.st_mode & 0777);
  } else {
    (void)retry_interrupted(sys.fchmod, fd, 0666 & ~current_umask());
  }
}

std::expected<std::uint64_t, TransferFailure> copy_between(posix::Place& from, posix::Place& to,
                                                           const CopyOptions& options) {
  return copy_between(from, to, options.sys->copy_file_range, options);
}

std::expected<std::uint64_t, TransferFailure> copy_between(posix::Place& from, posix::Place& to, KernelCopy kernel,
                                                           const CopyOptions& options) {
  const posix::SystemCalls& sys = *options.sys;
  auto opened_source = open_end(from, O_RDONLY | O_CLOEXEC, 0, End::source, options.source_links, sys);
  if (!opened_source) return std::unexpected(opened_source.error());
  posix::Fd in = std::move(opened_source->fd);
  const struct stat& source = opened_source->status;

  // A new target is no more readable than its source (as cp makes it), unless the caller
  // says what it should be; set-user-ID and set-group-ID bits are never carried over.
  const mode_t new_mode = options.new_target_mode ? *options.new_target_mode : (source.st_mode & 0777);
  auto opened = open_target(to, new_mode, sys);
  if (!opened) return std::unexpected(opened.error());
  posix::Fd out = std::move(opened->fd);
  const struct stat& target = opened->status;
  // Emptying the target would empty the source when both are one file (the same path, a
  // link, a folder copied onto itself): its content already is the source's.
  if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    return static_cast<std::uint64_t>(source.st_size);
  }
  struct stat folder {};
  if (!posix::folder_status(to, folder, sys)) return system_failure(errno);
  if (posix::may_be_linked_by_others(target, folder)) {
    out.reset();
    return copy_by_rename(in.get(), to, kernel, sys);
  }
  // The old content stays until the new one is certain to fit.
  const auto reserved = reserve_space(out.get(), source.st_size, sys);
  if (!reserved) return std::unexpected(failure::System{reserved.error()});

  const Copied copied = copy_bytes(in.get(), out.get(), kernel, sys);
  in.close();
  const auto finished = finish_target(out, copied, *reserved, sys);
  if (!finished) return std::unexpected(failure::System{finished.error()});
  return *finished;
}

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to) {
  return copy_file_contents(from, to, posix::real_calls().copy_file_range);
}

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to,
                                                                 const CopyOptions& options) {
  return copy_file_contents(from, to, options.sys->copy_file_range, options);
}

std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to, KernelCopy kernel,
                                                                 const CopyOptions& options) {
  if (holds_nul(from) || holds_nul(to)) return errno_error(EINVAL);
  auto source = posix::resolve(from, posix::Folders::existing, *options.sys);
  if (!source) return std::unexpected(as_error(source.error()));
  auto target = posix::resolve(to, posix::Folders::existing, *options.sys);
  if (!target) return std::unexpected(as_error(target.error()));
  const auto copied = copy_between(*source, *target, kernel, options);
  if (!copied) return std::unexpected(as_error(copied.error()));
  return *copied;
}

bool is_not_regular_file(const std::error_code& error) {
  return error.category() == not_regular(End::source, S_IFIFO).category();
}

std::expected<posix::Fd, TransferFailure> open_regular_destination(posix::Place& place, int flags, mode_t mode,
                                                                   const posix::SystemCalls& sys) {
  auto file = open_end(place, flags, mode, End::destination, posix::LeafLinks::by_rule, sys);
  if (!file) return std::unexpected(file.error());
  struct stat folder {};
  if (!posix::folder_status(place, folder, sys)) return system_failure(errno);
  // Written in place, another user's file with other names would take the bytes there too.
  if (posix::may_be_linked_by_others(file->status, folder)) return system_failure(EMLINK);
  return std::move(file->fd);
}

std::string parent_dir(std::string_view path) {
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  return std::string(path.substr(0, last));
}

}  // namespace qmr::transfer
