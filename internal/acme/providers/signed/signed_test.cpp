// The signature schemes against published vectors and fixtures made with
// the openssl command line, and the integrations with signed requests,
// each against a loopback fake that checks its signatures and request
// time: our value beside others, listings over pages, refused secrets,
// clocks that are off, and answers that are errors or garbage.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/file.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA-256), test cases 1 and 2.
TEST(SignedSigningTest, HMACMatchesTheRFCVectors) {
  const std::string key1(20, '\x0b');
  const struct {
    std::string_view name;
    std::string key, data;
    std::string_view sha1, sha256;
  } kCases[] = {
      {.name = "case 1", .key = key1, .data = "Hi There", .sha1 = "b617318655057264e28bc0b6fb378c8ef146be00",
       .sha256 = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {.name = "case 2", .key = "Jefe", .data = "what do ya want for nothing?",
       .sha1 = "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       .sha256 = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(HMACSHA1(c.key, c.data)), c.sha1);
    EXPECT_EQ(Hex(HMACSHA256(c.key, c.data)), c.sha256);
  }
}

// Tencent's "Signature v3" page works its example through with a masked
// secret, so this fixture takes the page's request with a secret of our
// own; every stage was computed with openssl:
//   body='{"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]}'
//   hp=$(printf '%s' "$body" | openssl dgst -sha256)
//   canon=$(printf 'POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:cvm.tencentcloudapi.com\n\ncontent-type;host\n%s' "$hp")
//   sts=$(printf 'TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n%s' "$(printf '%s' "$canon" | openssl dgst -sha256)")
//   kd=$(printf 2019-02-25 | openssl dgst -sha256 -mac HMAC -macopt key:TC3Gu5t9xGARNpq86cd98joQYCN3EXAMPLE)
//   ks=$(printf cvm | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kd)
//   kk=$(printf tc3_request | openssl dgst -sha256 -mac HMAC -macopt hexkey:$ks)
//   printf '%s' "$sts" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kk
TEST(SignedSigningTest, TC3MatchesTheOpenSSLFixture) {
  CanonicalRequest req{
      .Method = "POST", .Path = "/", .Query = {},
      .Header = {{"Content-Type", "application/json; charset=utf-8"}, {"Host", "cvm.tencentcloudapi.com"}},
      .Body = R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})"};
  auto sig = SignCanonical(kTC3, req, "Gu5t9xGARNpq86cd98joQYCN3EXAMPLE", "ap-guangzhou", "cvm", base::FromUnix(1551113065));
  EXPECT_EQ(sig.Canonical,
            "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:cvm.tencentcloudapi.com\n\n"
            "content-type;host\n35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  EXPECT_EQ(sig.StringToSign,
            "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n"
            "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
  EXPECT_EQ(sig.Signature, "72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
  EXPECT_EQ(CanonicalAuthorization(kTC3, "AKIDEXAMPLE", sig),
            "TC3-HMAC-SHA256 Credential=AKIDEXAMPLE/2019-02-25/cvm/tc3_request, SignedHeaders=content-type;host, "
            "Signature=72e494ea809ad7a8c8f7a4507b9bddcbaa8e581f516e8da2f66e2c5a96525168");
}

// The key and secret of rest.websupport.sk/docs/v1.intro with its example
// canonical request; the page shows no result, so:
//   printf '%s' 'GET /v1/user/self 1548240417' | openssl dgst -sha1 -hmac ajvkeo3y82ndsu2smvxy3o36496dcascksldncsq
TEST(SignedSigningTest, WebsupportMatchesTheOpenSSLFixture) {
  EXPECT_EQ(WebsupportSignature("ajvkeo3y82ndsu2smvxy3o36496dcascksldncsq", "GET", "/v1/user/self",
                                base::FromUnix(1548240417)),
            "2a4fa1ba08073c56201f6052d476151947338bde");
}

// The worked example of Alibaba Cloud's RPC signature page (DescribeRegions
// with the key "testid" and the secret "testsecret").
TEST(SignedSigningTest, AlibabaRPCMatchesThePublishedExample) {
  EXPECT_EQ(AlibabaRPCSignature("testsecret", "GET",
                                {{"Timestamp", "2016-02-23T12:46:24Z"}, {"Format", "XML"}, {"AccessKeyId", "testid"},
                                 {"Action", "DescribeRegions"}, {"SignatureMethod", "HMAC-SHA1"},
                                 {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
                                 {"Version", "2014-05-26"}, {"SignatureVersion", "1.0"}}),
            "OLeaidS1JvxuMvnyHOwuJ+uX5qY=");
}

// Akamai's EdgeGrid test data, case "simple GET".
TEST(SignedSigningTest, EdgeGridMatchesAkamaisTestData) {
  EdgeGridCredentials creds{"akab-client-token-xxx-xxxxxxxxxxxxxxxx", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=",
                            "akab-access-token-xxx-xxxxxxxxxxxxxxxx"};
  auto t = base::ParseRFC3339("2014-03-21T19:34:21Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(EdgeGridTimestamp(*t), "20140321T19:34:21+0000");
  EXPECT_EQ(EdgeGridAuthorization(creds, "GET", "https", "akaa-baseurl-xxxxxxxxxxx-xxxxxxxxxxxxx.luna.akamaiapis.net", "/",
                                  "", EdgeGridTimestamp(*t), "nonce-xx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"),
            "EG1-HMAC-SHA256 client_token=akab-client-token-xxx-xxxxxxxxxxxxxxxx;"
            "access_token=akab-access-token-xxx-xxxxxxxxxxxxxxxx;timestamp=20140321T19:34:21+0000;"
            "nonce=nonce-xx-xxxx-xxxx-xxxx-xxxxxxxxxxxx;signature=tL+y4hxyHxgWVD30X3pWnGKHcPzmrIF+LThiAOhMxYU=");
}

// An HTTP signature as Oracle Cloud takes it, by a test key of our own;
// the signing string was signed with
//   openssl dgst -sha256 -sign key.pem signing-string.txt | base64 -w0
TEST(SignedSigningTest, HTTPSignatureMatchesTheOpenSSLFixture) {
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKA4vtmlhbqLQwTb\n"
      "VoerdgHIbAsaZKgpTSEx1GSqIw9XY4uAgKnp7j0yTRre7e8Rnh7rY+mTyw+xh9LT\n"
      "CLPU3RfaHF2zQAHIVV3dg5o+ZfI6GfUBCnJdGq6T/qp9s/1XVsa2YumnJ90DRLhE\n"
      "qEvWO5SgvQ7IxHyO/QHJmaUhlnAzAgMBAAECgYAx5bo6GfxtvhUfHBf0pIdZwssz\n"
      "IgMbA9HLdrNIrlvA2VxdA6YORJY3ZMTyi17aR0hRJMm24pooxwcfty1MpAw+dTf4\n"
      "5f1Dj/qrTyPlGpCirLvyeC3VdLx9XTTiNz3Kf2cMBr7/zEtEYipFw0Fok99OL/ml\n"
      "DnKVs+KyA6Ov06KA0QJBAM7o38TMr6lVZTS9VC7UmIjshxlJdeXm2rauHac0/7Se\n"
      "hSmcQ3VIYd1YAoQByz/jtKXUf2zJO6Qhjwf6cEwksI8CQQDGPCuM49YBnx/LoOr+\n"
      "aZLrq2t+12rcX7n0al7hFQgoGzn6AvLQxx1CY4RW7KTlNtyAkT+pJlLsTqSsOj4z\n"
      "ApAdAkEAko+V4brzOskIdUEe3kUs/uA8GgdVAdJyXjAbRRNfhTs8K+tKRUtONxFe\n"
      "Rs9Wfxz2GvjYgeBQ5MP4orgcz3K1tQJAXgNhQBM5hlFZ+e+aIwgcton4lBJDyrnX\n"
      "bfQYhTS9RpALAefuElesJ7UcqUDXvyEymALKp0TWpN1zOX7xyq1XfQJAGO0vggUB\n"
      "xKM9sOS9hyOWoKdjuCoakwrgbKuDkU0rSO4FpeVspPP0iulrQtT3X5p0nybW9x3L\n"
      "RTBgR4KoS6XLfw==\n"
      "-----END PRIVATE KEY-----\n";
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"date", "Thu, 05 Jan 2014 21:31:40 GMT"}, {"host", "dns.eu-frankfurt-1.oraclecloud.com"}};
  const std::string path = "/20180115/zones/example.test?compartmentId=ocid1.compartment.oc1..dns";
  EXPECT_EQ(HTTPSigningString("GET", path, headers),
            "(request-target): get /20180115/zones/example.test?compartmentId=ocid1.compartment.oc1..dns\n"
            "date: Thu, 05 Jan 2014 21:31:40 GMT\nhost: dns.eu-frankfurt-1.oraclecloud.com");
  auto auth = HTTPSignature("tenancy/user/fp", key, "GET", path, headers);
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(*auth,
            "Signature version=\"1\",keyId=\"tenancy/user/fp\",algorithm=\"rsa-sha256\",headers=\"(request-target) date "
            "host\",signature=\"S8ZXTelYxhTuA3oh5bSh7OXJk3fszKcOuCmYBXHXkqiwQWhmr9yc/L4A+mDbsgb5RnkyXfoaq345vnaKGJMcOO4DEoiea"
            "pHmX7KWW0yd2Z50TZaTLyoGDvLjS1FY7H8dNxMIc4NVZRnfkhLU51k3GBz/CfCMbEfk35KnYAQnM+g=\"");
}

// The authentication example of the NearlyFreeSpeech.NET API wiki as
// remembered here (the page could not be read), checked with
//   printf '%s' 'testuser;1012121212;dkwo28Sile4jdXkw;p3kxmRKf9dk3l6ls;/site/example/getInfo;'"$(printf '' | openssl dgst -sha1 -r | cut -d' ' -f1)" | openssl dgst -sha1
TEST(SignedSigningTest, NFSNMatchesTheWorkedExample) {
  EXPECT_EQ(NFSNAuthentication("testuser", "p3kxmRKf9dk3l6ls", "/site/example/getInfo", "", base::FromUnix(1012121212),
                               "dkwo28Sile4jdXkw"),
            "testuser;1012121212;dkwo28Sile4jdXkw;0fa8932e122d56e2f6d1550f9aab39c4aef8bfc4");
}

// Huawei's signing guide publishes the last stage (secret, string to
// sign, signature); the stages before it, over a zone query of our own
// with the guide's secret and time, were computed with openssl:
//   e=$(printf '' | openssl dgst -sha256 -r | cut -d' ' -f1)
//   canon=$(printf 'GET\n/v2/zones/\nname=example.com.&type=public\ncontent-type:application/json\nhost:dns.ap-southeast-1.myhuaweicloud.com\nx-sdk-date:20191115T033655Z\n\ncontent-type;host;x-sdk-date\n%s' "$e")
//   h=$(printf '%s' "$canon" | openssl dgst -sha256 -r | cut -d' ' -f1)
//   printf 'SDK-HMAC-SHA256\n20191115T033655Z\n%s' "$h" | openssl dgst -sha256 -hmac MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc
TEST(SignedSigningTest, HuaweiSDKMatchesThePublishedExample) {
  const std::string secret = "MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc";
  auto t = base::ParseRFC3339("2019-11-15T03:36:55Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(SignStringToSign(kHuaweiSDK, secret, "", "", *t,
                             "SDK-HMAC-SHA256\n20191115T033655Z\n"
                             "b25362e603ee30f4f25e7858e8a7160fd36e803bb2dfe206278659d71a9bcd7a"),
            "7be6668032f70418fcc22abc52071e57aff61b84a1d2381bb430d6870f4f6ebe");
  CanonicalRequest req{.Method = "GET", .Path = "/v2/zones", .Query = {{"type", "public"}, {"name", "example.com."}},
                       .Header = {{"Content-Type", "application/json"},
                                  {"Host", "dns.ap-southeast-1.myhuaweicloud.com"},
                                  {"X-Sdk-Date", "20191115T033655Z"}},
                       .Body = ""};
  auto sig = SignCanonical(kHuaweiSDK, req, secret, "", "", *t);
  EXPECT_EQ(sig.Canonical,
            "GET\n/v2/zones/\nname=example.com.&type=public\ncontent-type:application/json\n"
            "host:dns.ap-southeast-1.myhuaweicloud.com\nx-sdk-date:20191115T033655Z\n\ncontent-type;host;x-sdk-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.StringToSign,
            "SDK-HMAC-SHA256\n20191115T033655Z\n83c231ae41128ce035f595b5071ee7691485fd45493e85ba549fd6d7a40f1af0");
  EXPECT_EQ(CanonicalAuthorization(kHuaweiSDK, "QTWAOYTTINDUT2QVKYUC", sig),
            "SDK-HMAC-SHA256 Access=QTWAOYTTINDUT2QVKYUC, SignedHeaders=content-type;host;x-sdk-date, "
            "Signature=fc1aa95ff05162a0f85ce326595a37cb14a87f11c0e3255964cee7513bd59119");
}

// Baidu's page on the authentication string shows no worked result, so
// this fixture (a record listing) was computed with openssl:
//   k=$(printf 'bce-auth-v1/aabbccddaabbccddaabbccddaabbccdd/2015-04-27T08:23:49Z/1800' | openssl dgst -sha256 -hmac ccddeeffccddeeffccddeeffccddeeff -r | cut -d' ' -f1)
//   printf 'GET\n/v1/dns/zone/example.com/record\nmaxKeys=100&rr=_acme-challenge.www\nhost:dns.baidubce.com\nx-bce-date:2015-04-27T08%%3A23%%3A49Z' | openssl dgst -sha256 -mac HMAC -macopt "key:$k"
TEST(SignedSigningTest, BCEAuthMatchesTheOpenSSLFixture) {
  const std::vector<std::pair<std::string, std::string>> query = {{"rr", "_acme-challenge.www"}, {"maxKeys", "100"}};
  const std::vector<std::pair<std::string, std::string>> headers = {{"Host", "dns.baidubce.com"},
                                                                    {"x-bce-date", "2015-04-27T08:23:49Z"}};
  auto sig = BCEAuthorization("aabbccddaabbccddaabbccddaabbccdd", "ccddeeffccddeeffccddeeffccddeeff", "GET",
                              "/v1/dns/zone/example.com/record", query, headers, "2015-04-27T08:23:49Z", 1800);
  EXPECT_EQ(sig.Canonical,
            "GET\n/v1/dns/zone/example.com/record\nmaxKeys=100&rr=_acme-challenge.www\nhost:dns.baidubce.com\n"
            "x-bce-date:2015-04-27T08%3A23%3A49Z");
  EXPECT_EQ(sig.SigningKey, "dcc94b75ce4accb61e81e6ef32d8daefbbd48f5d0dd0e536f05eb9f51ff7c31b");
  EXPECT_EQ(sig.Authorization,
            "bce-auth-v1/aabbccddaabbccddaabbccddaabbccdd/2015-04-27T08:23:49Z/1800/host;x-bce-date/"
            "c116db28507330f9260c78bb36a663cd41fc588e2ac428f0819f762f532e9863");
  // Each canonical input counts.
  const struct {
    std::string_view name, method, path;
    std::vector<std::pair<std::string, std::string>> query, headers;
  } kChanges[] = {
      {"method", "PUT", "/v1/dns/zone/example.com/record", query, headers},
      {"path", "GET", "/v1/dns/zone/example.com/records", query, headers},
      {"query value", "GET", "/v1/dns/zone/example.com/record", {{"rr", "www"}, {"maxKeys", "100"}}, headers},
      {"header value", "GET", "/v1/dns/zone/example.com/record", query,
       {{"Host", "dns.baidubce.com"}, {"x-bce-date", "2015-04-27T08:23:50Z"}}},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(BCEAuthorization("aabbccddaabbccddaabbccddaabbccdd", "ccddeeffccddeeffccddeeffccddeeff", c.method, c.path,
                               c.query, c.headers, "2015-04-27T08:23:49Z", 1800).Authorization,
              sig.Authorization);
  }
}

// Volcengine's signature pages give the scheme but no worked result;
// this zone listing was computed with openssl:
//   e=$(printf '' | openssl dgst -sha256 -r | cut -d' ' -f1)
//   canon=$(printf 'GET\n/\nAction=ListZones&PageSize=100&Version=2018-08-01\nhost:dns.volcengineapi.com\nx-content-sha256:%s\nx-date:20260301T100000Z\n\nhost;x-content-sha256;x-date\n%s' "$e" "$e")
//   sts=$(printf 'HMAC-SHA256\n20260301T100000Z\n20260301/cn-north-1/DNS/request\n%s' "$(printf '%s' "$canon" | openssl dgst -sha256 -r | cut -d' ' -f1)")
//   kd=$(printf 20260301 | openssl dgst -sha256 -mac HMAC -macopt key:volc-secret-example -r | cut -d' ' -f1)
//   kr=$(printf cn-north-1 | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kd -r | cut -d' ' -f1)
//   ks=$(printf DNS | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kr -r | cut -d' ' -f1)
//   kk=$(printf request | openssl dgst -sha256 -mac HMAC -macopt hexkey:$ks -r | cut -d' ' -f1)
//   printf '%s' "$sts" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kk
TEST(SignedSigningTest, VolcengineMatchesTheOpenSSLFixture) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  CanonicalRequest req{.Method = "GET", .Path = "/",
                       .Query = {{"Version", "2018-08-01"}, {"Action", "ListZones"}, {"PageSize", "100"}},
                       .Header = {{"Host", "dns.volcengineapi.com"}, {"X-Date", "20260301T100000Z"},
                                  {"X-Content-Sha256", empty_hash}},
                       .Body = ""};
  auto t = base::ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(t);
  auto sig = SignCanonical(kVolcengine, req, "volc-secret-example", "cn-north-1", "DNS", *t);
  EXPECT_EQ(sig.StringToSign,
            "HMAC-SHA256\n20260301T100000Z\n20260301/cn-north-1/DNS/request\n"
            "ad0571fc647c5c0a125381a88e0c39d5adfc08de7a77566f1663ab91db27bfe6");
  EXPECT_EQ(CanonicalAuthorization(kVolcengine, "AKLTexample", sig),
            "HMAC-SHA256 Credential=AKLTexample/20260301/cn-north-1/DNS/request, "
            "SignedHeaders=host;x-content-sha256;x-date, "
            "Signature=f3899ad5b98a48b0cbe0d2a77e5b0737fb2e9c11c455b0d5067aaac8aca7bd76");
}

// Exoscale's signature page gives the message's layout by example; the
// signature of that example message under a secret of our own:
//   printf 'GET /v2/resource/a02baf5a-a3e4-49a0-857b-8a08d276c1c0\n\nv1v2\n\n1599140767' | openssl dgst -sha256 -hmac exo-secret-example -binary | base64
TEST(SignedSigningTest, ExoscaleMatchesThePublishedLayout) {
  auto sig = ExoscaleAuthorization("EXO29147e9f89102b7ac1e88514", "exo-secret-example", "GET",
                                   "/v2/resource/a02baf5a-a3e4-49a0-857b-8a08d276c1c0", "", {{"p1", "v1"}, {"p2", "v2"}},
                                   base::FromUnix(1599140767));
  EXPECT_EQ(sig.Message, "GET /v2/resource/a02baf5a-a3e4-49a0-857b-8a08d276c1c0\n\nv1v2\n\n1599140767");
  EXPECT_EQ(sig.Authorization,
            "EXO2-HMAC-SHA256 credential=EXO29147e9f89102b7ac1e88514,signed-query-args=p1;p2,expires=1599140767,"
            "signature=tUgJnXQvl+A9Nkpuue2kJIwD+ZbUuzQENrE7gnCTcIU=");
  // Without a query, the header names no query arguments.
  auto post = ExoscaleAuthorization("EXO29147e9f89102b7ac1e88514", "exo-secret-example", "POST",
                                    "/v2/dns-domain/d-1/record",
                                    R"({"content":"v","name":"_acme-challenge","ttl":120,"type":"TXT"})", {},
                                    base::FromUnix(1599140767));
  EXPECT_EQ(post.Authorization,
            "EXO2-HMAC-SHA256 credential=EXO29147e9f89102b7ac1e88514,expires=1599140767,"
            "signature=HCUkS3A3E3DPsPDYGkw3AAmjXW7NFsuzp8KnVUBbntk=");
}

// JD Cloud's signature page gives the algorithm without a worked result;
// this fixture (a listing of our own, secret of our own) was computed with
// openssl:
//   e=$(printf '' | openssl dgst -sha256 -r | cut -d' ' -f1)
//   canon=$(printf 'GET\n/v1/regions/cn-north-1/instances\npageNumber=1&pageSize=10\nhost:vm.jdcloud-api.com\nx-jdcloud-date:20260301T100000Z\nx-jdcloud-nonce:ed5c3ef8-9c4b-4f4c-8a7e-1b2c3d4e5f60\n\nhost;x-jdcloud-date;x-jdcloud-nonce\n%s' "$e")
//   h=$(printf '%s' "$canon" | openssl dgst -sha256 -r | cut -d' ' -f1)
//   sts=$(printf 'JDCLOUD2-HMAC-SHA256\n20260301T100000Z\n20260301/cn-north-1/vm/jdcloud2_request\n%s' "$h")
//   kd=$(printf 20260301 | openssl dgst -sha256 -mac HMAC -macopt key:JDCLOUD2jdcloud-secret-example -r | cut -d' ' -f1)
//   kr=$(printf cn-north-1 | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kd -r | cut -d' ' -f1)
//   ks=$(printf vm | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kr -r | cut -d' ' -f1)
//   kk=$(printf jdcloud2_request | openssl dgst -sha256 -mac HMAC -macopt hexkey:$ks -r | cut -d' ' -f1)
//   printf '%s' "$sts" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$kk
TEST(SignedSigningTest, JDCloud2MatchesTheOpenSSLFixture) {
  CanonicalRequest req{.Method = "GET", .Path = "/v1/regions/cn-north-1/instances",
                       .Query = {{"pageSize", "10"}, {"pageNumber", "1"}},
                       .Header = {{"Host", "vm.jdcloud-api.com"}, {"x-jdcloud-date", "20260301T100000Z"},
                                  {"x-jdcloud-nonce", "ed5c3ef8-9c4b-4f4c-8a7e-1b2c3d4e5f60"}},
                       .Body = ""};
  auto t = base::ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(t);
  auto sig = SignCanonical(kJDCloud2, req, "jdcloud-secret-example", "cn-north-1", "vm", *t);
  EXPECT_EQ(sig.StringToSign,
            "JDCLOUD2-HMAC-SHA256\n20260301T100000Z\n20260301/cn-north-1/vm/jdcloud2_request\n"
            "84974c1d9a8790f7699de550d768f1a20b23f06427f8582cc6346835646cfa6b");
  EXPECT_EQ(CanonicalAuthorization(kJDCloud2, "JDCexample", sig),
            "JDCLOUD2-HMAC-SHA256 Credential=JDCexample/20260301/cn-north-1/vm/jdcloud2_request, "
            "SignedHeaders=host;x-jdcloud-date;x-jdcloud-nonce, "
            "Signature=b732ff4caf4ac2826d1f049cce2eeb79ee35d78f18122327749e963cc8bf8d9d");
}

// The keys and CreateUHostInstance parameters of UCloud's signature page
// (docs.ucloud.cn/api/summary/signature); the digest of the string it
// builds was computed with
//   printf '%s' 'ActionCreateUHostInstanceCPU2ChargeTypeMonthDiskSpace10ImageIdf43736e1-65a5-4bea-ad2e-8a46e18883c2LoginModePasswordMemory2048NameHost01PasswordVUNsb3VkLmNuPublicKeyucloudsomeone@example.com1296235120854146120Quantity1Regioncn-bj2Zonecn-bj2-0446f09bb9fab4f12dfc160dae12273d5332b5debe' | openssl dgst -sha1
TEST(SignedSigningTest, UCloudMatchesTheDocumentedExample) {
  const std::string private_key = "46f09bb9fab4f12dfc160dae12273d5332b5debe";
  const std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "CreateUHostInstance"}, {"Region", "cn-bj2"}, {"Zone", "cn-bj2-04"},
      {"ImageId", "f43736e1-65a5-4bea-ad2e-8a46e18883c2"}, {"CPU", "2"}, {"Memory", "2048"},
      {"DiskSpace", "10"}, {"LoginMode", "Password"}, {"Password", "VUNsb3VkLmNu"}, {"Name", "Host01"},
      {"ChargeType", "Month"}, {"Quantity", "1"}, {"PublicKey", "ucloudsomeone@example.com1296235120854146120"}};
  // Names sort by byte, so "CPU" comes before "ChargeType".
  EXPECT_EQ(UCloudSignedString(params, private_key),
            "ActionCreateUHostInstanceCPU2ChargeTypeMonthDiskSpace10ImageIdf43736e1-65a5-4bea-ad2e-8a46e18883c2"
            "LoginModePasswordMemory2048NameHost01PasswordVUNsb3VkLmNuPublicKeyucloudsomeone@example.com"
            "1296235120854146120Quantity1Regioncn-bj2Zonecn-bj2-04" + private_key);
  EXPECT_EQ(UCloudSignature(params, private_key), "4f9ef5df2abab2c6fccd1e9515cb7e2df8c6bb65");
  // A Signature already among the parameters is not signed.
  auto with_sig = params;
  with_sig.emplace_back("Signature", "stale");
  EXPECT_EQ(UCloudSignature(with_sig, private_key), "4f9ef5df2abab2c6fccd1e9515cb7e2df8c6bb65");
}

