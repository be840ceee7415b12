#include "qmr-transfer/transfer_failure.hpp"

#include <fmt/format.h>

#include "qmr-transfer/shown_url.hpp"

namespace qmr::transfer {

namespace {

struct Text {
  std::string operator()(const failure::InvalidUrl& f) const {
    return fmt::format("ERROR, URL non valido: {}", url_without_credentials(f.source));
  }
  std::string operator()(const failure::UnknownMode& f) const {
    return fmt::format("ERROR, unknown job mode {}", f.mode);
  }
  std::string operator()(const failure::OutOfMemory&) const { return "ERROR, out of memory"; }
  std::string operator()(const failure::Exception& f) const { return fmt::format("ERROR, {}", f.what); }
  std::string operator()(const failure::Unexpected&) const { return "ERROR, unexpected failure"; }
  std::string operator()(const failure::UploadRefused&) const { return std::string(kUploadRefused); }
  std::string operator()(const failure::NoFileToCopy&) const { return "ERROR, no file to copy"; }
  std::string operator()(const failure::CopyFolderNotCreated& f) const {
    return fmt::format("ERROR,  Creating folder {}: {}", f.folder, f.error.message());
  }
  std::string operator()(const failure::FolderNotCreated& f) const {
    return fmt::format("ERROR, Creating folder {}: {}", f.folder, f.error.message());
  }
  std::string operator()(const failure::System& f) const { return fmt::format("ERROR, {}", f.error.message()); }
  std::string operator()(const failure::RefusedLink& f) const {
    return fmt::format("ERROR, Not following {}: a symbolic link of another user in a shared folder", f.link);
  }
  std::string operator()(const failure::CopyingFile&) const { return "ERROR, Copying file"; }
  std::string operator()(const failure::NoMatchingFiles&) const { return "ERROR, No matching files found"; }
  std::string operator()(const failure::Client& f) const { return fmt::format("ERROR, {}", f.text); }
  std::string operator()(const failure::ConnectionLost& f) const { return fmt::format("ERROR, {}", f.cause); }
  std::string operator()(const failure::Tls& f) const { return fmt::format("ERROR, TLS: {}", f.text); }
  std::string operator()(const failure::HostNotResolved& f) const {
    return fmt::format("ERROR, {}: {}", f.host, f.text);
  }
  std::string operator()(const failure::HostNotFound& f) const {
    return fmt::format("ERROR, {}: indirizzo non trovato", f.host);
  }
  std::string operator()(const failure::FolderRefused& f) const {
    return fmt::format("ERROR, {}: {}", f.folder, f.reply);
  }
};

}  // namespace

std::string failure_text(const TransferFailure& failure) { return std::visit(Text{}, failure); }

TransferOutcome failed_outcome(const TransferFailure& failure) {
  return TransferOutcome{failure_text(failure), {}, false};
}

}  // namespace qmr::transfer
