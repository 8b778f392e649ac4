// One-time codes, their secrets and the QR image of the key URI.

#include "auth/totp.h"

#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <png.h>
#include <qrencode.h>

#include "auth/base32.h"
#include "base/base64.h"

namespace quorvane::auth {

namespace {

constexpr int kQRPixels = 220;
// Modules of white around the code: readers need the quiet zone.
constexpr int kQRQuietZone = 4;

// Unreserved characters and the sub-delimiters a path segment may carry as
// they are; "/", "?", "#", ";" and "," are escaped like everything else.
bool PathSegmentSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (PathSegmentSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

struct QRFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> totpCode(std::string_view secret, std::int64_t step) {
  auto key = base32Decode(secret);
  if (!key) return Wrap("decode totp secret", std::move(key).error());
  if (key->empty()) return Error("decode totp secret: empty");
  std::array<unsigned char, 8> counter{};
  auto value = static_cast<std::uint64_t>(step);
  for (int i = 7; i >= 0; i--) {
    counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter.data(), counter.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != SHA_DIGEST_LENGTH) {
    return Error("totp hmac failed");
  }
  std::size_t offset = mac[mac_len - 1] & 0x0f;
  std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                         (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code = std::to_string(binary % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

Result<std::string> generateTOTPSecret() {
  std::array<unsigned char, kTOTPSecretBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error("random source failed");
  std::string secret = base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  return secret;
}

std::string secretFingerprint(std::string_view secret) {
  std::string input = "quorvane-totp-step:" + std::string(secret);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sum.data());
  OPENSSL_cleanse(input.data(), input.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; i++) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 0x0f]);
  }
  return out;
}

std::string totpKeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return "otpauth://totp/" + EscapePathSegment(issuer) + ":" + EscapePathSegment(account) +
         "?algorithm=SHA1&digits=6&issuer=" + EscapePathSegment(issuer) + "&period=30&secret=" + std::string(secret);
}

Result<std::string> qrDataURI(std::string_view key_uri) {
  std::string text(key_uri);
  std::unique_ptr<QRcode, QRFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return Error("qr encode: " + std::string(key_uri.size() > 2900 ? "input too long" : "encoder failed"));
  int modules = code->width + 2 * kQRQuietZone;
  int scale = kQRPixels / modules;
  if (scale < 1) return Error("qr encode: code too large for the image");
  // Whole pixels per module keep the edges sharp; the rest is white margin.
  int margin = (kQRPixels - modules * scale) / 2 + kQRQuietZone * scale;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kQRPixels) * kQRPixels, 0xff);
  for (int y = 0; y < code->width; y++) {
    for (int x = 0; x < code->width; x++) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; dy++) {
        auto row = static_cast<std::size_t>(margin + y * scale + dy) * kQRPixels;
        for (int dx = 0; dx < scale; dx++) pixels[row + static_cast<std::size_t>(margin + x * scale + dx)] = 0;
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kQRPixels;
  image.height = kQRPixels;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), kQRPixels, nullptr)) {
    return Error(std::string("png encode: ") + image.message);
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), kQRPixels, nullptr)) {
    return Error(std::string("png encode: ") + image.message);
  }
  png.resize(size);
  return "data:image/png;base64," + base::EncodeBase64(png);
}

}  // namespace quorvane::auth