// NIFCLOUD's signature page (docs.nifcloud.com/api/signature.htm) takes
// its example date; the signature under a secret of our own:
//   printf '%s' 'Thu, 19 Nov 2009 19:37:58 GMT' | openssl dgst -sha1 -hmac nifcloud-secret-example -binary | base64
TEST(SignedSigningTest, NifcloudMatchesTheOpenSSLFixture) {
  EXPECT_EQ(NifcloudAuthorization("NIFexample", "nifcloud-secret-example", "Thu, 19 Nov 2009 19:37:58 GMT"),
            "NIFTY3-HTTPS NiftyAccessKeyId=NIFexample,Algorithm=HmacSHA1,Signature=/ALHwS3s8VjmBC5bdtkW6N3ZTYs=");
}

// The schemes beside the canonical request: each signed byte counts, and
// what the scheme sorts (the order of UCloud's parameters) does not.
TEST(SignedSigningTest, EveryInputOfTheSmallSchemesChangesTheSignature) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  const Params base = {{"Action", "DescribeDomain"}, {"Domain", "example.test"}, {"PublicKey", "pub"}};
  const struct {
    std::string_view name;
    Params params;
    std::string_view key;
    bool same;
  } kUCloud[] = {
      {"parameter value", {{"Action", "DescribeDomain"}, {"Domain", "example.tesu"}, {"PublicKey", "pub"}}, "key", false},
      {"parameter name", {{"Action", "DescribeDomain"}, {"Domaim", "example.test"}, {"PublicKey", "pub"}}, "key", false},
      {"private key", base, "kez", false},
      {"parameter order", {{"PublicKey", "pub"}, {"Domain", "example.test"}, {"Action", "DescribeDomain"}}, "key", true},
  };
  const std::string want = UCloudSignature(base, "key");
  for (const auto& c : kUCloud) {
    SCOPED_TRACE(std::string("ucloud: ") + std::string(c.name));
    EXPECT_EQ(UCloudSignature(c.params, c.key) == want, c.same);
  }
  const std::string date = "Sun, 01 Mar 2026 10:00:00 GMT";
  const std::string nif = NifcloudAuthorization("id", "secret", date);
  EXPECT_NE(NifcloudAuthorization("id", "secret", "Sun, 01 Mar 2026 10:00:01 GMT"), nif);
  EXPECT_NE(NifcloudAuthorization("id", "secreu", date), nif);
}

