// The HTTP and HTTPS download of one work item: a single file or the matching links of a
// folder page.
#pragma once

#include <string_view>

#include "qmr-transfer/work_item.hpp"

namespace qmr::transfer {

bool is_http_url(std::string_view text);
TransferOutcome http_download(const WorkItem& item, const ProgressCallback& progress);

}  // namespace qmr::transfer
