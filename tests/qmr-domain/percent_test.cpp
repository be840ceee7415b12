// Percent escapes decoded to valid text.
#include "qmr-domain/percent.hpp"

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

TEST(PercentDecode, ReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("%E9"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%C3%A9t%c3%a9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(percent_decode("a%4"), "a%4");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  // A truncated sequence is one replacement; the byte that broke it is read again.
  EXPECT_EQ(percent_decode("%E2%82A"),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(percent_decode("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(PercentDecode, PlusIsABlankOnlyInFormValues) {
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(form_decode("a+b%2B%20c%"), "a b+ c%");
  EXPECT_EQ(form_decode("%C3%A9+%E9"), "\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace qmr::domain