// JDCLOUD2 signs the query as the URL carries it, each name and value
// percent-encoded once: the encoding the request is sent with is the
// canonical one, so what the service decodes and signs again agrees.
TEST(SignedSigningTest, JDCloud2SignsQueryValuesAsSent) {
  const struct {
    std::string_view name, value, encoded;
  } kCases[] = {
      {"space", "a b", "a%20b"}, {"plus", "a+b", "a%2Bb"},      {"star", "a*b", "a%2Ab"},
      {"tilde", "a~b", "a~b"},   {"percent", "100%", "100%25"}, {"non-ASCII", "ü", "%C3%BC"},
  };
  const RequestSigning how{.Scheme = &kJDCloud2, .KeyID = "JDCexample", .Secret = "jdcloud-secret-example",
                           .Region = "cn-north-1", .Service = "domainservice", .DateHeader = "x-jdcloud-date",
                           .BodyHashHeader = ""};
  const base::Time t = base::FromUnix(1772359200);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpc::Request req;
    req.URL = "https://domainservice.jdcloud-api.com/v2/regions/cn-north-1/domain/1/ResourceRecord?search=" +
              URLEscape(c.value);
    EXPECT_TRUE(req.URL.ends_with("?search=" + std::string(c.encoded)));
    SignRequest(req, how, t, {{"x-jdcloud-nonce", "nonce-1"}});
    std::string auth;
    for (const auto& [k, v] : req.Header) {
      if (k == "Authorization") auth = v;
    }
    // What the service reads back: the decoded query, signed again.
    auto parts = SplitSignedURL(req.URL);
    ASSERT_TRUE(parts);
    CanonicalRequest canon{.Method = "GET", .Path = parts->Path, .Query = parts->Query,
                           .Header = {{"host", parts->Authority}, {"x-jdcloud-date", BasicStamp(t)},
                                      {"x-jdcloud-nonce", "nonce-1"}},
                           .Body = ""};
    auto sig = SignCanonical(kJDCloud2, canon, how.Secret, how.Region, how.Service, t);
    EXPECT_NE(sig.Canonical.find("\nsearch=" + std::string(c.encoded) + "\n"), std::string::npos) << sig.Canonical;
    EXPECT_EQ(auth, CanonicalAuthorization(kJDCloud2, how.KeyID, sig));
  }
}

