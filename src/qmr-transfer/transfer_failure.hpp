// Why a transfer (or one file of it) failed, as a value: what went wrong and the parts its
// text is made of (the system's error, the server's or a client's text, the URL, the folder,
// the host). `failure_text` is the one place that turns it into the "ERROR, ..." text of the
// job log; the operations build these values and the text is made when the outcome (or a
// file's result line) is written.
//
//   failure_text(failure::NoMatchingFiles{})                  // "ERROR, No matching files found"
//   failure_text(failure::Tls{"Secure error: bad record"})    // "ERROR, TLS: Secure error: bad record"
//   failure_text(failure::InvalidUrl{"ftp://u:p@h:x/a"})      // "ERROR, URL non valido: ftp://h:x/a"
//   failed_outcome(failure::NoFileToCopy{})                   // {"ERROR, no file to copy", {}, false}
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

// The message of every upload: uploads are stored and scheduled but never carried out.
inline constexpr std::string_view kUploadRefused = "ERROR, upload not supported";

namespace failure {

// A source that no transfer can read; the text never shows its user and password.
struct InvalidUrl {
  std::string source;  // as written
};
// A job mode outside the four known ones.
struct UnknownMode {
  unsigned mode = 0;
};
struct OutOfMemory {};
// An exception that an operation let out.
struct Exception {
  std::string what;
};
// Anything else that an operation let out.
struct Unexpected {};
struct UploadRefused {};
// A local copy whose source pattern matched no file.
struct NoFileToCopy {};
// The local copy's destination folder could not be made. Its text has always had two blanks
// after the comma, unlike the download's FolderNotCreated, and job logs show it that way.
struct CopyFolderNotCreated {
  std::string folder;  // as shown
  std::error_code error;
};
// A download's destination folder could not be made.
struct FolderNotCreated {
  std::string folder;
  std::error_code error;
};
// A system call failed: the system's text alone.
struct System {
  std::error_code error;
};
// A destination reached through a symbolic link of another user in a shared folder.
struct RefusedLink {
  std::string link;
};
// The finished file could not be put in its destination's place.
struct CopyingFile {};
// An FTP folder whose listing holds no file matching the pattern.
struct NoMatchingFiles {};
// The FTP or the HTTP client's own text ("Connection error: ...", "Invalid response: ...",
// "{url}: status code 404").
struct Client {
  std::string text;
};
// A file's data connection failed while it was read: only the cause, without the client's
// "Connection error: " before it.
struct ConnectionLost {
  std::string cause;
};
// The TLS set-up or the protection of an FTP session failed; `text` is the TLS layer's or
// the client's.
struct Tls {
  std::string text;
};
// The host name could not be resolved: the resolver's text.
struct HostNotResolved {
  std::string host;
  std::string text;
};
// The resolver answered with no usable address.
struct HostNotFound {
  std::string host;
};
// The FTP server would not change to the URL's folder.
struct FolderRefused {
  std::string folder;
  std::string reply;  // the client's text of the refusal
};

}  // namespace failure

using TransferFailure =
    std::variant<failure::InvalidUrl, failure::UnknownMode, failure::OutOfMemory, failure::Exception,
                 failure::Unexpected, failure::UploadRefused, failure::NoFileToCopy, failure::CopyFolderNotCreated,
                 failure::FolderNotCreated, failure::System, failure::RefusedLink, failure::CopyingFile,
                 failure::NoMatchingFiles, failure::Client, failure::ConnectionLost, failure::Tls,
                 failure::HostNotResolved, failure::HostNotFound, failure::FolderRefused>;

// The job log's text of the failure; it always starts with "ERROR, ".
std::string failure_text(const TransferFailure& failure);

// The outcome of a transfer that failed as a whole before any detail line.
TransferOutcome failed_outcome(const TransferFailure& failure);

}  // namespace qmr::transfer
