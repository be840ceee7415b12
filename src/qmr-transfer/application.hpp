// Starting the program of an `application` job without waiting for it: the item's source is
// the program (found on PATH when it names no folder), its dest the parameter line, its
// from_folder the working folder. Called by run_transfer.
//
// The arguments go to the child as argv, exactly as split_args gives them: no shell is
// involved, so nothing in a parameter line can run a second command. A detached reaper
// thread waits for every child so that none stays behind as a zombie.
//
//   split_args("/c \"copy a b\" \"\"")   // {"/c", "copy a b", ""}
//   split_args("a\"b c\"d")              // {"ab cd"}
//   split_args("C:\\dir\\ \"x y\"")      // {"C:\\dir\\", "x y"}   (no escape character)
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// Reports Starting with the item's mode, then starts the program. Succeeds as soon as the
// process exists; what it does afterwards is not observed.
TransferOutcome run_application(const WorkItem& item, const ProgressCallback& progress);

// Splits a parameter line: white space (Unicode's) outside double quotes separates, a
// double quote toggles quoting and is never copied, a started argument (also "") is kept.
std::vector<std::string> split_args(std::string_view line);

// The platform layer under run_application: posix_spawnp with `program` as argv[0] and
// `args` after it, in `working_folder` when it is not empty, the environment (less
// QMR_TOKEN) and the standard streams inherited, every other descriptor closed. Returns the child's id; a reaper thread
// collects its exit. A text holding a NUL character is refused with EINVAL.
[[nodiscard]] std::expected<pid_t, std::error_code> start_process(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::filesystem::path& working_folder);

}  // namespace qmr::transfer
