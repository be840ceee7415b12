// The entry into the transfers: `run_transfer` carries out one prepared WorkItem on the
// calling run thread, picking the operation by the job's mode and, for a download, by the
// scheme of the source; `progress_text` is the status text the engine shows for a progress
// report. Also the two small file operations that the copy and both downloads share.
//
//   run_transfer(item, progress)            // never throws; failures come back as outcome
//   progress_text(progress::Bytes{1023, "[1 / 3]"})   // "0 KB [1 / 3]"
//   progress_text(progress::Starting{2})              // "Copying...."
//   parent_dir("C:\\a\\b.txt")                        // "C:\\a"
//   parent_dir("\\b.txt")                             // ""
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qmr-posix/fd.hpp"
#include "qmr-transfer/transfer_failure.hpp"
#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// Carries out one transfer and blocks until it ends. The callbacks are called on this
// thread, between steps; every failure (of any input text) is an outcome with `ok` false.
// With `details` the job-log lines go there as they arise, else into the outcome.
TransferOutcome run_transfer(const WorkItem& item, const ProgressCallback& progress,
                             const DetailCallback& details = {});

// "Connecting....", "Copying....", "Executing....", "12 KB [1 / 3]", a text as it stands,
// "50 % label". Trailing white space of the byte and percent forms is removed.
std::string progress_text(const TransferProgress& progress);

// Copies the content of `from` onto `to`, which is created when missing; its modification
// time is the time of the copy. An existing `to` is written over in place, never emptied
// first, and keeps its mode and owner: the space for the new content is reserved before the
// first byte is written (fallocate; a file system that cannot reserve is written all the
// same), so a disk without that space fails the copy with ENOSPC (or EDQUOT) and leaves `to`
// as it was; it is cut to the new length only once every byte is written. An existing file
// is opened without O_CREAT, so that a writable file of another user in a sticky folder can
// be written (the kernel's fs.protected_regular refuses O_CREAT on those). A missing `to` is
// created with the source's permission bits less the umask (as cp does), so that a copy
// never makes a private file readable. Both ends must be regular files, and neither open can
// wait: a FIFO, a socket or a device at either end fails the copy with an error that says
// which end is what ("the destination is a FIFO, not a regular file"), a folder with EISDIR.
// The kernel copies the bytes (copy_file_range); where it declines (EXDEV, EINVAL, ENOSYS,
// EOPNOTSUPP) they go through a buffer of 128 KiB. Returns the bytes copied or the system's
// error; after a failed read or write what was written so far stays in `to`. Copying a file
// onto itself (the same path, a link to it) leaves it as it is. A path holding a NUL
// character is refused with EINVAL rather than cut short.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                               const std::filesystem::path& to);

// Whether copy_file_contents goes through a symbolic link that stands at one end's name: the
// local copy does where the link may be followed and it stood there when it was looked at; a
// name that was no link then is opened with O_NOFOLLOW (ELOOP), so that a link planted in
// that moment is never gone through.
enum class TargetLinks { follow, refuse };
struct CopyOptions {
  TargetLinks source_links = TargetLinks::follow;
  TargetLinks target_links = TargetLinks::follow;
  // The permission bits (less the umask) of a target that is created; none: the source's. A
  // download, whose source is its own private temporary file, asks for 0666.
  std::optional<mode_t> new_target_mode;
};
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                               const std::filesystem::path& to,
                                                                               const CopyOptions& options);

// The error of copy_file_contents that one of its ends is no regular file.
bool is_not_regular_file(const std::error_code& error);

// Opens `path` as copy_file_contents opens its destination (with `flags`, `mode` when it is
// created): without waiting, keeping only a regular file, with that error otherwise.
[[nodiscard]] std::expected<posix::Fd, std::error_code> open_regular_destination(const std::filesystem::path& path,
                                                                                 int flags, mode_t mode);

// The kernel's copy of up to `length` bytes from `in` to `out` at their offsets, as
// copy_file_range: the bytes copied, 0 at the end, or -1 with errno. A parameter so that
// tests can make the kernel decline or fail; nullptr copies through the buffer only.
using KernelCopy = ssize_t (*)(int in, int out, std::size_t length);
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_file_contents(
    const std::filesystem::path& from, const std::filesystem::path& to, KernelCopy kernel,
    const CopyOptions& options = {});

// The text before the last "\" or "/"; empty when there is none or it is the first character.
std::string parent_dir(std::string_view path);

// The upload refusal: reports Starting (upload) and fails with kUploadRefused; nothing is
// contacted.
TransferOutcome refuse_upload(const WorkItem& item, const ProgressCallback& progress);

}  // namespace qmr::transfer
