// Symbolic links that someone else may have planted on the way to a file we are about to
// write. In a folder with the sticky bit that every user may write (/tmp and the like), any
// local user can leave a link under a name that a job will write; a service running as root
// would then create or overwrite whatever the link points to. The kernel refuses to follow
// such links when the host sets fs.protected_symlinks; refused_link applies the same rule
// ourselves, so a host that leaves it off is not open to this.
//
//   refused_link("/tmp/report.pdf")   // "/tmp/report.pdf" when it is a link of another user
//   refused_link("/srv/in/a.txt")     // nullopt: no link, or only links that may be followed
#pragma once

#include <filesystem>
#include <optional>

namespace qmr::posix {

// The first symbolic link on the way to `path` that the rule refuses, or nullopt. The rule:
// a link that stands in a sticky folder that others may write is followed only when it
// belongs to the effective user or to the folder's owner; links in any other folder are
// followed. Every component of the path is looked at, and so is every link's target (to a
// depth of 40 links, as the kernel stops there anyway). A component that does not exist ends
// the walk: nothing beyond it can be followed.
std::optional<std::filesystem::path> refused_link(const std::filesystem::path& path);

}  // namespace qmr::posix
