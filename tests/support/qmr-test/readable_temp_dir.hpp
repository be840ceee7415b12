// A test's temporary folder that peer servers which drop their rights (vsftpd, nginx,
// Apache, lighttpd running as nobody) can still read: mkdtemp makes it 0700, this opens it
// to group and others for reading and entering.
#pragma once

#include <filesystem>

#include "qmr-test/temp_dir.hpp"

namespace qmr::test {

class ReadableTempDir : public TempDir {
 public:
  ReadableTempDir() {
    namespace fs = std::filesystem;
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
};

}  // namespace qmr::test
