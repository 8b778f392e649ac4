#include "acme/transport.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "httpc/client.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "i18n/message.h"
#include "localca/keys.h"
#include "localca/x509_build.h"
#include "netdiag/errors.h"

namespace quorvane::acme {
namespace {

struct TestCert {
  std::string CAPEM, ChainPEM, KeyPEM;
};

// A CA and a leaf for the given DNS names and IP addresses, signed by it.
TestCert MakeCert(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  auto now = base::RealClock::Get().Now();
  auto ca_key = localca::GenerateKey("ec256");
  auto ca_name = localca::MakeName({}, "transport test CA");
  auto ca = localca::NewCertificate(**localca::RandomSerial(8), **ca_name, nullptr, now - std::chrono::hours(1),
                                    now + std::chrono::hours(1), **ca_key);
  EXPECT_TRUE(localca::AddBasicConstraintsCA(**ca, 0));
  auto ca_signed = localca::SignAndReparse(**ca, **ca_key);
  auto key = localca::GenerateKey("ec256");
  auto name = localca::MakeName({}, "leaf");
  auto leaf = localca::NewCertificate(**localca::RandomSerial(8), **name, X509_get_subject_name(ca_signed->get()),
                                      now - std::chrono::hours(1), now + std::chrono::hours(1), **key);
  localca::AltNames alt{.DNS = dns, .Emails = {}, .IPs = {}};
  for (const auto& ip : ips) alt.IPs.push_back(*localca::ParseIP(ip));
  EXPECT_TRUE(localca::AddSubjectAltNames(**leaf, alt));
  auto leaf_signed = localca::SignAndReparse(**leaf, **ca_key);
  TestCert out;
  out.CAPEM = ossl::EncodePEM("CERTIFICATE", ossl::CertDER(**ca_signed));
  out.ChainPEM = ossl::EncodePEM("CERTIFICATE", ossl::CertDER(**leaf_signed));
  out.KeyPEM = std::string(localca::EncodeKey(**key)->View());
  return out;
}

class TransportTLSTest : public ::testing::Test {
 protected:
  std::unique_ptr<httpd::Server> Serve(const TestCert& cert) {
    auto c = httpd::Certificate::FromPEM(cert.ChainPEM, cert.KeyPEM);
    EXPECT_TRUE(c) << c.error().Message();
    httpd::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [](httpd::Request&, httpd::Response& resp) { resp.Write("ok"); };
    o.TLS = httpd::TLSOptions{.GetCertificate = [c = *c] { return c; }, .ClientCAPEM = {}};
    auto srv = httpd::Server::Listen(std::move(o));
    EXPECT_TRUE(srv) << srv.error().Message();
    return std::move(*srv);
  }
  std::string CAFile(const std::string& pem) {
    auto path = dir_.Path() / ("ca" + std::to_string(n_++) + ".pem");
    EXPECT_TRUE(base::WriteFileAtomic(path, pem, base::FileMode::Public));
    return path.string();
  }
  Result<HTTPResponse> Get(const std::string& ca_file, const httpd::Server& srv) {
    QV_ASSIGN_OR_RETURN(auto t, NewHTTPTransport({.CAFile = ca_file}));
    return t->Do(base::Context::Background(), "GET", "https://" + srv.Addr() + "/", {}, {});
  }
  base::TempDir dir_ = std::move(*base::TempDir::Make("transport-test"));
  int n_ = 0;
};

TEST_F(TransportTLSTest, TrustsOnlyTheGivenRootsForTheRightHost) {
  TestCert good = MakeCert({"localhost"}, {"127.0.0.1"});
  auto srv = Serve(good);
  auto ok = Get(CAFile(good.CAPEM), *srv);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "ok");

  const struct {
    std::string_view name;
    std::string ca_file;
  } kRefused[] = {
      {.name = "system roots", .ca_file = ""},
      {.name = "another CA", .ca_file = CAFile(MakeCert({"localhost"}, {"127.0.0.1"}).CAPEM)},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.ca_file, *srv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(netdiag::ErrCertificate)) << r.error().Message();
  }

  // Right CA, but the certificate names another host.
  TestCert other = MakeCert({"other.test"}, {"192.0.2.7"});
  auto other_srv = Serve(other);
  auto mismatch = Get(CAFile(other.CAPEM), *other_srv);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(netdiag::ErrCertificate)) << mismatch.error().Message();
}

TEST_F(TransportTLSTest, UnusableCAFileFailsUpFront) {
  auto missing = NewHTTPTransport({.CAFile = (dir_.Path() / "missing.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read CA file ")) << missing.error().Message();
  auto empty = NewHTTPTransport({.CAFile = CAFile("no certificates here\n")});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("the CA file holds no certificate"), std::string::npos);
}

// The transport's own words read in the reader's language; the TLS
// library's reason stays last, as it gave it.
TEST_F(TransportTLSTest, FailuresReadInEnglishAndGerman) {
  // The right CA, but the certificate names another address.
  TestCert other = MakeCert({"other.test"}, {"192.0.2.7"});
  auto srv = Serve(other);
  const std::string url = "https://" + srv->Addr() + "/";
  const std::string empty = CAFile("no certificates here\n");
  auto refused = Get(CAFile(other.CAPEM), *srv);
  ASSERT_FALSE(refused);
  auto unusable = NewHTTPTransport({.CAFile = empty});
  ASSERT_FALSE(unusable);
  const struct {
    std::string_view name;
    const Error& err;
    std::string en, de;
  } kCases[] = {
      {.name = "certificate for another address",
       .err = refused.error(),
       .en = "GET " + url + ": tls: failed to verify certificate: IP address mismatch",
       .de = "GET " + url + ": tls: Prüfung des Zertifikats fehlgeschlagen: IP address mismatch"},
      {.name = "CA file without certificates",
       .err = unusable.error(),
       .en = "read CA file " + empty + ": the CA file holds no certificate",
       .de = "CA-Datei " + empty + " lesen: die CA-Datei enthält kein Zertifikat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", c.err), c.de);
  }
}

TEST_F(TransportTLSTest, SharedTransportsFollowTheCAFilesContents) {
  TestCert good = MakeCert({"localhost"}, {"127.0.0.1"});
  auto srv = Serve(good);
  const std::string file = CAFile(good.CAPEM);
  auto get = [&](Transport& t) { return t.Do(base::Context::Background(), "GET", "https://" + srv->Addr() + "/", {}, {}); };

  auto first = SharedHTTPTransport(file);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(get(**first));
  auto again = SharedHTTPTransport(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get()) << "orders trusting the same CA share one transport";

  // The file now names another CA: a new transport, which does not take over
  // the connection the first one checked against the old CA.
  ASSERT_TRUE(base::WriteFileAtomic(file, MakeCert({"localhost"}, {"127.0.0.1"}).CAPEM, base::FileMode::Public));
  auto changed = SharedHTTPTransport(file);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), first->get());
  auto refused = get(**changed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(netdiag::ErrCertificate)) << refused.error().Message();

  ASSERT_TRUE(base::WriteFileAtomic(file, good.CAPEM, base::FileMode::Public));
  auto back = SharedHTTPTransport(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(), first->get());

  auto missing = SharedHTTPTransport((dir_.Path() / "missing.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read CA file ")) << missing.error().Message();
}

}  // namespace
}  // namespace quorvane::acme
