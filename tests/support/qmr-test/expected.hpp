// gmock matchers for std::expected: HasValue() holds when there is a value (and shows the
// error when there is none), FailedWith(m) when there is an error that matches m (a value
// for equality, or any matcher such as HasSubstr).
#pragma once

#include <expected>
#include <ostream>
#include <utility>

#include <gmock/gmock.h>

namespace qmr::test {

MATCHER(HasValue, negation ? "has no value" : "has a value") {
  if (arg.has_value()) return true;
  *result_listener << "which failed with " << ::testing::PrintToString(arg.error());
  return false;
}

namespace expected_detail {

template <typename T, typename E>
class FailedWithImpl : public ::testing::MatcherInterface<const std::expected<T, E>&> {
 public:
  explicit FailedWithImpl(::testing::Matcher<const E&> error) : error_(std::move(error)) {}

  bool MatchAndExplain(const std::expected<T, E>& arg, ::testing::MatchResultListener* listener) const override {
    if (arg.has_value()) {
      *listener << "which has a value";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = error_.MatchAndExplain(arg.error(), &inner);
    *listener << "whose error is " << ::testing::PrintToString(arg.error());
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "fails with an error that ";
    error_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "has a value or an error that ";
    error_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const E&> error_;
};

template <typename M>
class FailedWithMatcher {
 public:
  explicit FailedWithMatcher(M error) : error_(std::move(error)) {}

  template <typename T, typename E>
  operator ::testing::Matcher<const std::expected<T, E>&>() const {
    return ::testing::MakeMatcher(new FailedWithImpl<T, E>(::testing::MatcherCast<const E&>(error_)));
  }

 private:
  M error_;
};

}  // namespace expected_detail

template <typename M>
expected_detail::FailedWithMatcher<M> FailedWith(M error) {
  return expected_detail::FailedWithMatcher<M>(std::move(error));
}

}  // namespace qmr::test
