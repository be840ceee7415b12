#include "qmr-transfer/ftp/download.hpp"

namespace qmr::transfer::ftp {

// First form, until the FTP client lands: a clear failure rather than a pretended success.
TransferOutcome ftp_download(const WorkItem&, const ProgressCallback&) {
  return TransferOutcome{"ERROR, FTP download not available in this build", {}, false};
}

}  // namespace qmr::transfer::ftp
