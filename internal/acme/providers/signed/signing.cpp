#include "acme/providers/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "ossl/ossl.h"

namespace quorvane::acme::providers {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string MAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string TwoDigits(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string SigV4Escape(std::string_view s) {
  static constexpr char kHexU[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexU[c >> 4]);
      out.push_back(kHexU[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string SHA256Digest(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string SHA1Digest(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string HMACSHA256(std::string_view key, std::string_view data) { return MAC(EVP_sha256(), key, data); }
std::string HMACSHA1(std::string_view key, std::string_view data) { return MAC(EVP_sha1(), key, data); }

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64URL(std::string_view data) {
  std::string s = base::EncodeBase64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

namespace {

// An RSA signature with md_type, PKCS#1 v1.5 or PSS (salt as long as the
// digest, as JWS's PS256 wants).
Result<std::string> SignRSA(const EVP_MD* md_type, std::string_view key_pem, std::string_view data, bool pss) {
  ossl::BIOPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return Error("sign: out of memory");
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("sign: no readable private key in the PEM text");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("sign: the private key is no RSA key");
  ossl::OSSLPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, md_type, nullptr, key.get()) != 1) {
    return Error("sign: RSA signing failed");
  }
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return Error("sign: RSA-PSS is not available");
  }
  if (EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error("sign: RSA signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error("sign: RSA signing failed");
  }
  sig.resize(len);
  return sig;
}

Result<std::string> JWT(std::string_view header_json, std::string_view claims_json, std::string_view key_pem, bool pss) {
  std::string input = Base64URL(header_json) + "." + Base64URL(claims_json);
  QV_ASSIGN_OR_RETURN(std::string sig, SignRSA(EVP_sha256(), key_pem, input, pss));
  return input + "." + Base64URL(sig);
}

}  // namespace

Result<std::string> SignRS256(std::string_view key_pem, std::string_view data) {
  return SignRSA(EVP_sha256(), key_pem, data, false);
}

Result<std::string> SignRS512(std::string_view key_pem, std::string_view data) {
  return SignRSA(EVP_sha512(), key_pem, data, false);
}

Result<std::string> SignPS256(std::string_view key_pem, std::string_view data) {
  return SignRSA(EVP_sha256(), key_pem, data, true);
}

Result<std::string> RS256JWT(std::string_view header_json, std::string_view claims_json, std::string_view key_pem) {
  return JWT(header_json, claims_json, key_pem, false);
}

Result<std::string> PS256JWT(std::string_view header_json, std::string_view claims_json, std::string_view key_pem) {
  return JWT(header_json, claims_json, key_pem, true);
}

Result<std::string> CertificateThumbprint(std::string_view pem) {
  ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("certificate: out of memory");
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("certificate: no readable certificate in the PEM text");
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Error("certificate: cannot encode");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return Base64URL(SHA1Digest(bytes));
}

Result<std::string> DecodeBase32(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return Error("not valid base32");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string TOTP(std::string_view secret, base::Time now) {
  auto counter = static_cast<std::uint64_t>(base::ToUnix(now)) / 30;
  std::string msg(8, '\0');
  for (int i = 7; i >= 0; i--) {
    msg[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = HMACSHA1(secret, msg);
  int offset = static_cast<unsigned char>(mac.back()) & 0x0f;
  std::uint32_t code = (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset]) & 0x7f) << 24) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 1])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 2])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 3]));
  std::string digits = std::to_string(code % 1000000);
  return std::string(6 - digits.size(), '0') + digits;
}

std::vector<std::pair<std::string, std::string>> DecodedQuery(std::string_view query) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (auto part : base::Split(query, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(part), "");
    } else {
      out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
  }
  return out;
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = SigV4Escape(k);
    v = SigV4Escape(v);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string BasicDate(base::Time now) {
  base::CivilTime t = base::ToUTC(now);
  return std::to_string(t.Year) + TwoDigits(t.Month) + TwoDigits(t.Day);
}

