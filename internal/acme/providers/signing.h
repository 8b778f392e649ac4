#pragma once

// Digests, signatures and one-time passwords the provider APIs ask for.
// Included by acme/providers/*.cpp and their tests only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quorvane::acme::providers {

// Raw digests and MACs (bytes, not hex).
std::string SHA256Digest(std::string_view data);
std::string SHA1Digest(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA1(std::string_view key, std::string_view data);
// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);
// Base64url without padding.
std::string Base64URL(std::string_view data);

// An RSASSA-PKCS1-v1_5 signature with SHA-256 by a PEM private key
// (PKCS#8 or PKCS#1).
Result<std::string> SignRS256(std::string_view key_pem, std::string_view data);
// The same with SHA-512 (TransIP's login signature).
Result<std::string> SignRS512(std::string_view key_pem, std::string_view data);

// RSASSA-PSS with SHA-256 and a 32-byte salt, as JWS's PS256 defines it.
Result<std::string> SignPS256(std::string_view key_pem, std::string_view data);

// A compact JWT signed with RS256 or PS256; header and claims are JSON texts.
Result<std::string> RS256JWT(std::string_view header_json, std::string_view claims_json, std::string_view key_pem);
Result<std::string> PS256JWT(std::string_view header_json, std::string_view claims_json, std::string_view key_pem);

// The SHA-1 thumbprint of the first certificate in pem (base64url), as
// the "x5t" of a JWT header gives it.
Result<std::string> CertificateThumbprint(std::string_view pem);

// RFC 4648 base32 (letters in any case, padding and blanks ignored).
Result<std::string> DecodeBase32(std::string_view text);
// The six-digit time-based one-time password (RFC 6238: HMAC-SHA-1, 30 s).
std::string TOTP(std::string_view secret, base::Time now);

// AWS Signature Version 4 over one request.
struct SigV4Request {
  std::string Method;
  std::string Host;  // as the Host header carries it
  std::string Path;  // already percent-encoded where needed
  std::vector<std::pair<std::string, std::string>> Query;  // raw names and values
  std::vector<std::pair<std::string, std::string>> Header;  // signed in addition to host and x-amz-date
  std::string Body;
};
struct SigV4Credentials {
  std::string AccessKeyID, SecretAccessKey, SessionToken;
};
// The headers to add: Authorization, X-Amz-Date and, with a session token,
// X-Amz-Security-Token.
std::vector<std::pair<std::string, std::string>> SignV4(const SigV4Request& req, const SigV4Credentials& creds,
                                                        std::string_view region, std::string_view service,
                                                        base::Time now);
// The pairs of a URL's query ("a=1&b=%20"), percent-decoded; "+" stays.
std::vector<std::pair<std::string, std::string>> DecodedQuery(std::string_view query);
// The query as SigV4 encodes it: sorted, every byte but unreserved ones
// percent-encoded.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> query);

// The canonical-request family of signatures (AWS SigV4, Tencent TC3 and
// the clouds that copied them): a canonical request hashed into a string
// to sign, signed with a key derived from the secret through the date, the
// scope's parts and a terminator. A scheme names what differs.
struct CanonicalScheme {
  std::string_view Algorithm;   // "AWS4-HMAC-SHA256"
  std::string_view KeyPrefix;   // put before the secret: "AWS4"
  std::string_view Terminator;  // the scope's last part: "aws4_request"
  // Whether the scope holds the region between date and service (AWS), or
  // only date and service (TC3).
  bool RegionInScope = true;
  // Whether the string to sign carries the Unix time (TC3) rather than the
  // basic ISO 8601 stamp (AWS).
  bool UnixTimeToSign = false;
  // Whether the scope's date reads 2019-02-25 (TC3) rather than 20190225.
  bool DashedDate = false;
  // Whether a key derived through the scope signs (AWS, TC3), or the
  // secret itself, over a string to sign without a scope (Huawei's SDK
  // signing), with "Access=<id>" in the header.
  bool ScopedKey = true;
  // Whether the canonical path always ends in "/" (Huawei).
  bool SlashedPath = false;
};
inline constexpr CanonicalScheme kSigV4{"AWS4-HMAC-SHA256", "AWS4", "aws4_request", true, false, false};
inline constexpr CanonicalScheme kTC3{"TC3-HMAC-SHA256", "TC3", "tc3_request", false, true, true};
inline constexpr CanonicalScheme kHuaweiSDK{"SDK-HMAC-SHA256", "", "", false, false, false, false, true};
// Volcengine's OpenAPI: the secret itself begins the chain, "request" ends it.
inline constexpr CanonicalScheme kVolcengine{"HMAC-SHA256", "", "request", true, false, false};
// JD Cloud's OpenAPI: SigV4's chain under its own names; x-jdcloud-date and
// x-jdcloud-nonce are among the signed headers.
inline constexpr CanonicalScheme kJDCloud2{"JDCLOUD2-HMAC-SHA256", "JDCLOUD2", "jdcloud2_request", true, false, false};

struct CanonicalRequest {
  std::string Method;
  std::string Path;  // already percent-encoded where needed
  std::vector<std::pair<std::string, std::string>> Query;  // raw names and values
  // Every signed header; names in any case, values trimmed when signed.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

// Each stage of one signature, so that tests can pin them all.
struct CanonicalSignature {
  std::string Canonical, Scope, StringToSign, SignedHeaders, Signature;
};
CanonicalSignature SignCanonical(const CanonicalScheme& scheme, const CanonicalRequest& req, std::string_view secret,
                                 std::string_view region, std::string_view service, base::Time now);
// The hex signature of string_to_sign under the key scheme derives from
// secret for now, region and service (the last stage of SignCanonical).
std::string SignStringToSign(const CanonicalScheme& scheme, std::string_view secret, std::string_view region,
                             std::string_view service, base::Time now, std::string_view string_to_sign);
// "<algorithm> Credential=<id>/<scope>, SignedHeaders=..., Signature=...",
// or "<algorithm> Access=<id>, ..." for a scheme without a scoped key.
std::string CanonicalAuthorization(const CanonicalScheme& scheme, std::string_view key_id,
                                   const CanonicalSignature& sig);
// The date of the scope (20150830) and the basic stamp (20150830T123600Z), in UTC.
std::string BasicDate(base::Time now);
std::string BasicStamp(base::Time now);

// Baidu AI Cloud's bce-auth-v1 over one request: the signing key is the
// hex HMAC-SHA256 of "bce-auth-v1/<id>/<timestamp>/<expiry>" under the
// secret; the signature the hex HMAC-SHA256 under that key of the method,
// the path (every byte but unreserved ones and "/" percent-encoded), the
// canonical query and the "<name>:<encoded trimmed value>" lines of the
// signed headers (names in lower case, sorted), joined by newlines.
struct BCESignature {
  std::string Canonical, SigningKey, Authorization;
};
BCESignature BCEAuthorization(std::string_view access_key, std::string_view secret, std::string_view method,
                              std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view timestamp, int expiry_seconds);

// Exoscale's EXO2-HMAC-SHA256: the base64 HMAC-SHA256 under the secret of
// "<METHOD> <path>", the body, the query's values in order, the signed
// headers' values (none) and the expiry as Unix time, one a line. The
// whole Authorization value names the query's parameters it signed.
struct ExoscaleSignature {
  std::string Message, Authorization;
};
ExoscaleSignature ExoscaleAuthorization(std::string_view key, std::string_view secret, std::string_view method,
                                        std::string_view path, std::string_view body,
                                        const std::vector<std::pair<std::string, std::string>>& query,
                                        base::Time expires);

// The password of Websupport's and Active24's Basic authorisation: hex
// HMAC-SHA1 of "<METHOD> <path with query> <unix time>" under the secret.
std::string WebsupportSignature(std::string_view secret, std::string_view method, std::string_view path_and_query,
                                base::Time now);

// Alibaba Cloud's RPC signature (method V2): base64 of HMAC-SHA1 under
// "<secret>&" over "<METHOD>&%2F&<the canonical query, percent-encoded
// again>", the canonical query as CanonicalQuery makes it of every
// parameter but Signature.
std::string AlibabaRPCSignature(std::string_view secret, std::string_view method,
                                const std::vector<std::pair<std::string, std::string>>& params);

// Akamai EdgeGrid (EG1-HMAC-SHA256): the signing key is base64 of
// HMAC-SHA256(client secret, timestamp); the signature is base64 of
// HMAC-SHA256 under that key of method, scheme, host, path with query, the
// signed headers (none here), the base64 SHA-256 of a POST body and the
// header up to its signature, joined by tabs.
struct EdgeGridCredentials {
  std::string ClientToken, ClientSecret, AccessToken;
};
// "20140321T19:34:21+0000".
std::string EdgeGridTimestamp(base::Time t);
// The whole Authorization header value.
std::string EdgeGridAuthorization(const EdgeGridCredentials& creds, std::string_view method, std::string_view scheme,
                                  std::string_view host, std::string_view path_and_query, std::string_view body,
                                  std::string_view timestamp, std::string_view nonce);

// The private key of a PEM text (PKCS#1, PKCS#8, or encrypted with
// password) as unencrypted PKCS#8 PEM, for SignRS256. Errors say what is
// wrong, never the content.
Result<std::string> LoadPrivateKeyPEM(std::string_view pem, std::string_view password);

// The signing string of an HTTP signature (draft-cavage, as Oracle Cloud
// takes it): "(request-target): <method> <path>" and then "<name>: <value>"
// for each header in order, names in lower case, joined by newlines.
std::string HTTPSigningString(std::string_view method, std::string_view path_and_query,
                              const std::vector<std::pair<std::string, std::string>>& headers);
// The Authorization value: Signature version="1",keyId=...,algorithm=
// "rsa-sha256",headers=...,signature=<base64 RS256 of the signing string>.
Result<std::string> HTTPSignature(std::string_view key_id, std::string_view key_pem, std::string_view method,
                                  std::string_view path_and_query,
                                  const std::vector<std::pair<std::string, std::string>>& headers);

// NearlyFreeSpeech.NET's X-NFSN-Authentication value:
// "<login>;<timestamp>;<salt>;<hash>", the hash the hex SHA-1 of
// "<login>;<timestamp>;<salt>;<api key>;<request URI>;<hex SHA-1 of the body>".
std::string NFSNAuthentication(std::string_view login, std::string_view api_key, std::string_view request_uri,
                               std::string_view body, base::Time now, std::string_view salt);

// Constellix's x-cns-security-token: "<api key>:<hmac>:<time>", the time
// the request's epoch milliseconds in decimal and the hmac the base64
// HMAC-SHA1 of that text under the secret key.
std::string ConstellixSecurityToken(std::string_view api_key, std::string_view secret, base::Time now);

// UCloud's API signature: the hex SHA-1 of every parameter's name and raw
// value (no escaping), sorted by name and joined without separators,
// followed by the private key. Signature itself is not signed.
std::string UCloudSignedString(const std::vector<std::pair<std::string, std::string>>& params,
                               std::string_view private_key);
std::string UCloudSignature(const std::vector<std::pair<std::string, std::string>>& params,
                            std::string_view private_key);

// NIFCLOUD's signature version 3 (its DNS API): the base64 HMAC-SHA1 of
// the request's date header under the secret, in the X-Nifty-Authorization
// value "NIFTY3-HTTPS NiftyAccessKeyId=<id>,Algorithm=HmacSHA1,Signature=<sig>".
std::string NifcloudAuthorization(std::string_view key_id, std::string_view secret, std::string_view date);

}  // namespace quorvane::acme::providers
