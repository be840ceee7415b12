// The local file copy of a `file_copy` job: one file, or every plain file of a folder whose
// name matches the wildcard pattern of the source's last part, onto a destination file or
// into a destination folder (a destination ending in "\" or "/"). Called by run_transfer.
//
//   source "/in/*.TXT", dest "/out/"  -> /in/A.txt, /in/b.txt copied to /out/A.txt, /out/b.txt
//   source "/in/*.txt", dest "/out/all.txt" -> every match onto all.txt, the last one stays
//   source "*.log" -> lists the current folder, paths "./x.log"
//
// Only the last part of the source is tested for wildcards; "\" and "/" both separate.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// Uses the item's source, dest and mode only. Reports Starting once the destination folder
// exists; a target file is always replaced. Both paths, and a wildcard source's folder,
// are walked by descriptor (posix/links.hpp): a file whose source or target is reached
// through a link of another user in a folder that they may write fails with
// failure::RefusedLink, and a destination folder reached so is not made (a wildcard source
// whose folder is reached so fails as a whole); a source or target that is no regular file
// fails by what it is, and a hard link others may have made is replaced, not written into
// (copy_between); the other files of a wildcard copy go on.
// The detail lines go to `details` as they arise when it is given, else into the outcome.
TransferOutcome copy_files(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details = {});

// The plain files of the source's folder ("." when it names none) whose names match its
// last part without regard to case, sorted component by component. A folder that cannot be
// listed gives an empty list.
std::vector<std::filesystem::path> expand_local_pattern(std::string_view source);

// Keeps a regular file whose name (invalid UTF-8 replaced) matches `pattern` without regard
// to case; folders, symbolic links, other special files, unreadable entries and the
// downloads' temporary files (is_temporary_name) are skipped.
bool is_matching_file(const std::filesystem::directory_entry& entry, std::string_view pattern);

}  // namespace qmr::transfer
