// The texts of a transfer's failures: every kind with its parts and the whole text the job
// log shows for it.
#include "qmr-transfer/transfer_failure.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include <gtest/gtest.h>

namespace qmr::transfer {
namespace {

std::error_code system_error(int err) { return {err, std::generic_category()}; }

TEST(TransferFailure, EachKindAndItsText) {
  struct Case {
    TransferFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {failure::InvalidUrl{"ftp://acc:pw@host:x/a.txt"}, "ERROR, URL non valido: ftp://host:x/a.txt"},
      {failure::UnknownMode{7}, "ERROR, unknown job mode 7"},
      {failure::OutOfMemory{}, "ERROR, out of memory"},
      {failure::Exception{"vector::reserve"}, "ERROR, vector::reserve"},
      {failure::Unexpected{}, "ERROR, unexpected failure"},
      {failure::UploadRefused{}, "ERROR, upload not supported"},
      {failure::NoFileToCopy{}, "ERROR, no file to copy"},
      {failure::CopyFolderNotCreated{"/out/a", system_error(ENOTDIR)}, "ERROR,  Creating folder /out/a: Not a directory"},
      {failure::FolderNotCreated{"/in/sub", system_error(EACCES)}, "ERROR, Creating folder /in/sub: Permission denied"},
      {failure::System{system_error(ENOSPC)}, "ERROR, No space left on device"},
      {failure::RefusedLink{"/shared/f.txt"},
       "ERROR, Not following /shared/f.txt: a symbolic link of another user in a shared folder"},
      {failure::CopyingFile{}, "ERROR, Copying file"},
      {failure::NoMatchingFiles{}, "ERROR, No matching files found"},
      {failure::Client{"Connection error: Connection refused"}, "ERROR, Connection error: Connection refused"},
      {failure::ConnectionLost{"Connection reset by peer"}, "ERROR, Connection reset by peer"},
      {failure::Tls{"Secure error: certificate verify failed"}, "ERROR, TLS: Secure error: certificate verify failed"},
      {failure::HostNotResolved{"host.invalid", "Name or service not known"},
       "ERROR, host.invalid: Name or service not known"},
      {failure::HostNotFound{"host"}, "ERROR, host: indirizzo non trovato"},
      {failure::FolderRefused{"pub/in", "Invalid response: [550] 550 No\r\n"},
       "ERROR, pub/in: Invalid response: [550] 550 No\r\n"},
  };
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_text(c.failure), c.text);
    kinds.insert(c.failure.index());
  }
  // A new kind of failure gets its row here, so that this table stays the list of the texts.
  EXPECT_EQ(kinds.size(), std::variant_size_v<TransferFailure>);
}

TEST(TransferFailure, OutcomeOfAFailureAsAWhole) {
  const TransferOutcome outcome = failed_outcome(failure::Tls{"x"});
  EXPECT_EQ(outcome.message, "ERROR, TLS: x");
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failed_files, 0u);
}

}  // namespace
}  // namespace qmr::transfer
