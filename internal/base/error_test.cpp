#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

inline constexpr Sentinel ErrTestMissing{"missing thing"};
inline constexpr Sentinel ErrTestOther{"other thing"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd value " + std::to_string(v));
  return v / 2;
}

Result<int> Quarter(int v) {
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  QV_ASSIGN_OR_RETURN(auto q, Half(h));
  return q;
}

Result<void> CheckEven(int v) {
  QV_RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(ErrorTest, WrapBuildsContextChain) {
  Error leaf("connection refused");
  Error mid = Wrap("dial 127.0.0.1:80", leaf);
  Error top = Wrap("fetch directory", mid);
  EXPECT_EQ(top.Message(), "fetch directory: dial 127.0.0.1:80: connection refused");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "dial 127.0.0.1:80: connection refused");
  EXPECT_EQ(top.Cause()->Cause()->Cause(), nullptr);
}

TEST(ErrorTest, SentinelIdentityThroughWraps) {
  Error e = Wrap("get certificate", Wrap("select", Error(ErrTestMissing)));
  EXPECT_TRUE(e.Is(ErrTestMissing));
  EXPECT_FALSE(e.Is(ErrTestOther));
  // The same words without the tag are not the sentinel.
  EXPECT_FALSE(Error("missing thing").Is(ErrTestMissing));
  Error tagged = Error("custom words").Tag(ErrTestOther);
  EXPECT_TRUE(Wrap("outer", tagged).Is(ErrTestOther));
}

struct TestStatusDetail final : ErrorDetail {
  explicit TestStatusDetail(int code) : Code(code) {}
  int Code;
};
struct TestOtherDetail final : ErrorDetail {};

TEST(ErrorTest, FindsTypedDetailAlongChain) {
  Error leaf = Error("unexpected status 503").SetDetail(std::make_shared<TestStatusDetail>(503));
  Error top = Wrap("send card", Wrap("post", leaf));
  const auto* d = top.Find<TestStatusDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, 503);
  EXPECT_EQ(top.Find<TestOtherDetail>(), nullptr);
  // The words alone carry no detail.
  EXPECT_EQ(Wrap("send card", Error("unexpected status 503")).Find<TestStatusDetail>(), nullptr);
  // The nearest node wins.
  Error outer = Wrap("again", top).SetDetail(std::make_shared<TestStatusDetail>(401));
  EXPECT_EQ(outer.Find<TestStatusDetail>()->Code, 401);
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_EQ(CheckEven(5).error().Message(), "odd value 5");
}

TEST(ErrorDeathTest, CheckAbortsWithReason) {
  EXPECT_DEATH(QV_CHECK(1 == 2, "arithmetic holds"), "check failed: 1 == 2 \\(arithmetic holds\\)");
}

}  // namespace
}  // namespace quorvane