// UCloud signs raw values: the signed string carries them as they are,
// whatever the URL's encoding of them.
TEST(SignedSigningTest, UCloudSignsRawValues) {
  const struct {
    std::string_view name, value;
  } kCases[] = {
      {"space", "a b"}, {"plus", "a+b"}, {"star", "a*b"}, {"tilde", "a~b"}, {"percent", "100%"}, {"non-ASCII", "ü"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UCloudSignedString({{"Value", std::string(c.value)}, {"Action", "A"}}, "key"),
              "ActionAValue" + std::string(c.value) + "key");
  }
}

// Each canonical input counts, byte for byte; what canonicalisation
// removes (the order of query parameters, the case of header names) does not.
TEST(SignedSigningTest, EveryCanonicalInputChangesTheSignature) {
  const CanonicalRequest base{.Method = "POST", .Path = "/records", .Query = {{"a", "1"}, {"b", "2"}},
                              .Header = {{"Content-Type", "application/json"}, {"Host", "api.example.test"}},
                              .Body = R"({"value":"x"})"};
  const struct {
    std::string_view name;
    void (*change)(CanonicalRequest&);
    bool same;
  } kCases[] = {
      {"method", [](CanonicalRequest& r) { r.Method = "PUT"; }, false},
      {"path", [](CanonicalRequest& r) { r.Path = "/recordz"; }, false},
      {"query value", [](CanonicalRequest& r) { r.Query[1].second = "3"; }, false},
      {"header value", [](CanonicalRequest& r) { r.Header[1].second = "api.example.tesT"; }, false},
      {"body", [](CanonicalRequest& r) { r.Body = R"({"value":"y"})"; }, false},
      {"query order", [](CanonicalRequest& r) { std::swap(r.Query[0], r.Query[1]); }, true},
      {"header name case", [](CanonicalRequest& r) { r.Header[0].first = "content-TYPE"; }, true},
  };
  const base::Time t = base::FromUnix(1772359200);
  for (const auto* scheme : {&kSigV4, &kTC3, &kHuaweiSDK, &kVolcengine, &kJDCloud2}) {
    const std::string want = SignCanonical(*scheme, base, "secret", "eu-1", "dns", t).Signature;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(scheme->Algorithm) + ": " + std::string(c.name));
      CanonicalRequest changed = base;
      c.change(changed);
      EXPECT_EQ(SignCanonical(*scheme, changed, "secret", "eu-1", "dns", t).Signature == want, c.same);
    }
  }
}

