#include "qmr-domain/params.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "test_time.hpp"

namespace qmr::domain {
namespace {

using namespace testing;

const LocalDateTime kTuesday = at(2026, 3, 31, 14, 5, 9, 123'456'789);

std::string expand(std::string_view text, LocalDateTime when = kTuesday) {
  return expand_params(text, when, italian_date_names());
}

struct Case {
  std::string_view text;
  std::string_view result;
};

void run_cases(std::initializer_list<Case> cases, LocalDateTime when = kTuesday) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expand(c.text, when), c.result);
  }
}

TEST(ExpandParams, Renderings) {
  run_cases({
      {"F<yyyy><MM><dd>.txt", "F20260331.txt"},
      {"<d>/<M>/<yy>", "31/3/26"},
      {"<MMM> <MMMM> <ddd> <dddd>", "mar marzo mar martedì"},
      {"<dw> <DW>", "2 2"},
      {"<H>:<m>:<s>", "14:5:9"},
      {"<HH><mm><ss>", "140509"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  });
  run_cases({{"<d>.<M> <H>:<m>:<s> <HH><mm><ss> <yy> <ddd> <dw>", "1.1 0:0:0 000000 00 sab 6"}}, at(2000, 1, 1));
  run_cases({{"<yyyy>|<yy>", "170000"}}, at(1700, 7, 1));
}

TEST(ExpandParams, ShiftsAndTheirOrder) {
  run_cases({
      {"<dd-1>", "30"},
      {"<dd+1>", "01"},
      {"<MM+1><dd>", "0430"},
      {"<dd><dd+1>", "0101"},
      {"<dd>|<dd+1>", "3101"},
      {"<dd-1><MM+1>", "2904"},
      {"<yyyy-1><MM-1>", "202502"},
      {"<yy+74>", "00"},
      {"<dd+ 1 0>", "10"},
      {"<dd+\t1\xc2\xa0"
       "0>",
       "10"},  // tab and no-break space are white space too
      {"<dd+1x>", "01"},
      {"<dd+>", "31"},
      {"<dd+x>", "31"},
      {"<dd+-1>", "31"},
      {"<dw+3>", "2"},
      {"<dd-1>/<dd-1>", "30/30"},
      {"<dd-1>/<dd-2>", "30/<dd-2>"},
      {"<HH+1><mm-5><ss+51>", "150100"},  // forward: 15:06:00, then back to 15:01,
      {"<M+11>/<yyyy>", "2/2027"},        // 31 March + 11 months: 28 February 2027
      {"<MMMM-1> <ddd+2>", "marzo lun"},  // 2 April, then 2 March,
      {"<H+1 <MM>", "15"},                // the form runs to the first ">" and takes <MM> with it
      // The replacements are made one after the other: the first one completes the text of
      // the second one's placeholder, which is then replaced too.
      {"<dw-2><dw-<dw+>>", "22"},
  });
  run_cases({{"<H-1>/<dd>/<dddd>", "23/30/lunedì"}}, at(2026, 3, 31, 0, 30));
  run_cases({{"<MM+1><dd>", "0229"}, {"<yyyy+1><MM><dd>", "20250131"}}, at(2024, 1, 31));
}

TEST(ExpandParams, MalformedTextStaysAsItIs) {
  run_cases({
      {"<dd+1", "<dd+1"},
      {"<xx>", "<xx>"},
      {"<D><Y>", "<D><Y>"},
      {"<m><M>", "53"},
      {"a|b", "ab"},
      {"|", ""},
      {"||<dd>||", "31"},
      {"<<dd>>", "<31>"},
      {"<>", "<>"},
      {"<dd", "<dd"},
      {"\xff<dd>\xc3",
       "\xff"
       "31\xc3"},
      {"<dd+\xe2\x82"
       "1>",
       "31"},  // a broken sequence stops the digits
  });
}

TEST(ExpandParams, OffsetsThatCannotBeAppliedLeaveTheDateTime) {
  const Case cases[] = {
      {"<dd+100000000000>", "31"},
      {"<yyyy+178956971>", "2026"},  // 12 × offset is 2^31 months or more
      {"<M-2147483648>", "3"},
      {"<M+2147483647>", "3"},  // fits 32 bits, but not the representable years
      {"<yyyy+7974>", "2026"},  // beyond 9999
      {"<yyyy-2026>", "2026"},  // there is no year 0
      {"<ss+9223372036854775807>", "09"},
      {"<ss+9223372036854775808>", "09"},  // beyond 64 bits reads as 0
      {"<ss-99999999999999999999999>", "09"},
      {"<s+315537897600>", "9"},  // ten thousand years
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LocalDateTime when = kTuesday;
    EXPECT_EQ(expand_params(c.text, when, italian_date_names()), c.result);
    EXPECT_EQ(when, kTuesday);
  }
}

TEST(ExpandParams, ShiftsReachTheWholeCalendar) {
  run_cases({
      {"<yyyy+1000>", "3026"},
      {"<yyyy-1000>", "1026"},
      {"<yyyy+500>", "2526"},
      {"<dd+100000> <yyyy>-<MM>-<dd> <dddd> <HH>:<mm>:<ss>", "14 2300-01-14 domenica 14:05:09"},
      {"<s+9223372036> <yyyy>-<MM>-<dd> <HH>:<mm>", "25 2318-07-11 13:52"},
      {"<yyyy+7973><MM+9><dd+1>", "99991231"},           // the day after 9999-12-31 is not
      {"<yyyy-2025><MM-2><dd-30><HH-15>", "0001010114"},  // nor the hours before 0001-01-01
      {"<yyyy-2025><MM-2><dd-30> <ddd>", "00010101 lun"},
  });
}

TEST(ExpandParams, ShiftsTheDateTimeInPlace) {
  LocalDateTime when = kTuesday;
  EXPECT_EQ(expand_params("<dd+1>|<HH-2>", when, italian_date_names()), "0112");
  EXPECT_EQ(when, at(2026, 4, 1, 12, 5, 9, 123'456'789));  // the fraction of a second stays

  // A date-time that LocalDateTime cannot hold still carries into the next part; only the
  // caller's copy stays as it was.
  when = kTuesday;
  EXPECT_EQ(expand_params("<yyyy+1000>", when, italian_date_names()), "3026");
  EXPECT_EQ(when, kTuesday);
  EXPECT_EQ(expand_params("<yyyy+1000>|<yyyy-999>", when, italian_date_names()), "30262027");
  EXPECT_EQ(when, at(2027, 3, 31, 14, 5, 9, 123'456'789));
}

TEST(ExpandParams, EdgesOfTheRange) {
  for (const auto when : {LocalDateTime::min(), LocalDateTime::max()}) {
    for (std::string_view text : {"<yyyy+1><yyyy-1><MM+1><MM-1><dd+1><dd-1><HH+1><HH-1><mm+1><mm-1><ss+1><ss-1>",
                                  "<yyyy><yy><M><MM><MMM><MMMM><dddd><ddd><dd><d><HH><H><mm><m><ss><s><dw><DW>"}) {
      LocalDateTime t = when;
      (void)expand_params(text, t, italian_date_names());
    }
  }
  run_cases({{"<yyyy>-<MM>-<dd> <HH>:<mm>:<ss> <ss+1>", "2262-04-11 23:47:17 17"}}, LocalDateTime::max());
  run_cases({{"<yyyy>-<MM>-<dd> <dddd> <ss-1>", "1677-09-21 martedì 42"}}, LocalDateTime::min());
}

// Every occurrence is replaced, however many there are in one part; a long text is also
// where a replacement that moves the rest of the text each time takes minutes.
TEST(ExpandParams, LongTextsExpandWhole) {
  constexpr std::size_t kCopies = 2 * 1024 * 1024 / 4;
  std::string text;
  for (std::size_t i = 0; i < kCopies; ++i) text += "<dd>";
  std::string expected;
  for (std::size_t i = 0; i < kCopies; ++i) expected += "31";
  EXPECT_EQ(expand(text), expected);

  text.clear();
  expected.clear();
  for (std::size_t i = 0; i < 100'000; ++i) text += "<dd-1>x<MMM><dd+2 <yy>";
  for (std::size_t i = 0; i < 100'000; ++i) expected += "01xapr01";
  EXPECT_EQ(expand(text + "|<dd>"), expected + "01");
}

TEST(ExpandParams, RandomTextsNeverBreak) {
  // Pieces of placeholders in random order, so that every form and malformation occurs.
  const std::string_view pieces[] = {"<",
                                     ">",
                                     "|",
                                     "+",
                                     "-",
                                     " ",
                                     "1",
                                     "9",
                                     "99999999999999999999",
                                     "x",
                                     "yyyy",
                                     "yy",
                                     "M",
                                     "MM",
                                     "MMMM",
                                     "dddd",
                                     "dd",
                                     "d",
                                     "H",
                                     "m",
                                     "s",
                                     "dw",
                                     "DW",
                                     "\xc3",
                                     "\xa0",
                                     "\xe2\x80\x83",
                                     "\xff"};
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::int64_t> moment(std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 5'000; ++i) {
    std::string text;
    for (int n = 0; n < 12; ++n) text += pieces[pick(rng)];
    LocalDateTime when = i % 2 ? kTuesday : from_ns(moment(rng));
    const std::string result = expand_params(text, when, italian_date_names());
    if (text.find('<') == std::string::npos) {
      std::erase(text, '|');
      ASSERT_EQ(result, text);
    }
  }
}

}  // namespace
}  // namespace qmr::domain
