#pragma once

// The time-based one-time codes of the administrator's second factor: the
// codes of a base32 secret (auth/base32.h), new secrets, the key URI and its
// QR image. For the sign-in, the settings of the factor and their tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::auth {

// Bytes of a new secret; its text form has 32 characters.
inline constexpr std::size_t kTOTPSecretBytes = 20;
inline constexpr std::int64_t kTOTPPeriod = 30;
inline constexpr std::string_view kTOTPIssuer = "Quorvane";

// The 6-digit code of the base32 secret for the time step (Unix seconds / 30):
// HMAC-SHA-1 as RFC 6238 and RFC 4226 give it. Fails on a secret that is no
// valid base32.
Result<std::string> totpCode(std::string_view secret, std::int64_t step);

// A new secret: 20 random bytes in base32.
Result<std::string> generateTOTPSecret();

// The 16 lower-case hex characters that name a secret in "totp_last_step".
std::string secretFingerprint(std::string_view secret);

// "otpauth://totp/ISSUER:ACCOUNT?algorithm=SHA1&digits=6&issuer=ISSUER&period=30&secret=SECRET",
// issuer and account escaped as a path segment.
std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The key URI as a QR code (level M) in a 220 x 220 PNG, as a data URI.
Result<std::string> qrDataURI(std::string_view key_uri);

}  // namespace quorvane::auth
