// FTP URLs: ftp:// and ftps:// (scheme without regard to ASCII case).
#pragma once

#include <string_view>

namespace qmr::transfer::ftp {

bool is_ftp_url(std::string_view text);

}  // namespace qmr::transfer::ftp
