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
#include "qmr-posix/links.hpp"
#include "qmr-posix/system_calls.hpp"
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

// How copy_file_contents opens its ends. The source's name is gone through when it is a link
// that the rule of posix/links.hpp allows (by_rule), or never (a wildcard's match, which was
// no link when the folder was listed); the destination's always by the rule.
struct CopyOptions {
  posix::LeafLinks source_links = posix::LeafLinks::by_rule;
  // The permission bits (less the umask) of a target that is created; none: the source's. A
  // download, whose source is its own private temporary file, asks for 0666.
  std::optional<mode_t> new_target_mode;
  // The system calls of the copy, its kernel copy included where no other is given.
  const posix::SystemCalls* sys = &posix::real_calls();
};
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_file_contents(const std::filesystem::path& from,
                                                                               const std::filesystem::path& to,
                                                                               const CopyOptions& options);

// The error of copy_file_contents that one of its ends is no regular file.
bool is_not_regular_file(const std::error_code& error);

// Opens a download's destination itself, as copy_file_contents opens its destination (with
// `flags`, `mode` when it is created): without waiting, keeping only a regular file, with
// that error otherwise; a file that may have names made by others (see copy_between) is
// refused with EMLINK rather than written in place.
[[nodiscard]] std::expected<posix::Fd, TransferFailure> open_regular_destination(
    posix::Place& place, int flags, mode_t mode, const posix::SystemCalls& sys = posix::real_calls());

// Gives the new file `fd`, about to take the place of `dest`, what the old one had: its
// permission bits and, where we may, its owner and group; a new destination gets what a
// file created by us would get (0666 less the umask). Set-user-ID and set-group-ID bits are
// not carried over. Failures are ignored: the content is what matters.
void take_attributes(int fd, const posix::Place& dest, const posix::SystemCalls& sys = posix::real_calls());

// The kernel's copy of up to `length` bytes from `in` to `out` at their offsets, as
// copy_file_range: the bytes copied, 0 at the end, or -1 with errno. A parameter so that
// tests can make the kernel decline or fail; nullptr copies through the buffer only.
using KernelCopy = ssize_t (*)(int in, int out, std::size_t length);
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_file_contents(
    const std::filesystem::path& from, const std::filesystem::path& to, KernelCopy kernel,
    const CopyOptions& options = {});

// copy_file_contents between two places that posix::resolve walked, each end opened
// relative to its folder: the path form resolves both ends and calls this. An existing
// destination that is another user's file with more than one name, or one with more than one
// name in a folder that others may write (posix::may_be_linked_by_others), is not written in
// place: the copy goes into a new hidden file beside it (as a download's does), which takes
// its mode and owner and is renamed over its name; a refused rename fails the copy.
// Errors: failure::System, failure::RefusedLink (a link of another user on the way).
[[nodiscard]] std::expected<std::uint64_t, TransferFailure> copy_between(posix::Place& from, posix::Place& to,
                                                                         const CopyOptions& options = {});
[[nodiscard]] std::expected<std::uint64_t, TransferFailure> copy_between(posix::Place& from, posix::Place& to,
                                                                         KernelCopy kernel,
                                                                         const CopyOptions& options = {});

// The text before the last "\" or "/"; empty when there is none or it is the first character.
std::string parent_dir(std::string_view path);

// The upload refusal: reports Starting (upload) and fails with kUploadRefused; nothing is
// contacted.
TransferOutcome refuse_upload(const WorkItem& item, const ProgressCallback& progress);

}  // namespace qmr::transfer
