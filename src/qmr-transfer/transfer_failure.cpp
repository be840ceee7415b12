#include "qmr-transfer/transfer_failure.hpp"

#include <utility>

#include <fmt/format.h>

#include "qmr-transfer/shown_url.hpp"

namespace qmr::transfer {

namespace failure {

Cause cause_of(TransferFailure failure) { return std::make_shared<const TransferFailure>(std::move(failure)); }

}  // namespace failure

namespace {

// The parts of a cause, each as its text.
struct CauseText {
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(const std::error_code& error) const { return error.message(); }
  std::string operator()(const failure::Stalled& f) const { return stall_text(f.limit); }
  std::string operator()(const failure::Closed&) const { return "connection closed by the server"; }
  std::string operator()(const failure::CertificateRefused& f) const {
    return fmt::format("certificate verify failed: {}", f.reason);
  }
  std::string operator()(const failure::ClosedInHandshake&) const { return "connection closed during the handshake"; }
  std::string operator()(const failure::NoDataReceived& f) const {
    return fmt::format("operation timed out, no data received for {} milliseconds", f.timeout.count());
  }
  std::string operator()(const failure::StatusCode& f) const { return fmt::format("status code {}", f.status); }
  std::string operator()(const failure::NoLocation& f) const {
    return fmt::format("status code {} without a Location to follow", f.status);
  }
  std::string operator()(const failure::TooManyRedirects& f) const {
    return fmt::format("too many redirects, at most {} are followed", f.most);
  }
  std::string operator()(failure::RedirectRefused f) const {
    return f == failure::RedirectRefused::not_http ? "redirect to a URL that is not HTTP or HTTPS"
                                                   : "redirect from HTTPS to HTTP refused";
  }
  std::string operator()(const failure::NotHtml& f) const {
    return fmt::format("the folder page is not HTML (Content-Type {}), its links cannot be read", f.content_type);
  }
};

template <typename... Causes>
std::string cause_text(const std::variant<Causes...>& cause) {
  return std::visit(CauseText{}, cause);
}

// A quoted failure's text, else the record's own.
std::string quoted(const failure::Cause& cause, const std::string& text) {
  return cause ? failure_reason(*cause) : text;
}

// Every text after the "ERROR, " that the job log puts before it.
struct Reason {
  std::string operator()(const failure::InvalidUrl& f) const {
    return fmt::format("URL non valido: {}", url_without_credentials(f.source));
  }
  std::string operator()(const failure::UnknownMode& f) const { return fmt::format("unknown job mode {}", f.mode); }
  std::string operator()(const failure::OutOfMemory&) const { return "out of memory"; }
  std::string operator()(const failure::Exception& f) const { return f.what; }
  std::string operator()(const failure::Unexpected&) const { return "unexpected failure"; }
  std::string operator()(const failure::UploadRefused&) const {
    return std::string(kUploadRefused.substr(std::string_view("ERROR, ").size()));
  }
  std::string operator()(const failure::NoFileToCopy&) const { return "no file to copy"; }
  std::string operator()(const failure::CopyFolderNotCreated& f) const {
    return fmt::format(" Creating folder {}: {}", f.folder, f.error.message());
  }
  std::string operator()(const failure::FolderNotCreated& f) const {
    return fmt::format("Creating folder {}: {}", f.folder, f.error.message());
  }
  std::string operator()(const failure::System& f) const { return f.error.message(); }
  std::string operator()(const failure::RefusedLink& f) const {
    return fmt::format("Not following {}: a symbolic link of another user in a shared folder", f.link);
  }
  std::string operator()(const failure::CopyingFile&) const { return "Copying file"; }
  std::string operator()(const failure::NoMatchingFiles&) const { return "No matching files found"; }
  std::string operator()(const failure::Client& f) const { return f.text; }
  std::string operator()(const failure::ConnectionLost& f) const { return cause_text(f.cause); }
  std::string operator()(const failure::Tls& f) const { return fmt::format("TLS: {}", quoted(f.cause, f.text)); }
  std::string operator()(const failure::HostNotResolved& f) const { return fmt::format("{}: {}", f.host, f.text); }
  std::string operator()(const failure::HostNotFound& f) const {
    return fmt::format("{}: indirizzo non trovato", f.host);
  }
  std::string operator()(const failure::FolderRefused& f) const {
    return fmt::format("{}: {}", f.folder, quoted(f.cause, f.reply));
  }
  std::string operator()(const failure::Connection& f) const {
    return fmt::format("Connection error: {}", cause_text(f.cause));
  }
  std::string operator()(const failure::Secure& f) const { return fmt::format("Secure error: {}", cause_text(f.cause)); }
  std::string operator()(const failure::InvalidResponse& f) const {
    return fmt::format("Invalid response: [{}] {}", f.code, f.reply);
  }
  std::string operator()(const failure::InvalidSyntax&) const { return "Response contains an invalid syntax"; }
  std::string operator()(const failure::ResponseTooLong& f) const {
    return fmt::format("Response too long: more than {} bytes", f.limit);
  }
  std::string operator()(const failure::LineBreakInCommand&) const { return "Invalid command: it holds a line break"; }
  std::string operator()(const failure::InvalidAddress& f) const { return fmt::format("Invalid address: {}", f.reply); }
  std::string operator()(const failure::DataConnectionOpen&) const { return "Data connection is already open"; }
  std::string operator()(const failure::ListingTooLong& f) const {
    return fmt::format("Listing too long: more than {} bytes", f.limit);
  }
  std::string operator()(const failure::Http& f) const {
    std::string text = fmt::format("{}: {}", f.url, cause_text(f.cause));
    // A failure met after a redirect also names the URL first asked for, which is the one
    // the operator wrote.
    if (!f.first_url.empty()) text += fmt::format(" (redirected from {})", f.first_url);
    return text;
  }
  std::string operator()(const failure::HttpFolder& f) const { return fmt::format("{} is a folder", f.url); }
  std::string operator()(const failure::HttpClientNotMade&) const { return "HTTP client could not be created"; }
  std::string operator()(const failure::FolderPageTooLarge&) const { return "folder page too large"; }
  std::string operator()(const failure::TransferUnexpected&) const { return "unexpected failure of the transfer"; }
  std::string operator()(const failure::SealedPassword& f) const {
    return fmt::format("the stored password cannot be opened with the key file {}", f.key_file);
  }
  std::string operator()(const failure::JobThread& f) const {
    return fmt::format("job thread: {}", f.error.message());
  }
};

}  // namespace

std::string failure_reason(const TransferFailure& failure) { return std::visit(Reason{}, failure); }

std::string failure_text(const TransferFailure& failure) { return "ERROR, " + failure_reason(failure); }

TransferOutcome failed_outcome(const TransferFailure& failure) {
  return TransferOutcome{failure_text(failure), {}, false};
}

}  // namespace qmr::transfer
