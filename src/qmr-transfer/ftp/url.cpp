#include "qmr-transfer/ftp/url.hpp"

namespace qmr::transfer::ftp {

// First form: recognises nothing until the FTP client lands.
bool is_ftp_url(std::string_view) { return false; }

}  // namespace qmr::transfer::ftp
