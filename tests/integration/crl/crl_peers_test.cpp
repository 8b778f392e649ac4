#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/strings.h"
#include "crlserver/service_testing.h"

namespace quorvane::crlserver {
namespace {

// curl and openssl against the running service, on loopback.
class CRLPeersTest : public ServiceTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl"}) {
      if (!peers::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ServiceTest::SetUp();
    issuer_.BaseURL = [this] { return svc_ ? svc_->IssueBaseURL() : std::string(); };
    root_ = Root();
    inter_ = Intermediate(root_);
    Make();
    ASSERT_TRUE(svc_->Save(ctx_, On()).has_value());
  }

  // A leaf from the intermediate; revoked as key compromise when asked.
  std::string Leaf(const std::string& name, bool revoke) {
    store::Certificate cert{.CommonName = name, .KeyType = "ec256", .Source = "internal", .LocalCAID = inter_.ID,
                            .ValidityDays = 90, .Purpose = "tls-server"};
    auto issued = issuer_.Issue(ctx_, cert);
    EXPECT_TRUE(issued.has_value()) << issued.error().Message();
    if (revoke) {
      localca::RevokeResult r = issuer_.Revoke(ctx_, inter_.ID, cert.ID, nullptr, 1);
      EXPECT_EQ(r.Count, 1);
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Message();
    }
    return issued ? issued->CertPEM : "";
  }

  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }

  // Runs curl and returns the status code it printed; the body goes to out.
  std::string Curl(std::vector<std::string> args, const std::string& url, const std::string& out) {
    std::vector<std::string> cmd = {"curl", "-sS", "--noproxy", "*", "--max-time", "10", "-o", out, "-w",
                                    "%{http_code}"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(url);
    auto ran = peers::RunTool(cmd);
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return ran.value_or("");
  }

  std::string Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto ran = peers::RunTool(args);
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return ran.value_or("");
  }

  store::LocalCA root_, inter_;
};

TEST_F(CRLPeersTest, CurlGetsWhatTheRoutesPromise) {
  const std::string crl = BaseURL() + "/crl/" + inter_.ID + ".crl";
  const std::size_t size = List(inter_).DER.size();
  const std::string modified = httpd::FormatHTTPDate(List(inter_).ThisUpdate);
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string url;
    std::string code;
    std::optional<std::size_t> body_size;
  } kCases[] = {
      {.name = "GET", .url = crl, .code = "200", .body_size = size},
      {.name = "HEAD", .args = {"-I"}, .url = crl, .code = "200"},
      {.name = "range", .args = {"-r", "0-9"}, .url = crl, .code = "206", .body_size = 10},
      {.name = "not modified", .args = {"-H", "If-Modified-Since: " + modified}, .url = crl, .code = "304",
       .body_size = 0},
      {.name = "certificate", .url = BaseURL() + "/ca/" + root_.ID + ".crt", .code = "200"},
      {.name = "unknown CA", .url = BaseURL() + "/crl/" + std::string(32, 'f') + ".crl", .code = "404"},
      {.name = "POST", .args = {"-X", "POST"}, .url = crl, .code = "405"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = Path("body");
    std::filesystem::remove(out);
    EXPECT_EQ(Curl(c.args, c.url, out), c.code);
    // curl writes no file for an answer without body.
    if (c.body_size) {
      EXPECT_EQ(base::ReadFile(out).value_or("").size(), *c.body_size);
    }
  }

  std::string headers = Path("headers");
  ASSERT_EQ(Curl({"-D", headers}, crl, Path("list.der")), "200");
  std::string h = base::ToLowerASCII(base::ReadFile(headers).value_or(""));
  EXPECT_NE(h.find("content-type: application/pkix-crl"), std::string::npos) << h;
  EXPECT_NE(h.find("cache-control: max-age=3600"), std::string::npos) << h;
  EXPECT_NE(h.find("last-modified: " + base::ToLowerASCII(modified)), std::string::npos) << h;
}

TEST_F(CRLPeersTest, OpenSSLReadsTheServedList) {
  std::string revoked = Leaf("revoked.example.test", true);
  auto serial = base::ToUpperASCII(localca::SerialHex(*X509_get0_serialNumber(localca::ParseCert(revoked)->get())));
  if (serial.size() % 2) serial = "0" + serial;
  ASSERT_EQ(Curl({}, BaseURL() + "/crl/" + inter_.ID + ".crl", Path("list.der")), "200");
  std::string text = Openssl({"crl", "-inform", "DER", "-in", Path("list.der"), "-noout", "-text"});
  EXPECT_NE(text.find("Issuer: CN = Test Issuing"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                2"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: " + serial), std::string::npos) << text;
  EXPECT_NE(text.find("Key Compromise"), std::string::npos) << text;
}

TEST_F(CRLPeersTest, OpenSSLVerifyUsesTheListFromTheAddressInTheCertificate) {
  std::string revoked = Leaf("revoked.example.test", true);
  std::string valid = Leaf("valid.example.test", false);
  ASSERT_TRUE(base::WriteFileAtomic(Path("revoked.pem"), revoked, base::FileMode::OwnerOnly).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(Path("valid.pem"), valid, base::FileMode::OwnerOnly).has_value());

  // The leaves name this service's address as their distribution point.
  std::string crl_url = BaseURL() + "/crl/" + inter_.ID + ".crl";
  std::string ext = Openssl({"x509", "-in", Path("valid.pem"), "-noout", "-ext", "crlDistributionPoints"});
  ASSERT_NE(ext.find("URI:" + crl_url), std::string::npos) << ext;

  // Everything openssl needs comes from the service.
  ASSERT_EQ(Curl({}, crl_url, Path("list.der")), "200");
  ASSERT_EQ(Curl({}, BaseURL() + "/ca/" + root_.ID + ".crt", Path("root.der")), "200");
  ASSERT_EQ(Curl({}, BaseURL() + "/ca/" + inter_.ID + ".crt", Path("inter.der")), "200");
  Openssl({"crl", "-inform", "DER", "-in", Path("list.der"), "-out", Path("list.pem")});
  Openssl({"x509", "-inform", "DER", "-in", Path("root.der"), "-out", Path("root.pem")});
  Openssl({"x509", "-inform", "DER", "-in", Path("inter.der"), "-out", Path("inter.pem")});

  auto verify = [&](const std::string& leaf) {
    return peers::RunTool({"openssl", "verify", "-attime", std::to_string(base::ToUnix(clock_.Now())), "-crl_check",
                           "-CAfile", Path("root.pem"), "-untrusted", Path("inter.pem"), "-CRLfile", Path("list.pem"),
                           leaf});
  };
  auto good = verify(Path("valid.pem"));
  EXPECT_TRUE(good.has_value()) << good.error().Message();
  auto bad = verify(Path("revoked.pem"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("certificate revoked"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace quorvane::crlserver
