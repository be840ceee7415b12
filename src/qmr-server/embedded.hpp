// The three files of the web page, held in the executable. They are embedded at build time
// from src/qmr-server/web/ (cmake/QmrEmbed.cmake), so the program needs no files beside it.
#pragma once

#include <string_view>

namespace qmr::server::embedded {

std::string_view index_html();  // with the version placeholders, see index_page()
std::string_view style_css();
std::string_view app_js();

}  // namespace qmr::server::embedded
