#include "base/base64.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Base64Test, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    auto padded = EncodeBase64(data);
    auto raw = EncodeBase64Raw(data);
    EXPECT_EQ(padded.size() % 4, 0u);
    EXPECT_EQ(raw.find('='), std::string::npos);
    EXPECT_EQ(DecodeBase64(padded).value(), data);
    EXPECT_EQ(DecodeBase64Raw(raw).value(), data);
    data += static_cast<char>(i * 37 + 200);
  }
}

TEST(Base64Test, KnownValues) {
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(EncodeBase64Raw("foob"), "Zm9vYg");
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64Test, RefusesMalformedText) {
  const struct {
    std::string_view name, text;
    bool padded;
  } kCases[] = {
      {.name = "bad character", .text = "Zm9v!g==", .padded = true},
      {.name = "url alphabet", .text = "-_8=", .padded = true},
      {.name = "missing padding", .text = "Zm9vYg", .padded = true},
      {.name = "too much padding", .text = "Zm9vY===", .padded = true},
      {.name = "padding in raw", .text = "Zm9vYg==", .padded = false},
      {.name = "lone symbol", .text = "Zm9vY", .padded = false},
      {.name = "non-zero rest bits", .text = "Zm9vYh", .padded = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.padded ? DecodeBase64(c.text) : DecodeBase64Raw(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("illegal base64 data"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::base
