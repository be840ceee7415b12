/*
 * Tests wildcard_match, in which * matches any run of characters, ? exactly one character and #
 * one ASCII digit, together with to_match_chars and has_wildcards. Both sides are compared as code
 * points. With ignore_case each character is lower-cased on its own, and each ill-formed UTF-8
 * piece becomes U+FFFD, so one ? matches it and any two such pieces are equal. A recursive
 * reference matcher, which tries every length for each star, checks wildcard_match on random short
 * patterns.
 */
#include "qmr-domain/matcher.hpp"

#include <random>

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

struct MatchCase {
  std::string_view pattern;
  std::string_view name;
  bool matches;
};

void run_cases(std::initializer_list<MatchCase> cases, bool ignore_case) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.name));
    EXPECT_EQ(wildcard_match(c.pattern, c.name, ignore_case), c.matches);
  }
}

// Run with ignore_case set, which is why report.TXT matches *.txt. A # in the pattern matches only
// a digit, never a literal #. Cases such as "*ab" against "aab" need the star to take one more
// character after a partial match fails.
TEST(WildcardMatch, Wildcards) {
  run_cases(
      {
          {"*.txt", "report.TXT", true},
          {"*.txt", ".txt", true},
          {"*.txt", "report.txt.bak", false},
          {"*.txt", "a.txt.txt", true},
          {"data_####.csv", "data_2026.csv", true},
          {"data_####.csv", "data_20a6.csv", false},
          {"data_####.csv", "data_202.csv", false},
          {"?", "a", true},
          {"?", "", false},
          {"?", "ab", false},
          {"?", "\xc3\xa4", true},  // one character, two bytes
          {"*", "", true},
          {"**", "", true},
          {"*", "anything at all", true},
          {"**", "x", true},
          {"", "", true},
          {"", "a", false},
          {"a*b*c", "abc", true},
          {"a*b*c", "aXbYc", true},
          {"a*b*c", "abbc", true},
          {"a*b*c", "acb", false},
          {"*#", "file1", true},
          {"*#", "file", false},
          {"#", "#", false},
          {"?", "#", true},
          {"*", "#", true},
          {"a*", "a", true},
          {"*a*a*a", "aaaaXa", true},
          {"*ab", "aab", true},
          {"*aab", "aaab", true},
          {"x*y", "x", false},
          {"#", "\xd9\xa3", false},  // an Arabic-Indic three is no ASCII digit
      },
      true);
}

// First case-sensitive, where Ä and ä differ, then with ignore_case.
TEST(WildcardMatch, Case) {
  run_cases(
      {
          {"report", "REPORT", false},
          {"report", "report", true},
          {"Ä*", "Änderung", true},
          {"ä*", "Änderung", false},
      },
      false);
  run_cases(
      {
          {"report", "REPORT", true},
          {"Ä", "ä", true},
          {"ä", "Ä", true},
          {"ΣΟΦΙΑ", "σοφια", true},
          {"*Σ", "ΟΔΟΣ", true},  // no final-sigma context: both become σ
          {"*σ", "ΟΔΟΣ", true},
          {"straße", "STRASSE", false},  // lower-case mapping, not case folding
          {"İ", "i\xcc\x87", true},      // U+0130 lower-cases to two characters
          {"İ", "i", false},
          {"?", "İ", false},  // ... and then needs two
          {"??", "İ", true},
          {"K", "\xe2\x84\xaa", true},  // KELVIN SIGN lower-cases to k
      },
      true);
}

TEST(WildcardMatch, InvalidUtf8) {
  // Each ill-formed piece is one replacement character: it is one "?" and equals itself.
  run_cases(
      {
          {"?", "\xff", true},
          {"??", "\xe2\x82", false},  // truncated sequence: one piece
          {"?", "\xe2\x82", true},
          {"??", "\xc0\xaf", true},  // overlong: two pieces
          {"a?b",
           "a\xed\xa0\x80"
           "b",
           false},  // a surrogate: three pieces
          {"a???b",
           "a\xed\xa0\x80"
           "b",
           true},
          {"*.txt", "\xfe\xfe.txt", true},
          {"\xff", "\xfe", true},
      },
      true);
  // A 4-byte sequence cut short at the end becomes one U+FFFD; a complete one decodes to its
  // single code point even when lower-casing.
  EXPECT_EQ(to_match_chars("a\xf0\x9f\x98", false), (std::vector<char32_t>{U'a', 0xfffd}));
  EXPECT_EQ(to_match_chars("\xf0\x9f\x98\x80", true), (std::vector<char32_t>{0x1f600}));
}

// Without lower-casing the code points pass unchanged; with it, "İI" yields three code points from
// two characters.
TEST(MatchChars, LowerCaseMapping) {
  EXPECT_EQ(to_match_chars("AbÄ", false), (std::vector<char32_t>{U'A', U'b', U'Ä'}));
  EXPECT_EQ(to_match_chars("AbÄ", true), (std::vector<char32_t>{U'a', U'b', U'ä'}));
  EXPECT_EQ(to_match_chars("İI", true), (std::vector<char32_t>{U'i', 0x307, U'i'}));
  EXPECT_EQ(to_match_chars("", true), (std::vector<char32_t>{}));
}

// Only *, ? and # count; a name without them, including the empty one, has none.
TEST(HasWildcards, Cases) {
  EXPECT_FALSE(has_wildcards("backup.zip"));
  EXPECT_FALSE(has_wildcards(""));
  EXPECT_TRUE(has_wildcards("backup_#.zip"));
  EXPECT_TRUE(has_wildcards("b?.zip"));
  EXPECT_TRUE(has_wildcards("*.zip"));
}

// Matching by exhaustive search over where each star ends, as the definition of the pattern
// characters reads.
bool matches_by_search(std::u32string_view p, std::u32string_view n) {
  // An empty pattern matches only an empty name.
  if (p.empty()) return n.empty();
  // A star tries every split, from taking nothing up to taking the whole rest of the name.
  if (p[0] == U'*') {
    for (std::size_t k = 0; k <= n.size(); ++k) {
      if (matches_by_search(p.substr(1), n.substr(k))) return true;
    }
    return false;
  }
  if (n.empty()) return false;
  // ? takes any code point, # only '0' to '9', and anything else must be equal.
  const bool one = p[0] == U'?' || (p[0] == U'#' ? (n[0] >= U'0' && n[0] <= U'9') : p[0] == n[0]);
  return one && matches_by_search(p.substr(1), n.substr(1));
}

// The fixed seed makes a failure reproducible. Small alphabets make matches frequent, and names
// contain # and * to check that they are literal there. All bytes are ASCII, so widening byte by
// byte gives the same code points the matcher decodes.
TEST(WildcardMatch, AgreesWithExhaustiveSearch) {
  std::mt19937 rng(104);
  const char pattern_chars[] = "ab1*?#";
  const char name_chars[] = "ab1#*";
  for (int i = 0; i < 20'000; ++i) {
    std::string p, n;
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) p += pattern_chars[rng() % 6];
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) n += name_chars[rng() % 5];
    const std::u32string up(p.begin(), p.end()), un(n.begin(), n.end());
    ASSERT_EQ(wildcard_match(p, n, false), matches_by_search(up, un)) << p << " ~ " << n;
  }
}

}  // namespace
}  // namespace qmr::domain
