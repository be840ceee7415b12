// Why a transfer (or one file of it) failed, as a value: what went wrong and the parts its
// text is made of (the system's error, the server's reply, the TLS layer's text, the URL, the
// folder, the host). It is the one failure shape of the package: the FTP client, the HTTP
// client, the downloads' steps and the engine's guard around a transfer all give these
// values, and `failure_text` is the one place that turns them into the "ERROR, ..." text of
// the job log, when the outcome (or a file's result line) is written.
//
//   failure_text(failure::NoMatchingFiles{})                  // "ERROR, No matching files found"
//   failure_text(failure::Tls{"Secure error: bad record"})    // "ERROR, TLS: Secure error: bad record"
//   failure_text(failure::InvalidUrl{"ftp://u:p@h:x/a"})      // "ERROR, URL non valido: ftp://h:x/a"
//   failed_outcome(failure::NoFileToCopy{})                   // {"ERROR, no file to copy", {}, false}
//   failure_reason(failure::InvalidResponse{550, "550 No"})   // "Invalid response: [550] 550 No"
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qmr-transfer/stall_guard.hpp"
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
// The host name could not be resolved: the resolver's text.
struct HostNotResolved {
  std::string host;
  std::string text;
};
// The resolver answered with no usable address.
struct HostNotFound {
  std::string host;
};
// A text as it stands, "ERROR, " before it. The clients no longer give one (each of their
// failures has its record below); it stays for a text that has no record of its own.
struct Client {
  std::string text;
};

// Why a connection of the FTP client could not be used: besides the TLS layer's text (a
// std::string) and the system's error, these two.
struct Closed {};  // "connection closed by the server"
struct Stalled {   // stall_text of the limit
  StallLimit limit;
};
using ConnectionCause = std::variant<std::string, std::error_code, Stalled, Closed>;

// A connection of the FTP client failed: "Connection error: {cause}".
struct Connection {
  ConnectionCause cause;
};
// A file's data connection failed while it was read: only the cause, without the client's
// "Connection error: " before it.
struct ConnectionLost {
  ConnectionCause cause;
};
// Why a TLS handshake failed: the TLS layer's text, the system's error, the certificate's
// refusal or the server's close.
struct CertificateRefused {
  std::string reason;  // "certificate verify failed: {reason}"
};
struct ClosedInHandshake {};  // "connection closed during the handshake"
using HandshakeCause = std::variant<std::string, std::error_code, CertificateRefused, ClosedInHandshake>;
// "Secure error: {cause}".
struct Secure {
  HandshakeCause cause;
};
// A reply code that the step does not accept: "Invalid response: [{code}] {reply}".
struct InvalidResponse {
  int code = 0;
  std::string reply;  // every line as received
};
// A reply that is no reply.
struct InvalidSyntax {};
struct ResponseTooLong {
  std::size_t limit = 0;
};
// A command that holds a line break (never quoted: it may hold the password).
struct LineBreakInCommand {};
// An address in a reply that cannot be read.
struct InvalidAddress {
  std::string reply;
};
struct DataConnectionOpen {};
struct ListingTooLong {
  std::size_t limit = 0;
};

// Why the HTTP client's request failed, after the URL and ": ".
struct NoDataReceived {  // the read time-out
  std::chrono::milliseconds timeout{0};
};
struct StatusCode {
  long status = 0;
};
struct NoLocation {  // a redirect without a Location
  long status = 0;
};
struct TooManyRedirects {
  int most = 0;
};
enum class RedirectRefused { not_http, https_to_http };
struct NotHtml {  // a folder page of another media type
  std::string content_type;
};
// libcurl's text (std::string), the system's error, or one of the above.
using HttpCause = std::variant<std::string, std::error_code, Stalled, NoDataReceived, StatusCode, NoLocation,
                               TooManyRedirects, RedirectRefused, NotHtml>;
// The HTTP client's failure of a request: "{url}: {cause}", then " (redirected from {first
// url})" when it was redirected.
struct Http {
  std::string url;        // as shown (url_without_credentials)
  HttpCause cause;
  std::string first_url;  // as shown; empty when the request was not redirected
  bool in_body = false;   // the final response came, its body could not be read to the end
};
// A request for a file answered by a folder.
struct HttpFolder {
  std::string url;  // as shown
};
// libcurl gave no handle.
struct HttpClientNotMade {};
// A folder page larger than the client holds.
struct FolderPageTooLarge {};

// A failure that the transfer's outcome quotes inside its own (a TLS set-up, a folder).
struct Tls;
struct FolderRefused;

// The engine caught what a transfer let out that was no exception.
struct TransferUnexpected {};
// A job's stored password that the key file cannot open.
struct SealedPassword {
  std::string key_file;
};
// No thread could be started for a run.
struct JobThread {
  std::error_code error;
};

}  // namespace failure

using TransferFailure = std::variant<
    failure::InvalidUrl, failure::UnknownMode, failure::OutOfMemory, failure::Exception, failure::Unexpected,
    failure::UploadRefused, failure::NoFileToCopy, failure::CopyFolderNotCreated, failure::FolderNotCreated,
    failure::System, failure::RefusedLink, failure::CopyingFile, failure::NoMatchingFiles, failure::Client,
    failure::ConnectionLost, failure::Tls, failure::HostNotResolved, failure::HostNotFound, failure::FolderRefused,
    failure::Connection, failure::Secure, failure::InvalidResponse, failure::InvalidSyntax, failure::ResponseTooLong,
    failure::LineBreakInCommand, failure::InvalidAddress, failure::DataConnectionOpen, failure::ListingTooLong,
    failure::Http, failure::HttpFolder, failure::HttpClientNotMade, failure::FolderPageTooLarge,
    failure::TransferUnexpected, failure::SealedPassword, failure::JobThread>;

namespace failure {

// The failure that another one quotes, held apart so that a failure can stand inside one.
using Cause = std::shared_ptr<const TransferFailure>;
Cause cause_of(TransferFailure failure);

// The TLS set-up or the protection of an FTP session failed: "TLS: " and the TLS layer's
// `text`, or the client's failure `cause` when there is one.
struct Tls {
  std::string text;
  Cause cause{};
};
// The FTP server would not change to the URL's folder: "{folder}: " and `reply`, or the
// client's failure `cause` when there is one.
struct FolderRefused {
  std::string folder;
  std::string reply;
  Cause cause{};
};

}  // namespace failure

// The job log's text of the failure; it always starts with "ERROR, ".
std::string failure_text(const TransferFailure& failure);

// The text without its "ERROR, ": what a detail line quotes of a failure ("Ignoring download
// for {url}. Unable to retrieve properties. {reason}", the failed implicit TLS attempt).
std::string failure_reason(const TransferFailure& failure);

// The outcome of a transfer that failed as a whole before any detail line.
TransferOutcome failed_outcome(const TransferFailure& failure);

}  // namespace qmr::transfer
