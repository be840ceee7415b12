// Letter case of ASCII letters only: the bytes next to the letters and UTF-8 bytes that
// differ by the same bit never match.
#include "qmr-domain/ascii_case.hpp"

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

TEST(AsciiCase, OnlyAsciiLettersMatchAcrossCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Job_Name", "jOB_nAME", true},  {"", "", true}, {"ROW", "RO", false},
      {"@[`{", "`{@[", false},          // 0x40/0x60 and 0x5B/0x7B differ by the case bit
      {"\xC3\x81", "\xC3\xA1", false},  // Á and á are not folded
      {"\xC1", "\xE1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://host", "https://"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("http:", "http://"));
  EXPECT_EQ(ascii_lowered("A-Z \xC3\x81 @[]"), "a-z \xC3\x81 @[]");
}

}  // namespace
}  // namespace qmr::domain
