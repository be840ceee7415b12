#include "qmr-transfer/http.hpp"

namespace qmr::transfer {

// First form, until the HTTP client lands: recognises nothing.
bool is_http_url(std::string_view) { return false; }

TransferOutcome http_download(const WorkItem&, const ProgressCallback&) {
  return TransferOutcome{"ERROR, HTTP download not available in this build", {}, false};
}

}  // namespace qmr::transfer