// Query values as the canonical-request schemes encode them: RFC 3986
// unreserved bytes stay, every other byte is %XX in upper case.
TEST(SignedSigningTest, QueryValuesAreEncodedAsTheSchemesPrescribe) {
  const struct {
    std::string_view name, value, encoded;
  } kCases[] = {
      {"space", "a b", "a%20b"},       {"plus", "a+b", "a%2Bb"},          {"star", "a*b", "a%2Ab"},
      {"tilde", "a~b", "a~b"},         {"percent", "100%", "100%25"},     {"non-ASCII", "ü", "%C3%BC"},
      {"slash", "a/b", "a%2Fb"},       {"equals", "a=b", "a%3Db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalQuery({{"k", std::string(c.value)}}), "k=" + std::string(c.encoded));
    // The signers read a request's query back into raw values first.
    EXPECT_EQ(DecodedQuery("k=" + std::string(c.encoded) + "&b"),
              (std::vector<std::pair<std::string, std::string>>{{"k", std::string(c.value)}, {"b", ""}}));
  }
  // A "%" without two hex digits after it stays as it is.
  EXPECT_EQ(DecodedQuery("a=%2&b=%zz"), (std::vector<std::pair<std::string, std::string>>{{"a", "%2"}, {"b", "%zz"}}));
}

using tabletest::All;
using tabletest::Challenge;
using tabletest::kName;
using tabletest::Make;
using tabletest::Running;
using tabletest::kWrong;

struct SignedCase {
  std::string_view Code;
  // The variable whose value makes the credential wrong.
  std::string_view SecretVar;
  // What the error of a refused credential shows.
  std::string_view Refusal;
  // An error answer with status 200, and what of it the error shows.
  std::string_view ErrorBody, ErrorShows;
  // Whether a request is the one that creates our record.
  bool (*Creates)(httpd::Request&);
  // Whether the scheme signs the time (a clock that is off is refused).
  bool Timed = true;
  // The step of the first signed request.
  std::string_view FirstStep = "find zone";
  // What the error of a garbage answer to the create shows: its own text,
  // or for APIs whose create answer is not read, the confirming re-read.
  std::string_view GarbageShows = "not a document";
  // Whether a clock ahead is refused too: a signature that only carries
  // its expiry is refused once it has passed, and no sooner.
  bool AheadRefused = true;
};

bool TC3Creates(httpd::Request& req) { return req.Header().Get("X-TC-Action").starts_with("Create"); }
bool POSTCreates(httpd::Request& req) { return req.Method() == "POST"; }
bool PUTOrPOSTWrites(httpd::Request& req) {
  return req.Method() == "POST" || req.Method() == "PUT" || req.Method() == "PATCH";
}
bool NFSNCreates(httpd::Request& req) { return req.Path().ends_with("/addRR"); }
bool DNSPOSTCreates(httpd::Request& req) { return req.Method() == "POST" && req.Path().ends_with("/dns"); }
bool RPCCreates(httpd::Request& req) { return req.Query().Get("Action") == "AddDomainRecord"; }
bool ActionCreates(httpd::Request& req) { return req.Query().Get("Action") == "CreateRecord"; }
bool AmzTargetCreates(httpd::Request& req) { return req.Header().Get("X-Amz-Target").ends_with(".CreateDomainEntry"); }

bool UCloudCreates(httpd::Request& req) { return req.Query().Get("Action") == "UdnrDomainDNSAdd"; }

const std::vector<SignedCase>& SignedCases() {
  static const std::vector<SignedCase> cases = {
      {"active24", "ACTIVE24_SECRET", "Unauthorized",
       R"({"status":"error","item":{},"errors":{"content":["Record already exists"]}})", "Record already exists", POSTCreates},
      {"alidns", "ALICLOUD_SECRET_KEY", "SignatureDoesNotMatch",
       R"({"RequestId":"r-1","Code":"Throttling.User","Message":"Request was denied due to user flow control."})",
       "Request was denied due to user flow control. (Throttling.User)", RPCCreates},
      {"dnsmadeeasy", "DNSMADEEASY_API_SECRET", "HMAC validation failed",
       R"({"error":["Record with this type (TXT), name and value already exists."]})", "already exists", POSTCreates},
      {"edgedns", "AKAMAI_CLIENT_SECRET", "The signature does not match",
       R"({"type":"about:blank","title":"Forbidden","status":403,"detail":"Zone is locked"})", "Zone is locked", PUTOrPOSTWrites},
      {"edgeone", "EDGEONE_SECRET_KEY", "AuthFailure.SignatureFailure",
       R"({"Response":{"Error":{"Code":"OperationDenied","Message":"The site is not active"},"RequestId":"r-1"}})",
       "The site is not active (OperationDenied)", TC3Creates},
      {"nearlyfreespeech", "NEARLYFREESPEECH_API_KEY", "The authentication hash is not valid",
       R"({"error":"Quota exceeded","debug":"Too many records."})", "Quota exceeded: Too many records.", NFSNCreates},
      {"oraclecloud", "OCI_FINGERPRINT", "NotAuthenticated",
       R"({"code":"Conflict","message":"The zone is being updated"})", "the answer lists no records", PUTOrPOSTWrites},
      {"tencentcloud", "TENCENTCLOUD_SECRET_KEY", "AuthFailure.SignatureFailure",
       R"({"Response":{"Error":{"Code":"LimitExceeded.AccountLimit","Message":"Too many records"},"RequestId":"r-1"}})",
       "Too many records (LimitExceeded.AccountLimit)", TC3Creates},
      {"transip", "TRANSIP_ACCOUNT_NAME", "Account not found", R"({"error":"Domain is locked"})", "Domain is locked",
       DNSPOSTCreates, false, "sign in"},
      {"websupport", "WEBSUPPORT_SECRET", "Unauthorized",
       R"({"status":"error","item":{},"errors":{"content":["Record already exists"]}})", "Record already exists",
       POSTCreates},
      {"lightsail", "AWS_SECRET_ACCESS_KEY", "InvalidSignatureException",
       R"({"operation":{"id":"op-1","status":"Failed","errorCode":"LimitExceeded","errorDetails":"Too many entries"}})",
       "Too many entries (LimitExceeded)", AmzTargetCreates, true, "create record"},
      {"huaweicloud", "HUAWEICLOUD_SECRET_ACCESS_KEY", "verify aksk signature fail (APIG.0301)",
       R"({"code":"DNS.0312","message":"The record set already exists."})",
       "confirm record set: the new value is not in the record set", POSTCreates, true, "find zone",
       "confirm record set: the new value is not in the record set"},
      {"volcengine", "VOLC_SECRETKEY", "SignatureDoesNotMatch",
       R"({"ResponseMetadata":{"RequestId":"r-1","Action":"CreateRecord","Error":{"CodeN":100024,"Code":"RecordLimitExceeded","Message":"Too many records"}}})",
       "Too many records (RecordLimitExceeded)", ActionCreates},
      {"baiducloud", "BAIDUCLOUD_SECRET_ACCESS_KEY", "SignatureDoesNotMatch",
       R"({"requestId":"r-1","code":"RecordQuotaExceeded","message":"Too many records"})",
       "Too many records (RecordQuotaExceeded)", POSTCreates},
      {"exoscale", "EXOSCALE_API_SECRET", "Invalid request signature", R"({"message":"DNS domain is locked"})",
       "DNS domain is locked", POSTCreates, true, "find zone", "not a document", false},
      {"aliesa", "ALIESA_SECRET_KEY", "SignatureDoesNotMatch",
       R"({"RequestId":"r-1","Code":"Record.QuotaExceeded","Message":"The number of records exceeds the quota."})",
       "The number of records exceeds the quota. (Record.QuotaExceeded)", ActionCreates},
      {"constellix", "CONSTELLIX_SECRET_KEY", "invalid security token", R"({"errors":["Record limit reached"]})",
       "Record limit reached", PUTOrPOSTWrites},
      {"nifcloud", "NIFCLOUD_SECRET_ACCESS_KEY", "SignatureDoesNotMatch",
       R"(<?xml version="1.0"?><ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error></ErrorResponse>)",
       "Rate exceeded (Throttling)", POSTCreates},
      {"jdcloud", "JDCLOUD_ACCESS_KEY_SECRET", "The signature does not match (UNAUTHENTICATED)",
       R"({"requestId":"r-1","error":{"code":400,"status":"INVALID_ARGUMENT","message":"The record already exists"}})",
       "The record already exists (INVALID_ARGUMENT)", POSTCreates},
      {"ucloud", "UCLOUD_PRIVATE_KEY", "Signature VerifyAC Error (RetCode 171)",
       R"({"Action":"UdnrDomainDNSAddResponse","RetCode":8030,"Message":"Too many records"})",
       "Too many records (RetCode 8030)", UCloudCreates, false},
  };
  return cases;
}

class SignedProvidersTest : public ::testing::Test {
 protected:

  // The fake believes fake_clock_; the provider reads provider_clock_.
  Running Start(const SignedCase& c) { return tabletest::Start(c.Code, fake_clock_, provider_clock_); }

  static Result<std::unique_ptr<DNSProvider>> Make(const SignedCase& c, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    return tabletest::Make(c.Code, settings, options);
  }



  base::FakeClock fake_clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  base::FakeClock provider_clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(SignedProvidersTest, OurValueComesAndGoesBesideOthers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : SignedCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    // Others' records: a TXT at our name and an A record elsewhere; the
    // fakes list one record and two zones a page, so both listings page.
    run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
    const auto before = All(run.Fake->Data());
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();

    auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));

    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(All(run.Fake->Data()), before);
    // Removing what is gone already changes nothing and is no failure.
    const int changes = run.Fake->Data().Changes();
    auto again = (*p)->CleanUp(ctx, v);
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), changes);
  }
}

