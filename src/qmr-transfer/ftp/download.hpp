// The FTP and FTP-over-TLS download of one work item.
#pragma once

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer::ftp {

TransferOutcome ftp_download(const WorkItem& item, const ProgressCallback& progress);

}  // namespace qmr::transfer::ftp
