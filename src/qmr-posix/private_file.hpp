// Files written into the system's temporary folder for a moment: an exported profile
// (which holds protected passwords) and an imported one (which is about to become the
// configuration). That folder is shared with every local user, so such a file must be one
// that nobody else can read, and nobody else can have prepared: a file or symbolic link
// already standing at the name is removed (in a sticky folder only our own can be), and
// the file is then created anew, exclusively, with mode 0600. Anything that appears at the
// name in between makes the creation fail instead of being written through.
//
//   write_private_file(temp_folder() / "qmr-import-4242.xml", content);
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "qmr-posix/system_calls.hpp"

namespace qmr::posix {

// std::filesystem::temp_directory_path (TMPDIR, else /tmp); /tmp when that fails.
std::filesystem::path temp_folder();

// `name` with the process id in decimal in place of "{}".
std::filesystem::path temp_file(std::string_view name_pattern);

// Creates `path` exclusively (O_EXCL, no symbolic link followed) with mode 0600 and writes
// every byte; whatever stood at the name before is removed first. The system's error on
// failure.
[[nodiscard]] std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                                      std::string_view bytes,
                                                                      const SystemCalls& sys = real_calls());

}  // namespace qmr::posix