TEST_F(SignedProvidersTest, RefusedSecretsAndClocksFailClearlyWithoutChanges) {
  for (const auto& c : SignedCases()) {
    const struct {
      std::string_view name;
      bool wrong_secret;
      std::chrono::minutes skew;
      std::string_view shows;
    } kRefusals[] = {
        {"wrong secret", true, std::chrono::minutes(0), c.Refusal},
        {"clock 20 minutes behind", false, -std::chrono::minutes(20), "refused the request time"},
        {"clock 20 minutes ahead", false, std::chrono::minutes(20), "check this machine's clock"},
    };
    for (const auto& f : kRefusals) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      if (!f.wrong_secret && !c.Timed) continue;
      if (f.skew > std::chrono::minutes(0) && !c.AheadRefused) continue;
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      if (f.wrong_secret) run.Settings[std::string(c.SecretVar)] = std::string(kWrong);
      provider_clock_.Set(fake_clock_.Now() + f.skew);
      auto p = Make(c, run.Settings, run.Options);
      ASSERT_TRUE(p) << p.error().Message();
      const int before = run.Fake->Data().Changes();
      auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      EXPECT_TRUE(msg.starts_with(std::string(c.Code) + ": " + std::string(c.FirstStep) + ": ")) << msg;
      EXPECT_NE(msg.find(f.shows), std::string::npos) << msg;
      EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
      EXPECT_EQ(msg.find(run.Settings[std::string(c.SecretVar)]), std::string::npos) << msg;
      EXPECT_EQ(run.Fake->Data().Changes(), before);
    }
  }
}

TEST_F(SignedProvidersTest, RateLimitsServerErrorsErrorBodiesAndGarbageFailClearly) {
  for (const auto& c : SignedCases()) {
    const struct {
      std::string_view name;
      int status;
      std::string_view content_type, body, retry_after, shows;
    } kFaults[] = {
        {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "retry after 30 s"},
        {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
        {"error body with 200", 200, "application/json", c.ErrorBody, "", c.ErrorShows},
        {"garbage", 200, "application/json", "}{ not a document", "", c.GarbageShows},
    };
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto p = Make(c, run.Settings, run.Options);
      ASSERT_TRUE(p);
      // The fault reaches the create step: zone lookups still answer.
      run.Fake->SetFaultWhen(c.Creates, f.status, std::string(f.content_type), std::string(f.body));
      if (!f.retry_after.empty()) {
        run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      }
      auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
      EXPECT_TRUE(r.error().Message().starts_with(std::string(c.Code) + ": ")) << r.error().Message();
      EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
    }
  }
}