std::string BasicStamp(base::Time now) {
  base::CivilTime t = base::ToUTC(now);
  return BasicDate(now) + "T" + TwoDigits(t.Hour) + TwoDigits(t.Minute) + TwoDigits(t.Second) + "Z";
}

CanonicalSignature SignCanonical(const CanonicalScheme& scheme, const CanonicalRequest& req, std::string_view secret,
                                 std::string_view region, std::string_view service, base::Time now) {
  std::string date = BasicDate(now);
  if (scheme.DashedDate) date = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : req.Header) headers.emplace_back(base::ToLowerASCII(k), std::string(base::TrimSpace(v)));
  std::sort(headers.begin(), headers.end());
  CanonicalSignature out;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!out.SignedHeaders.empty()) out.SignedHeaders += ";";
    out.SignedHeaders += k;
  }
  std::string path = req.Path.empty() ? "/" : req.Path;
  if (scheme.SlashedPath && !path.ends_with('/')) path += "/";
  out.Canonical = req.Method + "\n" + path + "\n" + CanonicalQuery(req.Query) + "\n" + canonical_headers + "\n" +
                  out.SignedHeaders + "\n" + Hex(SHA256Digest(req.Body));
  const std::string stamp = scheme.UnixTimeToSign ? std::to_string(base::ToUnix(now)) : BasicStamp(now);
  if (scheme.ScopedKey) {
    out.Scope = date + "/";
    if (scheme.RegionInScope) out.Scope += std::string(region) + "/";
    out.Scope += std::string(service) + "/" + std::string(scheme.Terminator);
    out.StringToSign = std::string(scheme.Algorithm) + "\n" + stamp + "\n" + out.Scope + "\n" +
                       Hex(SHA256Digest(out.Canonical));
  } else {
    out.StringToSign = std::string(scheme.Algorithm) + "\n" + stamp + "\n" + Hex(SHA256Digest(out.Canonical));
  }
  out.Signature = SignStringToSign(scheme, secret, region, service, now, out.StringToSign);
  return out;
}

std::string SignStringToSign(const CanonicalScheme& scheme, std::string_view secret, std::string_view region,
                             std::string_view service, base::Time now, std::string_view string_to_sign) {
  if (!scheme.ScopedKey) return Hex(HMACSHA256(secret, string_to_sign));
  std::string date = BasicDate(now);
  if (scheme.DashedDate) date = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
  std::string key = HMACSHA256(std::string(scheme.KeyPrefix) + std::string(secret), date);
  if (scheme.RegionInScope) key = HMACSHA256(key, region);
  key = HMACSHA256(key, service);
  key = HMACSHA256(key, scheme.Terminator);
  return Hex(HMACSHA256(key, string_to_sign));
}

std::string CanonicalAuthorization(const CanonicalScheme& scheme, std::string_view key_id,
                                   const CanonicalSignature& sig) {
  const std::string credential = scheme.ScopedKey ? " Credential=" + std::string(key_id) + "/" + sig.Scope
                                                  : " Access=" + std::string(key_id);
  return std::string(scheme.Algorithm) + credential + ", SignedHeaders=" + sig.SignedHeaders +
         ", Signature=" + sig.Signature;
}

std::vector<std::pair<std::string, std::string>> SignV4(const SigV4Request& req, const SigV4Credentials& creds,
                                                        std::string_view region, std::string_view service,
                                                        base::Time now) {
  const std::string stamp = BasicStamp(now);
  CanonicalRequest canon{.Method = req.Method, .Path = req.Path, .Query = req.Query, .Header = req.Header,
                         .Body = req.Body};
  canon.Header.emplace_back("host", req.Host);
  canon.Header.emplace_back("x-amz-date", stamp);
  if (!creds.SessionToken.empty()) canon.Header.emplace_back("x-amz-security-token", creds.SessionToken);
  auto sig = SignCanonical(kSigV4, canon, creds.SecretAccessKey, region, service, now);

  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Authorization", CanonicalAuthorization(kSigV4, creds.AccessKeyID, sig));
  out.emplace_back("X-Amz-Date", stamp);
  if (!creds.SessionToken.empty()) out.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  return out;
}

