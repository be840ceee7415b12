// Paths walked by descriptor, so that nobody else's link leads a write of ours elsewhere.
// Any local user who may write a folder can leave a symbolic link (or, where the host sets
// fs.protected_hardlinks to 0, a hard link) under a name that a job reads or writes; a
// service running as root would then read or overwrite whatever it points to. The kernel's
// own protection covers only sticky world-writable folders, and a check of the path made
// before the open leaves a moment in which the name can be swapped. So the walks here open
// one component at a time from the folder's descriptor, never letting the kernel follow a
// link: each link is opened as itself, its owner and its folder looked at through the
// descriptors, and its target walked the same way. Everything the callers then do (open,
// create, rename, unlink) is relative to the descriptor of the last folder.
//
//   auto place = resolve("/srv/out/report.pdf", Folders::create);  // folders made on the way
//   if (!place) return place.error().refused;   // "/srv/out" when it is a link of another user
//   auto fd = open_at(*place, O_WRONLY | O_CREAT, 0666);
//
// The rule: a link is followed when it belongs to the effective user or to root, or when
// nobody but them can write the folder that holds it (the folder belongs to one of them and
// gives neither its group nor others the right to write).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/system_calls.hpp"

namespace qmr::posix {

// Someone other than the effective user and root may create, remove or rename the names
// in the folder of this status: it belongs to another user, or its group or others may write.
bool others_may_write(const struct stat& folder);

// The rule above, for a link of status `link` in a folder of status `folder`.
bool may_follow(const struct stat& link, const struct stat& folder);

// A regular file with more than one name, at least one of them perhaps made by another user:
// the file is another user's, or its folder is one that others may write. Writing into it
// would write into whatever file that user chose to link there.
bool may_be_linked_by_others(const struct stat& file, const struct stat& folder);

// Why a walk stopped: the system's error, or (error empty) the link that the rule refused,
// as the walk reached it (the path as written, with each link's target in its place).
struct WalkError {
  std::error_code error;
  std::filesystem::path refused;
};

// What a walk does with a folder on the way that does not exist.
enum class Folders { existing, create };

// The last component of a path and the folder that holds it, open.
struct Place {
  Fd folder;                    // O_PATH descriptor of the folder
  std::string name;             // one component; "." when the path ends in a folder
  std::filesystem::path shown;  // the path as the walk reached it, for messages
  bool through_link = false;    // a link at the path's end was followed to get here
};

// Walks `path` (from "/" or from the current folder) to its last component, following only
// the links that the rule allows, at any position, the last one included; with
// Folders::create, the missing folders on the way are made (mode 0777 less the umask). The
// name of the place returned is no link when the walk looked at it (it need not exist).
[[nodiscard]] std::expected<Place, WalkError> resolve(const std::filesystem::path& path, Folders folders,
                                                      const SystemCalls& sys = real_calls());

// The folder `path` itself, walked as resolve walks (its last component a folder too).
[[nodiscard]] std::expected<Fd, WalkError> open_folder(const std::filesystem::path& path, Folders folders,
                                                       const SystemCalls& sys = real_calls());

// Whether open_at goes through a link that stands at the place's name when it opens.
enum class LeafLinks { by_rule, never };

// openat(2) of the place's name in its folder with `flags`, O_NOFOLLOW and O_CLOEXEC added:
// the kernel follows no link. A link that stands at the name (put there since the walk
// looked) fails with ELOOP under LeafLinks::never; under by_rule it is walked as resolve
// walks it and `place` becomes where it leads.
[[nodiscard]] std::expected<Fd, WalkError> open_at(Place& place, int flags, mode_t mode,
                                                   LeafLinks links = LeafLinks::by_rule,
                                                   const SystemCalls& sys = real_calls());

// The status of the place's folder, or of what stands at its name (not followed); false
// with errno when it cannot be read.
bool folder_status(const Place& place, struct stat& status, const SystemCalls& sys = real_calls());
bool name_status(const Place& place, struct stat& status, const SystemCalls& sys = real_calls());

}  // namespace qmr::posix