// EdgeOne's zone mapping names the site without a lookup; a mapping that
// is no list of zone:site-id pairs is a construction error naming it.
TEST_F(SignedProvidersTest, EdgeOneZonesMappingNamesTheSite) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "edgeone"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  int lookups = 0;
  run.Fake->SetFaultWhen([&](httpd::Request& req) { return req.Header().Get("X-TC-Action") == "DescribeZones" && ++lookups; },
                         500, "application/json", "{}");
  run.Settings["EDGEONE_ZONES_MAPPING"] = "other.test:zone-22, example.test:zone-21";
  auto p = Make(c, run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto v = Challenge("bWFwcGVk");
  auto present = (*p)->Present(base::Context::Background(), v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
  EXPECT_EQ(lookups, 0);

  for (std::string_view bad : {"example.test", "example.test:", ":zone-21"}) {
    SCOPED_TRACE(bad);
    run.Settings["EDGEONE_ZONES_MAPPING"] = std::string(bad);
    auto made = Make(c, run.Settings, run.Options);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().Message().find("EDGEONE_ZONES_MAPPING"), std::string::npos) << made.error().Message();
  }
}

// Every request carries a nonce of its own even when the clock stands
// still (the fakes refuse one they have seen), and a refused nonce fails
// clearly.
TEST_F(SignedProvidersTest, NoncesNeverRepeat) {
  const struct {
    std::string_view code;
    int status;
    std::string_view refusal, shows;
  } kCases[] = {
      {"alidns", 400, R"({"RequestId":"r","Code":"SignatureNonceUsed","Message":"Specified signature nonce was used already."})",
       "alidns: find zone: the provider saw this request's nonce before"},
      {"aliesa", 400, R"({"RequestId":"r","Code":"SignatureNonceUsed","Message":"Specified signature nonce was used already."})",
       "aliesa: find zone: the provider saw this request's nonce before"},
      {"edgedns", 401, R"({"type":"about:blank","title":"Bad request","status":401,"detail":"Invalid nonce"})",
       "edgedns: find zone: HTTP 401 (authentication refused): Bad request: Invalid nonce"},
      {"nearlyfreespeech", 401, R"({"error":"Authentication Error","debug":"The salt was used before."})",
       "nearlyfreespeech: find zone: HTTP 401 (authentication refused): Authentication Error: The salt was used before."},
      {"transip", 401, R"({"error":"Nonce has already been used"})",
       "transip: sign in: HTTP 401 (authentication refused): Nonce has already been used"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.code);
    const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [&](const SignedCase& x) { return x.Code == k.code; });
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    // Both clocks stand still: every request of these calls has the same time.
    auto v = Challenge("bm9uY2U");
    for (int i = 0; i < 2; i++) {
      auto present = (*p)->Present(base::Context::Background(), v);
      ASSERT_TRUE(present) << present.error().Message();
      auto clean = (*p)->CleanUp(base::Context::Background(), v);
      ASSERT_TRUE(clean) << clean.error().Message();
    }
    run.Fake->SetFault(k.status, "application/json", std::string(k.refusal));
    // A provider of its own, so that one that signs in once signs in again.
    auto fresh = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(fresh);
    auto r = (*fresh)->Present(base::Context::Background(), v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(k.shows), std::string::npos) << r.error().Message();
  }
}

// With a RAM role, the key comes from the instance metadata service and
// signs with its session token.
TEST_F(SignedProvidersTest, AliDNSRAMRoleKeyComesFromTheMetadataService) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "alidns"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  DNSSettings role = {{"ALICLOUD_RAM_ROLE", "dns-role"}};
  auto p = Make(c, role, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto v = Challenge("cm9sZQ");
  auto present = (*p)->Present(base::Context::Background(), v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});

  role["ALICLOUD_RAM_ROLE"] = "unknown-role";
  auto unknown = Make(c, role, run.Options);
  ASSERT_TRUE(unknown);
  auto r = (*unknown)->Present(base::Context::Background(), v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("alidns: get role credentials: HTTP 404"), std::string::npos) << r.error().Message();
}

// Credentials from a section of an .edgerc file; files that are too
// large, lack the section or name a key twice are construction errors
// naming the variable and path, never the content.
TEST_F(SignedProvidersTest, EdgeDNSReadsCredentialsFromAnEdgercSection) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "edgedns"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  const auto& s = run.Settings;
  const std::string section = "[dns]\nclient_secret = " + s.at("AKAMAI_CLIENT_SECRET") + "\nhost = " + s.at("AKAMAI_HOST") +
                              "\naccess_token = " + s.at("AKAMAI_ACCESS_TOKEN") + "\nclient_token = " +
                              s.at("AKAMAI_CLIENT_TOKEN") + "\n";
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir);
  const struct {
    std::string_view name;
    std::string text;
    std::string_view shows;
  } kCases[] = {
      {"good", section, ""},
      {"no such section", "[default]\nhost = h\n", "no section [dns]"},
      {"duplicate key", section + "client_secret = other-secret\n", "the key client_secret comes twice in [dns]"},
      {"missing key", "[dns]\nhost = h\n", "[dns] has no client_token"},
      {"a MiB", std::string(1 << 20, '#'), "AKAMAI_EDGERC"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir->Path() / "edgerc").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, k.text, base::FileMode::OwnerOnly));
    DNSSettings settings = {{"AKAMAI_EDGERC", path}, {"AKAMAI_EDGERC_SECTION", "dns"}};
    auto p = Make(c, settings, run.Options);
    if (!k.shows.empty()) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Message().find(k.shows), std::string::npos) << p.error().Message();
      EXPECT_NE(p.error().Message().find("AKAMAI_EDGERC"), std::string::npos) << p.error().Message();
      EXPECT_EQ(p.error().Message().find(s.at("AKAMAI_CLIENT_SECRET")), std::string::npos) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("ZWRnZXJj");
    auto present = (*p)->Present(base::Context::Background(), v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
  }
  auto missing = Make(c, {{"AKAMAI_EDGERC", (dir->Path() / "none").string()}}, run.Options);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("AKAMAI_EDGERC"), std::string::npos) << missing.error().Message();
}

// The private key file in each form OpenSSL writes, with and without a
// password; what cannot be read is a construction error naming the
// variable and the path.
TEST_F(SignedProvidersTest, OracleCloudKeyFilesLoadInEveryForm) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "oraclecloud"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  const std::string pkcs8 = run.Fake->Material("key_pem");
  // The same key as PKCS#1 and as encrypted PKCS#8.
  auto write = [&](bool traditional, const char* password) {
    BIO* in = BIO_new_mem_buf(pkcs8.data(), static_cast<int>(pkcs8.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    if (traditional) {
      PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), password, static_cast<int>(std::strlen(password)),
                                    nullptr, nullptr);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(out);
    BIO_free(in);
    EVP_PKEY_free(key);
    return pem;
  };
  const std::string pkcs1 = write(true, ""), encrypted = write(false, "key-password");
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir);
  const struct {
    std::string_view name;
    std::string text, password;
    std::string_view shows;  // empty: loads and signs
  } kCases[] = {
      {"PKCS#8", pkcs8, "", ""},
      {"PKCS#1", pkcs1, "", ""},
      {"encrypted with its password", encrypted, "key-password", ""},
      {"encrypted, wrong password", encrypted, "wrong-password", "the password does not open the key"},
      {"encrypted, no password", encrypted, "", "the key is encrypted and no password is given"},
      {"not a key", "just some text\n", "", "no readable private key"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir->Path() / "key.pem").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, k.text, base::FileMode::OwnerOnly));
    DNSSettings settings = run.Settings;
    settings["OCI_PRIVATE_KEY_PATH"] = path;
    if (!k.password.empty()) settings["OCI_PRIVATE_KEY_PASSWORD"] = k.password;
    auto p = Make(c, settings, run.Options);
    if (!k.shows.empty()) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Message().find("OCI_PRIVATE_KEY_PATH " + path + ": " + std::string(k.shows)), std::string::npos)
          << p.error().Message();
      EXPECT_EQ(p.error().Message().find("wrong-password"), std::string::npos) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("a2V5");
    auto present = (*p)->Present(base::Context::Background(), v);
    ASSERT_TRUE(present) << present.error().Message();
    auto clean = (*p)->CleanUp(base::Context::Background(), v);
    ASSERT_TRUE(clean) << clean.error().Message();
  }
  DNSSettings missing = run.Settings;
  missing["OCI_PRIVATE_KEY_PATH"] = (dir->Path() / "none.pem").string();
  auto p = Make(c, missing, run.Options);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("OCI_PRIVATE_KEY_PATH"), std::string::npos) << p.error().Message();
}

