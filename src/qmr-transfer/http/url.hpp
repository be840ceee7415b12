// The scheme test for HTTP and HTTPS URLs: the dispatch picks the HTTP download by it, and
// the HTTP client follows a redirect only to a URL that passes it.
//
//   is_http_url("HTTPS://srv/a.zip")   // true
//   is_http_url(" http://srv/a.zip")   // false: nothing is trimmed
#pragma once

#include <string_view>

#include "qmr-domain/ascii_case.hpp"

namespace qmr::transfer {

// True when the text begins with "http://" or "https://", ASCII case ignored, not trimmed.
inline bool is_http_url(std::string_view text) {
  return domain::starts_with_ignoring_ascii_case(text, "http://") ||
         domain::starts_with_ignoring_ascii_case(text, "https://");
}

}  // namespace qmr::transfer
