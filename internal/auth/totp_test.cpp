// The one-time codes of the second factor: base32, the codes of the RFC
// vectors, new secrets, their fingerprints, the key URI and its QR image.

#include "auth/totp.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/base32.h"
#include "base/base64.h"

namespace quorvane::auth {
namespace {

// RFC 6238's SHA-1 key "12345678901234567890" in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::string_view kOtherSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

TEST(TOTPTest, Base32AsRFC4648) {
  const struct {
    std::string_view plain, encoded;
  } kCases[] = {
      {"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},           {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base32Encode(c.plain), c.encoded);
    EXPECT_EQ(base32Decode(c.encoded).value_or("?"), c.plain);
  }
  for (std::string_view bad : {"mzxw6ytb", "MZXW1YTB", "MZ XW", "MZ=XW"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base32Decode(bad).has_value());
  }
}

TEST(TOTPTest, CodesOfTheRFCVectors) {
  // RFC 6238 appendix B, SHA-1, the last six digits.
  const struct {
    std::int64_t time;
    std::string_view code;
  } kCases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totpCode(kRFCSecret, c.time / 30).value_or("?"), c.code);
  }
  EXPECT_FALSE(totpCode("not base32!", 1).has_value());
  EXPECT_FALSE(totpCode("", 1).has_value());
}

TEST(TOTPTest, SecretsFingerprintsAndKeyURI) {
  auto a = generateTOTPSecret();
  auto b = generateTOTPSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(base32Decode(*a)->size(), 20u);
  EXPECT_NE(*a, *b);
  // sha256sum of "quorvane-totp-step:" and the secret, first 16 digits.
  EXPECT_EQ(secretFingerprint(kOtherSecret), "c639b194df38da07");
  EXPECT_EQ(secretFingerprint(kRFCSecret), "eb7f204aede18e49");
  EXPECT_EQ(totpKeyURI("Quorvane", "admin", kOtherSecret),
            "otpauth://totp/Quorvane:admin?algorithm=SHA1&digits=6&issuer=Quorvane&period=30&secret=" +
                std::string(kOtherSecret));
  EXPECT_EQ(totpKeyURI("Quorvane", "ad min/x?y#z", "S"),
            "otpauth://totp/Quorvane:ad%20min%2Fx%3Fy%23z?algorithm=SHA1&digits=6&issuer=Quorvane&period=30&secret=S");
}

TEST(TOTPTest, QRImageIsA220PixelPNG) {
  auto uri = qrDataURI(totpKeyURI("Quorvane", "admin", kOtherSecret));
  ASSERT_TRUE(uri.has_value()) << uri.error().Message();
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(uri->starts_with(kPrefix));
  auto png = base::DecodeBase64(std::string_view(*uri).substr(kPrefix.size()));
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 220);  // IHDR width
  EXPECT_EQ(be32(20), 220);  // IHDR height
  // Past what a QR code holds, the encoder's error comes back.
  EXPECT_FALSE(qrDataURI(std::string(8000, 'x')).has_value());
}
}  // namespace
}  // namespace quorvane::auth
