#include "qmr-transfer/transfer.hpp"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "qmr-domain/text.hpp"
#include "qmr-transfer/application.hpp"
#include "qmr-transfer/copy.hpp"
#include "qmr-transfer/ftp/download.hpp"
#include "qmr-transfer/ftp/url.hpp"
#include "qmr-transfer/http/download.hpp"

namespace qmr::transfer {

namespace {

TransferOutcome download(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  // HTTP first: the order matters only for a text both would claim, and keeps one rule.
  if (is_http_url(item.source)) return http_download(item, progress, details);
  if (ftp::is_ftp_url(item.source)) return ftp::ftp_download(item, progress, details);
  return failed_outcome(failure::InvalidUrl{item.source});
}

TransferOutcome dispatch(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  using domain::JobMode;
  switch (item.mode) {
    case JobMode::download:
      return download(item, progress, details);
    case JobMode::upload:
      return refuse_upload(item, progress);
    case JobMode::file_copy:
      return copy_files(item, progress, details);
    case JobMode::application:
      return run_application(item, progress);
  }
  // Job modes are 0 to 3 by construction; anything else must not start a program.
  return failed_outcome(failure::UnknownMode{static_cast<unsigned>(item.mode)});
}

}  // namespace

TransferOutcome run_transfer(const WorkItem& item, const ProgressCallback& progress, const DetailCallback& details) {
  // The run thread must get an outcome for every item, whatever an operation runs into.
  try {
    return dispatch(item, progress, details);
  } catch (const std::bad_alloc&) {
    return failed_outcome(failure::OutOfMemory{});
  } catch (const std::exception& e) {
    return failed_outcome(failure::Exception{e.what()});
  } catch (...) {
    return failed_outcome(failure::Unexpected{});
  }
}

TransferOutcome refuse_upload(const WorkItem&, const ProgressCallback& progress) {
  progress(progress::Starting{domain::JobMode::upload});
  return failed_outcome(failure::UploadRefused{});
}

std::string progress_text(const TransferProgress& report) {
  struct Visitor {
    std::string operator()(const progress::Starting& p) const {
      switch (p.mode) {
        case domain::JobMode::download:
        case domain::JobMode::upload:
          return "Connecting....";
        case domain::JobMode::file_copy:
          return "Copying....";
        case domain::JobMode::application:
          break;
      }
      // An application's text, and any mode out of range: nothing is being connected or copied.
      return "Executing....";
    }
    std::string operator()(const progress::Bytes& p) const {
      return std::string(domain::trim_white_space_end(fmt::format("{} KB {}", p.total >> 10, p.label)));
    }
    std::string operator()(const progress::Text& p) const { return p.text; }
    std::string operator()(const progress::Percent& p) const {
      return std::string(domain::trim_white_space_end(fmt::format("{:.0f} % {}", p.percent, p.label)));
    }
  };
  return std::visit(Visitor{}, report);
}

}  // namespace qmr::transfer