// TransIP's key file: a key in either plain form signs the login; what is
// no key, or no file, is a construction error naming the variable.
TEST_F(SignedProvidersTest, TransIPKeyFileIsCheckedAtConstruction) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "transip"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir);
  const struct {
    std::string_view name, file;
    std::string text;
    bool loads;
  } kCases[] = {
      {"PKCS#8", "key.pem", run.Fake->Material("key_pem"), true},
      {"not a key", "key.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n", false},
      {"missing", "", "", false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir->Path() / (k.file.empty() ? "none.pem" : std::string(k.file))).string();
    if (!k.file.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, k.text, base::FileMode::OwnerOnly));
    }
    DNSSettings settings = run.Settings;
    settings["TRANSIP_PRIVATE_KEY_PATH"] = path;
    auto p = Make(c, settings, run.Options);
    if (!k.loads) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Message().find("TRANSIP_PRIVATE_KEY_PATH"), std::string::npos) << p.error().Message();
      EXPECT_EQ(p.error().Message().find("bm90IGEga2V5"), std::string::npos) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto present = (*p)->Present(base::Context::Background(), Challenge("dHJhbnNpcA"));
    EXPECT_TRUE(present) << present.error().Message();
  }
}

// Alibaba's signature and nonce travel in the query: a transport failure
// names the address by scheme and host only.
TEST_F(SignedProvidersTest, AliDNSTransportErrorsHideTheSignedQuery) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "alidns"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  // Nothing listens on port 1 of the loopback address.
  run.Options.BaseURLForTest["alidns"] = "http://127.0.0.1:1";
  // A key id too short to count as a secret of its own: only the
  // signature's presence hides the query.
  run.Settings["ALICLOUD_ACCESS_KEY"] = "abc";
  auto p = Make(c, run.Settings, run.Options);
  ASSERT_TRUE(p);
  auto r = (*p)->Present(base::Context::Background(), Challenge("cXVlcnk"));
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_TRUE(msg.starts_with("alidns: find zone: ")) << msg;
  for (std::string_view hidden : {"Signature", "AccessKeyId", "?"}) {
    EXPECT_EQ(msg.find(hidden), std::string::npos) << hidden << ": " << msg;
  }
}

// The AWS keys from a shared credentials file: the default profile, or
// the one AWS_PROFILE names where the code reads it; a file without the
// profile, or no file, is a construction error that shows no key.
TEST_F(SignedProvidersTest, AWSKeysComeFromASharedCredentialsFile) {
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir);
  const struct {
    std::string_view name, code, profile;
    std::string_view text;   // "<id>" and "<secret>" stand for the fake's keys
    std::string_view shows;  // empty: the provider works
  } kCases[] = {
      {"default profile", "lightsail", "", "[default]\naws_access_key_id = <id>\naws_secret_access_key = <secret>\n", ""},
      {"named profile", "route53", "dns",
       "[default]\naws_access_key_id = other\n[profile dns]\naws_access_key_id=<id>\naws_secret_access_key=<secret>\n", ""},
      {"no such profile", "lightsail", "", "[dns]\naws_access_key_id = <id>\naws_secret_access_key = <secret>\n",
       "lightsail: the profile \"default\" of "},
      {"no secret", "route53", "dns", "[dns]\naws_access_key_id = <id>\n", "route53: the profile \"dns\" of "},
      {"missing file", "lightsail", "", "", "AWS_SHARED_CREDENTIALS_FILE"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto run = tabletest::Start(k.code, fake_clock_, provider_clock_);
    ASSERT_TRUE(run.Fake);
    const std::string id = run.Settings["AWS_ACCESS_KEY_ID"], secret = run.Settings["AWS_SECRET_ACCESS_KEY"];
    std::string text(k.text);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<id>", id}, {"<secret>", secret}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
    }
    const std::string path = (dir->Path() / (std::string(k.name) + ".ini")).string();
    if (!text.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, text, base::FileMode::OwnerOnly));
    }
    DNSSettings settings = run.Settings;
    settings.erase("AWS_ACCESS_KEY_ID");
    settings.erase("AWS_SECRET_ACCESS_KEY");
    settings["AWS_SHARED_CREDENTIALS_FILE"] = path;
    if (!k.profile.empty()) settings["AWS_PROFILE"] = std::string(k.profile);
    auto p = tabletest::Make(k.code, settings, run.Options);
    if (!k.shows.empty()) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().Message().find(k.shows), std::string::npos) << p.error().Message();
      EXPECT_EQ(p.error().Message().find(secret), std::string::npos) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("ZmlsZQ");
    auto present = (*p)->Present(base::Context::Background(), v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
  }
}

// Constellix's pages show how the token is made (a Postman script) but no
// worked result; the HMAC of this fixture was computed with
//   printf '%s' 1772359200123 | openssl dgst -sha1 -hmac constellix-secret-example -binary | base64
// and one millisecond later gives
//   printf '%s' 1772359200124 | ... = nUfN/47n3CAl4q9ULQYwdNx+3xI=
TEST(SignedSigningTest, ConstellixTokenMatchesTheOpenSSLFixture) {
  const base::Time t = base::FromUnix(1772359200) + std::chrono::milliseconds(123);
  EXPECT_EQ(ConstellixSecurityToken("constellix-key", "constellix-secret-example", t),
            "constellix-key:Ex/6DiN5VzxGSeSpjiz0m4h88Ks=:1772359200123");
  EXPECT_EQ(ConstellixSecurityToken("constellix-key", "constellix-secret-example", t + std::chrono::milliseconds(1)),
            "constellix-key:nUfN/47n3CAl4q9ULQYwdNx+3xI=:1772359200124");
  // The secret counts byte for byte.
  EXPECT_NE(ConstellixSecurityToken("constellix-key", "constellix-secret-examplE", t),
            "constellix-key:Ex/6DiN5VzxGSeSpjiz0m4h88Ks=:1772359200123");
}

// Constellix keeps all values of a name in one TXT record: alone at the
// name, our value makes a new record, and removing it deletes the record.
TEST_F(SignedProvidersTest, ConstellixCreatesAndDeletesTheRecordOfALoneValue) {
  const SignedCase& c = *std::find_if(SignedCases().begin(), SignedCases().end(), [](const SignedCase& x) { return x.Code == "constellix"; });
  auto run = Start(c);
  ASSERT_TRUE(run.Fake);
  auto p = Make(c, run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  int creates = 0, deletes = 0;
  // Counts without failing: the fault applies to no request.
  run.Fake->SetFaultWhen([&](httpd::Request& req) {
    creates += req.Method() == "POST";
    deletes += req.Method() == "DELETE";
    return false;
  }, 500, "application/json", "{}");
  auto v = Challenge("YWxvbmU");
  auto present = (*p)->Present(base::Context::Background(), v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
  auto clean = (*p)->CleanUp(base::Context::Background(), v);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_TRUE(run.Fake->Data().At(std::string(kName), "TXT").empty());
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(deletes, 1);
}

}  // namespace
}  // namespace quorvane::acme::providers
