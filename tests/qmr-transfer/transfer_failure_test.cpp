// The texts of a transfer's failures: every kind with its parts and the whole text the job
// log shows for it.
#include "qmr-transfer/transfer_failure.hpp"

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#include <gtest/gtest.h>

namespace qmr::transfer {
namespace {

// Builds an error code in the generic category, whose message() gives the portable errno text, so
// rows such as EACCES expect "Permission denied" and ENOSPC expects "No space left on device".
std::error_code system_error(int err) { return {err, std::generic_category()}; }

// Every row must render to its exact text through failure_text, and together the rows must reach
// each alternative of the TransferFailure variant. The table therefore fails when a kind is added
// without a row, as well as when a text changes. The InvalidUrl row, for example, expects the
// account and password of the given URL to be gone from the text.
TEST(TransferFailure, EachKindAndItsText) {
  // One row: a failure value and the one line that the job log is expected to show for it.
  struct Case {
    // Any alternative of the TransferFailure variant, with the parts that its text is built from;
    // its index() is what the coverage count below collects.
    TransferFailure failure;
    // The whole text, "ERROR, " prefix included, compared with EXPECT_EQ, so every space and every
    // kept byte counts. The first FolderRefused row, for instance, expects the server's "\r\n" to
    // stay at the end.
    std::string text;
  };
  // Several kinds appear in more than one row with different causes, such as Connection with an
  // errno, Closed, Stalled or free text, and Http with a status code, error code, redirect or
  // timeout. Those rows all land on a single variant index, so the row count is larger than the
  // kind count.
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
      // The FTP client's failures, each cause kept as its parts.
      {failure::Connection{system_error(ECONNREFUSED)}, "ERROR, Connection error: Connection refused"},
      {failure::Connection{failure::Closed{}}, "ERROR, Connection error: connection closed by the server"},
      {failure::Connection{failure::Stalled{}},
       "ERROR, Connection error: the server stalled: fewer than 1024 bytes received in 120 s"},
      {failure::Connection{"unexpected eof while reading"}, "ERROR, Connection error: unexpected eof while reading"},
      {failure::ConnectionLost{failure::Stalled{{std::chrono::milliseconds(1500), 10}}},
       "ERROR, the server stalled: fewer than 10 bytes received in 1500 ms"},
      {failure::Secure{failure::CertificateRefused{"self-signed certificate"}},
       "ERROR, Secure error: certificate verify failed: self-signed certificate"},
      {failure::Secure{failure::ClosedInHandshake{}}, "ERROR, Secure error: connection closed during the handshake"},
      {failure::Secure{system_error(ECONNRESET)}, "ERROR, Secure error: Connection reset by peer"},
      {failure::InvalidResponse{530, "530 Login incorrect."}, "ERROR, Invalid response: [530] 530 Login incorrect."},
      {failure::InvalidSyntax{}, "ERROR, Response contains an invalid syntax"},
      {failure::ResponseTooLong{65536}, "ERROR, Response too long: more than 65536 bytes"},
      {failure::LineBreakInCommand{}, "ERROR, Invalid command: it holds a line break"},
      {failure::InvalidAddress{"227 Entering Passive Mode"}, "ERROR, Invalid address: 227 Entering Passive Mode"},
      {failure::DataConnectionOpen{}, "ERROR, Data connection is already open"},
      {failure::ListingTooLong{67108864}, "ERROR, Listing too long: more than 67108864 bytes"},
      // A failure quoted inside another, as the FTP login and folder change quote the client's.
      {failure::Tls{{}, failure::cause_of(failure::Secure{"bad record mac"})}, "ERROR, TLS: Secure error: bad record mac"},
      {failure::FolderRefused{"pub/in", {}, failure::cause_of(failure::InvalidResponse{550, "550 No"})},
       "ERROR, pub/in: Invalid response: [550] 550 No"},
      // The HTTP client's failures: the URL, the cause, and the URL first asked for when redirected.
      {failure::Http{"http://h/a.zip", failure::StatusCode{404}, {}, false}, "ERROR, http://h/a.zip: status code 404"},
      {failure::Http{"http://h/a.zip", failure::StatusCode{404}, "http://h/old.zip", false},
       "ERROR, http://h/a.zip: status code 404 (redirected from http://h/old.zip)"},
      {failure::Http{"http://h/a", "Could not resolve host: h", {}, false}, "ERROR, http://h/a: Could not resolve host: h"},
      {failure::Http{"http://h/a", std::error_code(EMFILE, std::system_category()), {}, true},
       "ERROR, http://h/a: Too many open files"},
      {failure::Http{"http://h/a", failure::NoDataReceived{std::chrono::milliseconds(10'000)}, {}, true},
       "ERROR, http://h/a: operation timed out, no data received for 10000 milliseconds"},
      {failure::Http{"http://h/a", failure::Stalled{}, {}, true},
       "ERROR, http://h/a: the server stalled: fewer than 1024 bytes received in 120 s"},
      {failure::Http{"http://h/a", failure::NoLocation{302}, {}, false},
       "ERROR, http://h/a: status code 302 without a Location to follow"},
      {failure::Http{"http://h/a", failure::TooManyRedirects{5}, "http://h/0", false},
       "ERROR, http://h/a: too many redirects, at most 5 are followed (redirected from http://h/0)"},
      {failure::Http{"http://h/a", failure::RedirectRefused::not_http, {}, false},
       "ERROR, http://h/a: redirect to a URL that is not HTTP or HTTPS"},
      {failure::Http{"https://h/a", failure::RedirectRefused::https_to_http, {}, false},
       "ERROR, https://h/a: redirect from HTTPS to HTTP refused"},
      {failure::Http{"http://h/d/", failure::NotHtml{"application/json"}, {}, false},
       "ERROR, http://h/d/: the folder page is not HTML (Content-Type application/json), its links cannot be read"},
      {failure::HttpFolder{"http://h/d/"}, "ERROR, http://h/d/ is a folder"},
      {failure::HttpClientNotMade{}, "ERROR, HTTP client could not be created"},
      {failure::FolderPageTooLarge{}, "ERROR, folder page too large"},
      // The engine's, around a transfer.
      {failure::TransferUnexpected{}, "ERROR, unexpected failure of the transfer"},
      {failure::SealedPassword{"/var/lib/q/key"},
       "ERROR, the stored password cannot be opened with the key file /var/lib/q/key"},
      {failure::JobThread{system_error(EAGAIN)}, "ERROR, job thread: Resource temporarily unavailable"},
  };
  // Variant indices seen so far; a set drops repeats, so after the loop its size is the number of
  // distinct kinds the table covers.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    // Tags any failure below with the expected text, so a failing row names itself in the output.
    SCOPED_TRACE(c.text);
    // The rendered text must match byte for byte; a failed row is reported and the loop goes on to
    // the next one.
    EXPECT_EQ(failure_text(c.failure), c.text);
    // Records which alternative this row is. For example, the four Connection rows all insert the
    // same index, which counts once.
    kinds.insert(c.failure.index());
  }
  // A new kind of failure gets its row here, so that this table stays the list of the texts.
  EXPECT_EQ(kinds.size(), std::variant_size_v<TransferFailure>);
}

// A failure turned into a whole outcome: its message is the failure's own text, and every other
// part shows that no file was handled.
TEST(TransferFailure, OutcomeOfAFailureAsAWhole) {
  // With Tls{"x"}, the message becomes "ERROR, TLS: x", the same as the "TLS: " prefix in the
  // table above. The details stay empty, ok is false, and failed_files is 0, because the failure
  // is not counted against any file.
  const TransferOutcome outcome = failed_outcome(failure::Tls{"x"});
  EXPECT_EQ(outcome.message, "ERROR, TLS: x");
  EXPECT_TRUE(outcome.details.empty());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failed_files, 0u);
}

}  // namespace
}  // namespace qmr::transfer
