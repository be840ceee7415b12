// Text from outside (pages, listings, hand-edited logs, browser input, arguments): UTF-8
// stepping, validity and lossy repair, white space, hexadecimal digits, and base64.
#include "qmr-domain/text.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qmr::domain {
namespace {

// The expected text holds one U+FFFD per maximal ill-formed subpart. A lead byte followed by only
// some of its allowed continuations becomes one replacement. A byte that can neither start a
// sequence nor continue the one before it gets its own, so the overlong, surrogate and above-range
// cases give one per byte.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    // This label goes to SCOPED_TRACE, so a failure names its case and not only the loop's line.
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
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
  }
}

// This test is seen from the input side: the trace prints the raw input. The NUL case builds both
// strings with an explicit length of 3, because a literal taken as const char* would end at the
// NUL.
TEST(Utf8Lossy, KeepsValidTextAndNulBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"gi\xC3\xB9 \xE2\x82\xAC \xF0\x9F\x98\x80", "gi\xC3\xB9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                // cut at the end
      {"\xE2\x82(", "\xEF\xBF\xBD("},                            // maximal subpart is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", std::string("\xEF\xBF\xBD") + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

// Each read moves past one character, or past one maximal ill-formed subpart read as U+FFFD,
// and the validity test agrees with the lossy repair.
TEST(Utf8Stepping, ReadsCharactersAndJudgesValidity) {
  struct Case {
    const char* what;
    std::string bytes;
    // Each scalar value the stepping returns, in order, with U+FFFD wherever an ill-formed subpart
    // was passed over.
    std::vector<char32_t> chars;
    // What is_valid_utf8 must answer, true exactly for the cases whose chars hold no U+FFFD.
    bool valid;
  } cases[] = {
      {"empty", "", {}, true},
      {"ascii and NUL", std::string("a\0", 2), {U'a', U'\0'}, true},
      {"two to four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", {U'\u00E4', U'\u20AC', U'\U0001F600'}, true},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", {U'\U0010FFFF'}, true},
      {"lone continuation", "\x80", {U'\uFFFD'}, false},
      {"C0 and C1 leads", "\xC0\x80\xC1\xBF", {U'\uFFFD', U'\uFFFD', U'\uFFFD', U'\uFFFD'}, false},
      {"three-byte overlong", "\xE0\x9F\xBF", {U'\uFFFD', U'\uFFFD', U'\uFFFD'}, false},
      {"surrogate", "\xED\xBF\xBF", {U'\uFFFD', U'\uFFFD', U'\uFFFD'}, false},
      {"four-byte overlong", "\xF0\x8F\xBF\xBF", {U'\uFFFD', U'\uFFFD', U'\uFFFD', U'\uFFFD'}, false},
      {"lead above F4", "\xF5\x80", {U'\uFFFD', U'\uFFFD'}, false},
      {"cut before a blank", "\xF0\x9F\x98 ", {U'\uFFFD', U' '}, false},
      {"cut at the end", "z\xE2\x82", {U'z', U'\uFFFD'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char32_t> read;
    // next_utf8_char reads at pos and moves pos past what it read, and the loop relies on each
    // call moving it forward.
    std::size_t pos = 0;
    while (pos < c.bytes.size()) read.push_back(next_utf8_char(c.bytes, pos));
    // pos must land exactly on the end, so a sequence cut off there is consumed without stepping
    // past the size.
    EXPECT_EQ(pos, c.bytes.size());
    EXPECT_EQ(read, c.chars);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // This links the checker to the repair: text is valid exactly when utf8_lossy returns it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), utf8_lossy(c.bytes) == c.bytes);
    std::string joined;
    // The callback gets each decoded character with the raw bytes it came from, and only the raw
    // span is joined here.
    for_each_utf8_char(c.bytes, [&](char32_t, std::string_view raw) { joined += raw; });
    EXPECT_EQ(joined, c.bytes);  // the visited bytes cover the text exactly
  }
}

TEST(Utf8Append, EncodesEachLengthAndReadsBack) {
  // These values sit at the length boundaries. 7F and 80 split one and two bytes, and 7FF and 800
  // split two and three. U+FFFD is a three-byte value, U+10000 is the first four-byte one, and
  // U+10FFFF is the largest scalar value.
  for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    // The cast gives the trace a number, since a char32_t cannot be streamed as a character.
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string out;
    append_utf8(out, c);
    EXPECT_TRUE(is_valid_utf8(out));
    std::size_t pos = 0;
    EXPECT_EQ(next_utf8_char(out, pos), c);
    EXPECT_EQ(pos, out.size());
  }
}

// Unicode white space is the White_Space property, never a byte that is not UTF-8; the ASCII
// trims take only the blanks they are given.
TEST(WhiteSpace, TrimsUnicodeAndAsciiBlanks) {
  struct Case {
    const char* what;
    std::string text;
    std::string both;
    // Expected after trimming only the end, so leading white space remains.
    std::string end;
  } cases[] = {
      {"nothing to trim", "a b", "a b", "a b"},
      {"all blank", " \t\r\n\v\f", "", ""},
      {"NEL, no-break and ideographic spaces", "\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "\xC2\x85\xC2\xA0x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x", "\xE2\x80\xA8x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"a cut no-break space is kept", "\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim_white_space(c.text), c.both);
    EXPECT_EQ(trim_white_space_end(c.text), c.end);
  }
  // U+FFFD is not white space even though broken bytes read as it. static_cast<char32_t>(-1), far
  // above any scalar value, must also answer false.
  EXPECT_FALSE(is_white_space(U'\uFFFD'));
  EXPECT_FALSE(is_white_space(static_cast<char32_t>(-1)));

  struct AsciiCase {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  } ascii[] = {
      {" \tgzip, br\t ", kHttpBlanks, "gzip, br"},
      {"\r\nvalue\r\n", kHttpBlanks, "\r\nvalue\r\n"},
      {" \r\n<x>\t", kXmlBlanks, "<x>"},
      {"\v\fok\v", kXmlBlanks, "\v\fok\v"},
      {"\v\f ok \r\n", kAsciiBlanks, "ok"},
      {"\xC2\xA0ok", kAsciiBlanks, "\xC2\xA0ok"},
      {"   ", kAsciiBlanks, ""},
  };
  // kHttpBlanks removes space and tab but keeps CR and LF, and kXmlBlanks removes those four but
  // keeps VT and FF. kAsciiBlanks removes all six. A byte outside the set, such as the first byte
  // of a no-break space, stops the trim.
  for (const auto& c : ascii) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_ascii(c.text, c.blanks), c.trimmed);
  }
}

// The bytes either side of each digit range are no digits, nor is a byte above 7F.
TEST(HexDigit, ValuesBothCasesAndRefusesTheNeighbours) {
  struct Case {
    char c;
    // -1 marks a byte that is not a hexadecimal digit.
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},    {'/', -1},
      {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\xB0', -1}, {'\0', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hex_digit_value(c.c), c.value);
  }
}

// Each case must round-trip. Inputs of 1, 2 and 3 bytes give two, one and no "=" padding
// characters, and the last case covers a NUL and bytes above 7F.
TEST(Base64, EncodesAndDecodesPaddedText) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"user:p\xC3\xA4ss", "dXNlcjpww6Rzcw=="},
      {std::string("\0\xFF\xFE\x3E\x3F", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::optional<std::string>(c.bytes));
  }
  // Decoding is strict. Short or missing padding, data after padding, "=" inside a group, a
  // character outside the standard alphabet such as "-", and a trailing newline each give nullopt.
  for (const std::string_view bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9-", "Zm=v", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace qmr::domain