BCESignature BCEAuthorization(std::string_view access_key, std::string_view secret, std::string_view method,
                              std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view timestamp, int expiry_seconds) {
  const std::string prefix = "bce-auth-v1/" + std::string(access_key) + "/" + std::string(timestamp) + "/" +
                             std::to_string(expiry_seconds);
  std::string uri = SigV4Escape(path.empty() ? std::string_view("/") : path);
  for (std::size_t at = uri.find("%2F"); at != std::string::npos; at = uri.find("%2F", at + 1)) uri.replace(at, 3, "/");
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) {
    if (base::ToLowerASCII(k) != "authorization") q.emplace_back(k, v);
  }
  std::vector<std::string> lines, names;
  for (const auto& [k, v] : headers) {
    lines.push_back(SigV4Escape(base::ToLowerASCII(base::TrimSpace(k))) + ":" + SigV4Escape(base::TrimSpace(v)));
    names.push_back(base::ToLowerASCII(base::TrimSpace(k)));
  }
  std::sort(lines.begin(), lines.end());
  std::sort(names.begin(), names.end());
  BCESignature out;
  out.Canonical = base::ToUpperASCII(method) + "\n" + uri + "\n" + CanonicalQuery(q) + "\n" + base::Join(lines, "\n");
  out.SigningKey = Hex(HMACSHA256(secret, prefix));
  out.Authorization = prefix + "/" + base::Join(names, ";") + "/" + Hex(HMACSHA256(out.SigningKey, out.Canonical));
  return out;
}

ExoscaleSignature ExoscaleAuthorization(std::string_view key, std::string_view secret, std::string_view method,
                                        std::string_view path, std::string_view body,
                                        const std::vector<std::pair<std::string, std::string>>& query,
                                        base::Time expires) {
  std::string values, names;
  for (const auto& [k, v] : query) {
    values += v;
    if (!names.empty()) names += ";";
    names += k;
  }
  const std::string expiry = std::to_string(base::ToUnix(expires));
  ExoscaleSignature out;
  out.Message = base::ToUpperASCII(method) + " " + std::string(path) + "\n" + std::string(body) + "\n" + values +
                "\n\n" + expiry;
  out.Authorization = "EXO2-HMAC-SHA256 credential=" + std::string(key) +
                      (names.empty() ? "" : ",signed-query-args=" + names) + ",expires=" + expiry +
                      ",signature=" + base::EncodeBase64(HMACSHA256(secret, out.Message));
  return out;
}

std::string WebsupportSignature(std::string_view secret, std::string_view method, std::string_view path_and_query,
                                base::Time now) {
  return Hex(HMACSHA1(secret, std::string(method) + " " + std::string(path_and_query) + " " +
                                  std::to_string(base::ToUnix(now))));
}

std::string AlibabaRPCSignature(std::string_view secret, std::string_view method,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  const std::string to_sign = std::string(method) + "&%2F&" + SigV4Escape(CanonicalQuery(params));
  return base::EncodeBase64(HMACSHA1(std::string(secret) + "&", to_sign));
}

std::string EdgeGridTimestamp(base::Time t) {
  base::CivilTime c = base::ToUTC(t);
  return BasicDate(t) + "T" + TwoDigits(c.Hour) + ":" + TwoDigits(c.Minute) + ":" + TwoDigits(c.Second) + "+0000";
}

