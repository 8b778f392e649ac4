#include "ossl/ossl.h"

#include <openssl/asn1.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/timefmt.h"

namespace quorvane::ossl {
namespace {

std::string Text(const ASN1_TIME& t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(&t)),
                     static_cast<std::size_t>(ASN1_STRING_length(&t)));
}

// Certificate times past 2038 must survive where time_t has 32 bits: a root
// valid for thirty years is common.
TEST(ASN1TimeTest, WrittenAndReadThroughTheCalendar) {
  const struct {
    const char* name;
    std::int64_t unix;
    const char* text;
    int type;
  } kCases[] = {
      {"epoch", 0, "700101000000Z", V_ASN1_UTCTIME},
      {"last second of UTCTime's 1949 edge", -631152001, "19491231235959Z", V_ASN1_GENERALIZEDTIME},
      {"first UTCTime year", -631152000, "500101000000Z", V_ASN1_UTCTIME},
      {"past 32-bit time_t", 2147483648, "380119031408Z", V_ASN1_UTCTIME},
      {"last UTCTime second", 2524607999, "491231235959Z", V_ASN1_UTCTIME},
      {"first GeneralizedTime year", 2524608000, "20500101000000Z", V_ASN1_GENERALIZEDTIME},
      {"2100, a year without 29 February", 4107542400, "21000301000000Z", V_ASN1_GENERALIZEDTIME},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OSSLPtr<ASN1_TIME> t(ASN1_TIME_new());
    ASSERT_TRUE(SetASN1Time(*t, base::FromUnix(c.unix)));
    EXPECT_EQ(Text(*t), c.text);
    EXPECT_EQ(ASN1_STRING_type(t.get()), c.type);
    EXPECT_EQ(base::ToUnix(ASN1TimeToTime(*t)), c.unix);
  }
}

TEST(ASN1TimeTest, UnreadableTimeIsZero) {
  OSSLPtr<ASN1_TIME> t(ASN1_TIME_new());
  ASSERT_EQ(ASN1_STRING_set(t.get(), "not a time", -1), 1);
  EXPECT_TRUE(base::IsZero(ASN1TimeToTime(*t)));
}

}  // namespace
}  // namespace quorvane::ossl
