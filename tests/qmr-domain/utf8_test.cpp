// Making outside bytes (pages, listings, hand-edited logs, browser input) into valid text.
#include "qmr-domain/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

// One U+FFFD stands for each maximal ill-formed subpart. A lead byte cut short before its
// continuations are complete becomes one replacement. A byte that cannot begin or continue a
// sequence becomes one each, as in the overlong, surrogate and above-range cases.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"valid text unchanged", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one replacement", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since every case fails on the same line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
  }
}

// The NUL case is built with an explicit length of 3 on both sides, because a literal taken as
// const char* would stop at the NUL.
TEST(Utf8Lossy, KeepsValidTextAndNulBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"gi\xC3\xB9 \xE2\x82\xAC \xF0\x9F\x98\x80", "gi\xC3\xB9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                           // cut at the end
      {"\xE2\x82(", "\xEF\xBF\xBD("},                       // maximal subpart is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xF4\x90\x80\x80", std::string("\xEF\xBF\xBD") + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace qmr::domain