std::string EdgeGridAuthorization(const EdgeGridCredentials& creds, std::string_view method, std::string_view scheme,
                                  std::string_view host, std::string_view path_and_query, std::string_view body,
                                  std::string_view timestamp, std::string_view nonce) {
  // Bodies beyond the service's max_body are hashed as far as it reads.
  constexpr std::size_t kMaxBody = 131072;
  std::string header = "EG1-HMAC-SHA256 client_token=" + creds.ClientToken + ";access_token=" + creds.AccessToken +
                       ";timestamp=" + std::string(timestamp) + ";nonce=" + std::string(nonce) + ";";
  std::string content_hash;
  if (base::ToUpperASCII(method) == "POST" && !body.empty()) {
    content_hash = base::EncodeBase64(SHA256Digest(body.substr(0, kMaxBody)));
  }
  std::string data = base::ToUpperASCII(method) + "\t" + base::ToLowerASCII(scheme) + "\t" + base::ToLowerASCII(host) +
                     "\t" + std::string(path_and_query) + "\t\t" + content_hash + "\t" + header;
  std::string key = base::EncodeBase64(HMACSHA256(creds.ClientSecret, timestamp));
  return header + "signature=" + base::EncodeBase64(HMACSHA256(key, data));
}

Result<std::string> LoadPrivateKeyPEM(std::string_view pem, std::string_view password) {
  ossl::BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return Error("out of memory");
  // A password given for a key that needs none is ignored, as OpenSSL does.
  std::string pass(password);
  auto cb = [](char* buf, int size, int, void* u) -> int {
    const auto* p = static_cast<const std::string*>(u);
    if (p->empty() || static_cast<int>(p->size()) > size) return -1;
    std::copy(p->begin(), p->end(), buf);
    return static_cast<int>(p->size());
  };
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, cb, &pass));
  if (!key) {
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
      return Error(password.empty() ? "the key is encrypted and no password is given"
                                    : "the password does not open the key");
    }
    return Error("no readable private key in the file");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("the private key is no RSA key");
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("cannot encode the private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string HTTPSigningString(std::string_view method, std::string_view path_and_query,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "(request-target): " + base::ToLowerASCII(method) + " " + std::string(path_and_query);
  for (const auto& [k, v] : headers) out += "\n" + base::ToLowerASCII(k) + ": " + v;
  return out;
}

Result<std::string> HTTPSignature(std::string_view key_id, std::string_view key_pem, std::string_view method,
                                  std::string_view path_and_query,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string names = "(request-target)";
  for (const auto& [k, v] : headers) names += " " + base::ToLowerASCII(k);
  QV_ASSIGN_OR_RETURN(std::string sig, SignRS256(key_pem, HTTPSigningString(method, path_and_query, headers)));
  return "Signature version=\"1\",keyId=\"" + std::string(key_id) + "\",algorithm=\"rsa-sha256\",headers=\"" + names +
         "\",signature=\"" + base::EncodeBase64(sig) + "\"";
}

std::string NFSNAuthentication(std::string_view login, std::string_view api_key, std::string_view request_uri,
                               std::string_view body, base::Time now, std::string_view salt) {
  const std::string head = std::string(login) + ";" + std::to_string(base::ToUnix(now)) + ";" + std::string(salt);
  return head + ";" + Hex(SHA1Digest(head + ";" + std::string(api_key) + ";" + std::string(request_uri) + ";" +
                                     Hex(SHA1Digest(body))));
}

std::string ConstellixSecurityToken(std::string_view api_key, std::string_view secret, base::Time now) {
  const std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  return std::string(api_key) + ":" + base::EncodeBase64(HMACSHA1(secret, ms)) + ":" + ms;
}

std::string UCloudSignedString(const std::vector<std::pair<std::string, std::string>>& params,
                               std::string_view private_key) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& p : params) {
    if (p.first != "Signature") sorted.push_back(p);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [k, v] : sorted) out += k + v;
  return out + std::string(private_key);
}

std::string UCloudSignature(const std::vector<std::pair<std::string, std::string>>& params,
                            std::string_view private_key) {
  return Hex(SHA1Digest(UCloudSignedString(params, private_key)));
}

std::string NifcloudAuthorization(std::string_view key_id, std::string_view secret, std::string_view date) {
  return "NIFTY3-HTTPS NiftyAccessKeyId=" + std::string(key_id) +
         ",Algorithm=HmacSHA1,Signature=" + base::EncodeBase64(HMACSHA1(secret, date));
}

}  // namespace quorvane::acme::providers
