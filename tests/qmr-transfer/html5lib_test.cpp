// The folder-page reader held against Debian's html5lib: pages made from a seed (comments of
// every form, raw-text elements and script escapes, SVG and MathML with CDATA, character
// references, attribute forms, encodings declared every way, URL white space in targets),
// whose anchors the page decoding and the tokenizer must read as html5lib reads them.
//
// html5lib's own departures from the HTML standard, where the reader keeps to the standard
// (html5lib_pages.py marks them):
// - it keeps the anchors of a <template>'s contents in the tree; they are no part of the
//   page, and no link here;
// - it drops an <a> start tag inside a <select>, which the standard (and Chromium) keep.
// The generator closes every anchor but one left open at the end of a page: an anchor left
// open before an SVG, a template or another anchor is moved and copied by the tree builder's
// adoption agency, which this reader, building no tree, does not follow. It keeps away from
// what html5lib reads otherwise than the standard and that no mark could name: a <meta> that declares the encoding
// after the first 1,024 bytes (html5lib parses the page again), a meta that is cut off by that limit, and the five
// bytes that windows-1252 leaves undefined (Python's codec makes them U+FFFD, the standard C1 controls).
//
// The normal run reads a few hundred pages of one seed; a larger sweep by hand:
//   QMR_HTML5LIB_SEED=7 QMR_HTML5LIB_PAGES=20000 build/tests/qmr-transfer/qmr-transfer-html5lib-tests
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "qmr-test/files.hpp"
#include "qmr-test/temp_dir.hpp"
#include "qmr-test/test_paths.hpp"
#include "qmr-transfer/http/html_tokenizer.hpp"
#include "qmr-transfer/http/page_encoding.hpp"

namespace qmr::transfer {
namespace {

namespace fs = std::filesystem;

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string shown(const std::set<std::string>& hrefs) {
  std::string out;
  for (const auto& href : hrefs) out += fmt::format("\n  [{}]", href);
  return out;
}

TEST(Html5lib, AnchorsOfGeneratedPagesAreReadAsHtml5libReadsThem) {
  const long seed = env_number("QMR_HTML5LIB_SEED", 44);
  const long pages = env_number("QMR_HTML5LIB_PAGES", 300);
  qmr::test::TempDir folder;
  const std::string command = fmt::format("/usr/bin/python3 '{}' {} {} '{}'", qmr::test::test_path(QMR_HTML5LIB_PAGES),
                                          seed, pages, folder.path().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " failed: is python3-html5lib installed (scripts/setup)?";

  int disagreements = 0;
  for (long i = 0; i < pages && disagreements < 10; ++i) {
    const fs::path page = folder.path() / fmt::format("{}.html", i);
    const std::string type = qmr::test::read_file(folder.path() / fmt::format("{}.type", i));
    std::set<std::string> expected;
    std::istringstream lines(qmr::test::read_file(folder.path() / fmt::format("{}.expect", i)));
    for (std::string mark, hex; lines >> mark >> hex;)
      if (mark != "T") expected.insert(from_hex(hex));
    std::set<std::string> read;
    const std::string text =
        decoded_page(qmr::test::read_file(page), type.empty() ? std::nullopt : std::optional(type));
    for (auto& href : page_anchors(text)) read.insert(std::move(href));
    if (read != expected) {
      ++disagreements;
      ADD_FAILURE() << "seed " << seed << ", page " << page << " (Content-Type '" << type
                    << "')\nhtml5lib:" << shown(expected) << "\nours:" << shown(read);
    }
  }
}

}  // namespace
}  // namespace qmr::transfer
