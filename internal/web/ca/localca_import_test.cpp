// Taking over an existing PKI through the server: a CA imported with its
// key (with a keyless root from the upload, the key of an offline root
// later), the bulk import of the certificates it issued with their
// takeover, the CA groups of the certificate list, refusals in English and
// German, and uploads no form sends.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "httpd/exchange_testing.h"
#include "i18n/catalog.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/ca/ca_request_testing.h"
#include "web/core/admin_services.h"
#include "web/records_testing.h"
#include "web/views/forms.h"
#include "web/views/localca.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;

// A certificate made here with exactly the extensions a case needs.
struct Made {
  ossl::X509Ptr Cert;
  ossl::PKeyPtr Key;
  std::string PEM;
  std::string KeyPEM;
};

struct CertSpec {
  std::string CN;
  const Made* Issuer = nullptr;  // null: self-signed
  bool CA = false;
  std::string EKU;  // OpenSSL's names, comma-separated; empty: none
  std::string SAN;  // "DNS:a.example,email:x@example"; empty: none
  int FromDays = -1;
  int Days = 90;
  bool RSA = false;
};

Made MakeCert(const CertSpec& s) {
  static long serial = 1000;
  Made out;
  out.Key.reset(s.RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  ossl::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.CN.c_str()), -1, -1, 0);
  const X509* issuer = s.Issuer ? s.Issuer->Cert.get() : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(s.FromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(s.FromDays + s.Days) * 86400);
  X509_set_pubkey(x.get(), out.Key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, const_cast<X509*>(issuer), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, s.CA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, s.CA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add(NID_subject_key_identifier, "hash");
  if (!s.EKU.empty()) add(NID_ext_key_usage, s.EKU);
  if (!s.SAN.empty()) add(NID_subject_alt_name, s.SAN);
  EVP_PKEY* signer = s.Issuer ? s.Issuer->Key.get() : out.Key.get();
  X509_sign(x.get(), signer, EVP_sha256());
  out.PEM = localca::CertPEM(*x);
  out.KeyPEM = std::string(localca::EncodeKey(*out.Key).value().View());
  out.Cert = std::move(x);
  return out;
}

// A PKCS#12 file of the key and certificates; empty password allowed.
std::string MakePKCS12(const Made& main, const std::vector<const Made*>& chain, const std::string& password) {
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (const Made* m : chain) sk_X509_push(ca, m->Cert.get());
  PKCS12* p12 = PKCS12_create(password.c_str(), "ca", main.Key.get(), main.Cert.get(), ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  return out;
}

struct Upload {
  std::vector<std::string> Files;
  std::string PEM;
  std::string Password;
  std::string Renew;
  std::string ProjectID;
};

using testing::Got;

class LocalCAImportTest : public ::testing::Test {
 protected:
  LocalCAImportTest()
      : t_(RecordsServerOptions{.Adjust = [this](ServerOptions& o) {
          o.db = &t_.db().db();
          cas_ = std::make_unique<store::LocalCARepo>(t_.db().db());
          issuer_ = std::make_unique<localca::Issuer>(cas_.get(), o.cipher, base::RealClock::Get());
          o.localCA = issuer_.get();
          o.localCAs = cas_.get();
        }}) {}

  Got Post(const TestSession& s, std::string path, const Upload& up, std::string lang = "en") {
    const std::string b = "qvboundary7e3";
    std::string body;
    auto field = [&](std::string_view name, std::string_view value, std::string_view filename = {}) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
      if (!filename.empty()) body += "; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + std::string(value) + "\r\n";
    };
    field("csrf_token", s.CSRF);
    for (std::size_t i = 0; i < up.Files.size(); ++i) field("files", up.Files[i], "f" + std::to_string(i) + ".pem");
    field("pem", up.PEM);
    field("password", up.Password);
    if (!up.Renew.empty()) field("renew", up.Renew);
    if (!up.ProjectID.empty()) field("project_id", up.ProjectID);
    body += "--" + b + "--\r\n";
    httpd::TestRequest req{.Method = "POST", .Target = std::move(path), .Body = std::move(body)};
    req.Header.Set("Content-Type", "multipart/form-data; boundary=" + b);
    return Serve(s, std::move(req), lang);
  }
  Got Get(const TestSession& s, std::string path, std::string lang = "en") {
    return Serve(s, httpd::TestRequest{.Target = std::move(path)}, lang);
  }
  Got Serve(const TestSession& s, httpd::TestRequest req, const std::string& lang) {
    req.Header.Set("Host", "certs.example.test");
    req.Header.Set("Accept-Language", lang);
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    auto got = httpd::ServeForTest(t_.Handler(), std::move(req));
    return {.Status = got.Status, .Location = std::string(got.Header.Get("Location")), .Body = got.Body};
  }
  static std::string IDOf(const Got& got) { return got.Location.substr(got.Location.rfind('/') + 1); }
  std::string MustImportCA(const Upload& up) {
    auto got = Post(admin_, "/ca/import", up);
    EXPECT_EQ(got.Status, 303) << got.Body;
    return IDOf(got);
  }
  std::string Q(const std::string& sql) { return t_.db().Scalar(sql); }
  // source|local CA|purpose|validity|renew before of the row with this name.
  std::string RowOf(const std::string& cn) {
    return Q("SELECT source || '|' || (local_ca_id != '') || '|' || purpose || '|' || validity_days || '|' || "
             "renew_before_days FROM certificates WHERE common_name = '" + cn + "'");
  }

  std::unique_ptr<store::LocalCARepo> cas_;
  std::unique_ptr<localca::Issuer> issuer_;
  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession operator_ = t_.Session("otto", "operator");
  TestSession viewer_ = t_.Session("vera", "viewer");

  Made root_ = MakeCert({.CN = "Lab Root", .CA = true, .Days = 3650});
  Made server_ca_ = MakeCert({.CN = "Lab Server CA", .Issuer = &root_, .CA = true, .EKU = "serverAuth", .Days = 1800});
  Made tls_ca_ = MakeCert(
      {.CN = "Lab TLS CA", .Issuer = &root_, .CA = true, .EKU = "serverAuth,clientAuth", .Days = 1800, .RSA = true});
};

TEST_F(LocalCAImportTest, KeylessRootFromTheUploadThenItsKeyAndEveryRefusal) {
  // A certificate of the intermediate that arrived before the CA.
  Made early = MakeCert({.CN = "early.lab.test", .Issuer = &server_ca_, .EKU = "serverAuth", .SAN = "DNS:early.lab.test"});
  ASSERT_EQ(Post(operator_, "/certificates/import", {.PEM = early.PEM + early.KeyPEM}).Status, 303);
  EXPECT_EQ(RowOf("early.lab.test"), "imported|0||0|30");

  // The intermediate with its key and the root without, in either order.
  std::string sub = MustImportCA({.Files = {root_.PEM, server_ca_.KeyPEM}, .PEM = server_ca_.PEM});
  auto inter = cas_->Get(t_.ctx(), sub).value().value();
  ASSERT_FALSE(inter.ParentID.empty());
  auto root = cas_->Get(t_.ctx(), inter.ParentID).value().value();
  EXPECT_EQ(inter.Name, "Lab Server CA");
  EXPECT_EQ(inter.Purpose, "tls-server");
  EXPECT_TRUE(inter.HasKey());
  EXPECT_TRUE(inter.Imported);
  EXPECT_EQ(inter.ChainPEM, root.CertificatePEM);
  EXPECT_EQ(root.Name, "Lab Root");
  EXPECT_FALSE(root.HasKey());
  EXPECT_TRUE(root.Imported);
  EXPECT_EQ(root.KeyType, "ec256");
  EXPECT_TRUE(root.Root());
  EXPECT_FALSE(root.CertificateID.empty());
  EXPECT_FALSE(inter.CertificateID.empty());
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE is_ca = 1"), "2");
  EXPECT_EQ(Q("SELECT local_ca_id FROM certificates WHERE common_name = 'early.lab.test'"), sub)
      << "earlier imported certificates are linked after the import";
  EXPECT_EQ(Q("SELECT COUNT(*) FROM audit_log WHERE action = 'localca_import'"), "1");

  // The root again, now with its key: same CA, key added, imported.
  EXPECT_EQ(MustImportCA({.PEM = root_.KeyPEM + root_.PEM}), root.ID);
  EXPECT_TRUE(cas_->Get(t_.ctx(), root.ID).value().value().HasKey());
  EXPECT_EQ(Q("SELECT COUNT(*) FROM local_cas"), "2");

  Made leaf = MakeCert({.CN = "leaf.lab.test", .Issuer = &server_ca_, .EKU = "serverAuth", .SAN = "DNS:leaf.lab.test"});
  Made other_root = MakeCert({.CN = "Other Root", .CA = true, .Days = 3650});
  Made other_sub = MakeCert({.CN = "Other Sub", .Issuer = &other_root, .CA = true, .Days = 900});
  Made below_stored = MakeCert({.CN = "Too Deep", .Issuer = &server_ca_, .CA = true, .Days = 300});
  Made below_uploaded = MakeCert({.CN = "Too Deep 2", .Issuer = &other_sub, .CA = true, .Days = 300});
  const struct {
    std::string_view name;
    Upload up;
    std::string lang;
    std::string want;
  } kRefused[] = {
      {"same CA with key", {.PEM = root_.PEM + root_.KeyPEM}, "en", "The CA Lab Root exists already."},
      {"same CA with key, German", {.PEM = server_ca_.PEM + server_ca_.KeyPEM}, "de",
       i18n::T("de", "err.localca.exists", "Lab Server CA")},
      {"no CA", {.PEM = leaf.PEM + leaf.KeyPEM}, "en",
       "leaf.lab.test is no CA certificate; import a server certificate under Domains."},
      {"no key", {.PEM = other_root.PEM}, "en",
       "The private key of the CA is missing. Choose the PFX file or certificate and key."},
      {"root neither here nor uploaded", {.PEM = other_sub.PEM + other_sub.KeyPEM}, "en",
       "The certificate of the root CA Other Root is missing; select it as well."},
      {"root missing, German", {.PEM = other_sub.PEM + other_sub.KeyPEM}, "de",
       i18n::T("de", "err.localca.import_no_root", "Other Root")},
      {"stored parent is an intermediate", {.PEM = below_stored.PEM + below_stored.KeyPEM}, "en",
       "More than two tiers are not supported: the issuing CA is an intermediate CA itself."},
      {"uploaded parent is an intermediate", {.Files = {other_sub.PEM, other_root.PEM}, .PEM = below_uploaded.PEM + below_uploaded.KeyPEM},
       "de", i18n::T("de", "err.localca.import_deep")},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto got = Post(admin_, "/ca/import", c.up, c.lang);
    EXPECT_EQ(got.Status, 400);
    EXPECT_EQ(got.Body, c.want + "\n");
  }
  EXPECT_EQ(Q("SELECT COUNT(*) FROM local_cas"), "2") << "no refusal stored a CA";
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE is_ca = 1"), "2");
  EXPECT_EQ(Post(operator_, "/ca/import", {.PEM = other_root.PEM + other_root.KeyPEM}).Status, 403);
}

TEST_F(LocalCAImportTest, RootAndIntermediateOfOneUploadAreStoredTogetherOrNotAtAll) {
  t_.db().MustExec(
      "CREATE TRIGGER fail_sub BEFORE INSERT ON local_cas WHEN NEW.parent_id IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto got = Post(admin_, "/ca/import", {.PEM = server_ca_.PEM + server_ca_.KeyPEM + root_.PEM});
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM local_cas"), "0") << "the root found in the upload is not left behind";
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates"), "0");
  t_.db().MustExec("DROP TRIGGER fail_sub");
  std::string sub = MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM + root_.PEM});
  EXPECT_EQ(Q("SELECT COUNT(*) FROM local_cas"), "2");
  EXPECT_FALSE(cas_->Get(t_.ctx(), sub).value().value().ParentID.empty());
}

// The purpose a CA takes an imported certificate over with, through the
// single import and the bulk import alike.
TEST_F(LocalCAImportTest, TakeoverFollowsTheLeafPurposeInBothImports) {
  MustImportCA({.PEM = root_.PEM + root_.KeyPEM});
  MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM});
  MustImportCA({.PEM = tls_ca_.PEM + tls_ca_.KeyPEM});
  const Made* by_purpose[] = {&server_ca_, &tls_ca_, &root_};
  enum CAOf { ServerCA, TLSCA, AnyRoot };
  const struct {
    std::string_view name;
    CAOf ca;
    std::string EKU, SAN;
    std::string want;  // the takeover's purpose; empty: none
  } kCases[] = {
      {"server under server CA", ServerCA, "serverAuth", "DNS:{}", "tls-server"},
      {"client under server CA", ServerCA, "clientAuth", "DNS:{}", ""},
      {"server+client falls back to server", ServerCA, "serverAuth,clientAuth", "DNS:{}", "tls-server"},
      {"no EKU under server CA", ServerCA, "", "DNS:{}", "tls-server"},
      {"no EKU under TLS CA", TLSCA, "", "DNS:{}", "tls-server"},
      {"server+client under TLS CA", TLSCA, "serverAuth,clientAuth", "DNS:{}", "tls"},
      {"client under TLS CA", TLSCA, "clientAuth", "DNS:{}", "tls-client"},
      {"anyExtendedKeyUsage under TLS CA", TLSCA, "anyExtendedKeyUsage", "DNS:{}", "tls-server"},
      {"e-mail protection with a DNS name", AnyRoot, "emailProtection", "DNS:{}", ""},
      {"code signing with a DNS name", AnyRoot, "codeSigning", "DNS:{}", ""},
      {"e-mail address beside the DNS name", AnyRoot, "serverAuth", "DNS:{},email:ops@lab.test", ""},
      {"no names", AnyRoot, "serverAuth", "", ""},
      {"an IP address is a name", AnyRoot, "serverAuth", "IP:192.0.2.7", "tls-server"},
      {"server under an imported root", AnyRoot, "serverAuth", "DNS:{}", "tls-server"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (std::string path : {"/certificates/import", "/ca/certificates/import"}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      std::string cn = "t" + std::to_string(++n) + ".lab.test";
      std::string san = c.SAN;
      if (auto at = san.find("{}"); at != std::string::npos) san.replace(at, 2, cn);
      Made leaf = MakeCert({.CN = cn, .Issuer = by_purpose[c.ca], .EKU = c.EKU, .SAN = san, .Days = 200});
      auto got = Post(operator_, path, {.PEM = leaf.PEM + leaf.KeyPEM, .Renew = "1"});
      ASSERT_EQ(got.Status, 303) << got.Body;
      EXPECT_EQ(RowOf(cn), c.want.empty() ? "imported|1||0|30" : "internal|1|" + c.want + "|200|30");
    }
  }
}

TEST_F(LocalCAImportTest, BulkImportCountsAndRefusesAsTheEdgeCasesSay) {
  std::string root_id = MustImportCA({.PEM = root_.PEM + root_.KeyPEM});
  std::string sub = MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM});
  // A root created here (not imported) places but never takes over.
  Made created = MakeCert({.CN = "Made Here Root", .CA = true, .Days = 3650});
  std::string created_id = MustImportCA({.PEM = created.PEM + created.KeyPEM});
  t_.db().MustExec("UPDATE local_cas SET imported = 0 WHERE id = '" + created_id + "'");
  Made lookalike = MakeCert({.CN = "Lab Server CA", .Issuer = &root_, .CA = true, .EKU = "serverAuth"});

  auto leaf = [&](std::string cn, const Made& by, int days = 90, int from = -1, std::string eku = "serverAuth") {
    return MakeCert({.CN = cn, .Issuer = &by, .EKU = eku, .SAN = "DNS:" + cn, .FromDays = from, .Days = days});
  };
  Made here = leaf("here.lab.test", server_ca_);
  ASSERT_EQ(Post(operator_, "/ca/certificates/import", {.PEM = here.PEM}).Status, 303);
  Made fresh = leaf("fresh.lab.test", server_ca_);
  Made expired = leaf("old.lab.test", server_ca_, 10, -100);
  Made twice = leaf("twice.lab.test", server_ca_);
  Made y397 = leaf("y397.lab.test", server_ca_, 397, 0);
  Made y1000 = leaf("y1000.lab.test", server_ca_, 1000, 0);
  Made client = leaf("client.lab.test", server_ca_, 90, -1, "clientAuth");
  Made by_created = leaf("created.lab.test", created);
  Made foreign1 = leaf("f1.lab.test", lookalike);
  Made foreign2 = leaf("f2.lab.test", MakeCert({.CN = "Elsewhere", .CA = true}));

  const struct {
    std::string_view name;
    Upload up;
    std::string lang;
    int status;
    std::string want;  // the redirect, or the refusal's text
  } kCases[] = {
      {"1 imported, 1 duplicate, 1 expired", {.Files = {here.PEM, fresh.PEM}, .PEM = expired.PEM}, "en", 303,
       "/ca?duplicate=1&expired=1&imported=1"},
      {"the same certificate in two files", {.Files = {twice.PEM, twice.PEM}}, "en", 303, "/ca?imported=1"},
      {"397 days kept", {.PEM = y397.PEM + y397.KeyPEM, .Renew = "1"}, "en", 303, "/ca?imported=1&renewed=1"},
      {"1000 days cut to 825", {.PEM = y1000.PEM, .Renew = "1"}, "en", 303, "/ca?imported=1&renewed=1"},
      {"client leaf of a server CA not taken over", {.PEM = client.PEM, .Renew = "1"}, "en", 303, "/ca?imported=1"},
      {"created root places without takeover", {.PEM = by_created.PEM, .Renew = "1"}, "en", 303, "/ca?imported=1"},
      {"two of CAs not here", {.Files = {foreign1.PEM, foreign2.PEM}}, "en", 400,
       "No certificate imported: 2 not issued by a CA here, 0 already here, 0 expired. Import the issuing CA first."},
      {"German", {.Files = {foreign1.PEM, fresh.PEM}}, "de", 400,
       i18n::T("de", "err.localca.certs_none", "1", "1", "0")},
      {"CA certificates only", {.PEM = server_ca_.PEM}, "en", 400, i18n::T("en", "err.import.no_leaf")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(operator_, "/ca/certificates/import", c.up, c.lang);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(c.status == 303 ? got.Location : got.Body, c.status == 303 ? c.want : c.want + "\n");
  }
  EXPECT_EQ(RowOf("fresh.lab.test"), "imported|1||0|30");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE common_name = 'twice.lab.test'"), "1");
  EXPECT_EQ(RowOf("y397.lab.test"), "internal|1|tls-server|397|30");
  EXPECT_EQ(RowOf("y1000.lab.test"), "internal|1|tls-server|825|30");
  EXPECT_EQ(RowOf("client.lab.test"), "imported|1||0|30");
  EXPECT_EQ(Q("SELECT local_ca_id FROM certificates WHERE common_name = 'created.lab.test'"), created_id);
  EXPECT_EQ(RowOf("created.lab.test"), "imported|1||0|30");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE common_name LIKE 'f_.lab.test'"), "0");
  EXPECT_EQ(Q("SELECT local_ca_id FROM certificates WHERE common_name = 'y397.lab.test'"), sub);
  EXPECT_EQ(Q("SELECT chain_pem FROM certificates WHERE common_name = 'fresh.lab.test'"),
            server_ca_.PEM + root_.PEM)
      << "the CA's chain replaces the uploaded one";
  EXPECT_EQ(Q("SELECT COUNT(*) FROM audit_log WHERE action = 'certificate_import'"), "7");

  auto page = Get(viewer_, "/ca?duplicate=1&expired=1&imported=1");
  EXPECT_NE(page.Body.find("1 certificate imported. 1 already here. 1 expired."), std::string::npos);
  EXPECT_EQ(Post(viewer_, "/ca/certificates/import", {.PEM = fresh.PEM}).Status, 403);
  (void)root_id;
}

TEST_F(LocalCAImportTest, AnImportedLeafIsStoredWithItsHistoryAndAuditEntryOrNotAtAll) {
  MustImportCA({.PEM = root_.PEM + root_.KeyPEM});
  MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM});
  Made leaf =
      MakeCert({.CN = "whole.lab.test", .Issuer = &server_ca_, .EKU = "serverAuth", .SAN = "DNS:whole.lab.test"});
  t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = 'certificate_import' "
                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(Post(operator_, "/ca/certificates/import", {.PEM = leaf.PEM}).Status, 500);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE common_name = 'whole.lab.test'"), "0");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM cert_history WHERE event = 'imported'"), "0");
  t_.db().MustExec("DROP TRIGGER refuse_audit");
  EXPECT_EQ(Post(operator_, "/ca/certificates/import", {.PEM = leaf.PEM}).Status, 303);
  EXPECT_EQ(Q("SELECT COUNT(*) FROM cert_history h JOIN certificates c ON c.id = h.certificate_id "
              "WHERE c.common_name = 'whole.lab.test'"),
            "1");
}

TEST_F(LocalCAImportTest, ImportPagesAnswerOnTheirOwnRoutes) {
  auto ca_page = Get(admin_, "/ca/import");
  EXPECT_EQ(ca_page.Status, 200);
  EXPECT_NE(ca_page.Body.find("action=\"/ca/import\""), std::string::npos);
  EXPECT_NE(ca_page.Body.find("data-fetch-submit"), std::string::npos);
  EXPECT_NE(ca_page.Body.find("Import CA"), std::string::npos);
  EXPECT_EQ(Get(operator_, "/ca/import").Status, 403);

  auto certs_page = Get(operator_, "/ca/certificates/import");
  EXPECT_EQ(certs_page.Status, 200);
  EXPECT_NE(certs_page.Body.find("action=\"/ca/certificates/import\""), std::string::npos);
  EXPECT_EQ(certs_page.Body.find("name=\"renew\""), std::string::npos) << "no CA can take over yet";
  MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM + root_.PEM});
  EXPECT_NE(Get(operator_, "/ca/certificates/import", "de").Body.find("name=\"renew\""), std::string::npos);
}

TEST_F(LocalCAImportTest, BadUploadsAreRefusedAndStoreNothing) {
  MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM + root_.PEM});
  std::size_t cas_before = std::stoul(Q("SELECT COUNT(*) FROM local_cas"));
  std::size_t rows_before = std::stoul(Q("SELECT COUNT(*) FROM certificates"));
  Made leaf = MakeCert({.CN = "bad.lab.test", .Issuer = &server_ca_, .EKU = "serverAuth", .SAN = "DNS:bad.lab.test"});
  Made other = MakeCert({.CN = "other.lab.test", .Issuer = &server_ca_, .EKU = "serverAuth"});
  std::string p12 = MakePKCS12(tls_ca_, {&root_}, "s3cret");
  std::string p12_many = MakePKCS12(tls_ca_, std::vector<const Made*>(1000, &root_), "s3cret");
  // 100,000 blocks exceed the body limit; 15,000 fit one text field.
  std::string block = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  std::string many_blocks;
  for (int i = 0; i < 15000; ++i) many_blocks += block;
  std::string most_blocks;
  for (int i = 0; i < 100000; ++i) most_blocks += block;
  std::string truncated = leaf.PEM.substr(0, leaf.PEM.size() / 2);
  const struct {
    std::string_view name, path;
    Upload up;
    std::string key;
  } kCases[] = {
      {"a file of 1 MiB + 1 byte", "/ca/certificates/import", {.Files = {std::string((1 << 20) + 1, 'A')}},
       "err.import.too_large"},
      {"a CA file of 1 MiB + 1 byte", "/ca/import", {.Files = {std::string((1 << 20) + 1, 'A')}}, "err.import.too_large"},
      {"PKCS#12 with a wrong password", "/ca/import", {.Files = {p12}, .Password = "wrong"}, ""},
      {"PKCS#12 with an empty password", "/ca/import", {.Files = {p12}}, ""},
      {"PKCS#12 holding 1,000 certificates", "/ca/import", {.Files = {p12_many}, .Password = "s3cret"},
       "err.import.too_large"},
      {"15,000 PEM blocks", "/ca/certificates/import", {.PEM = many_blocks}, ""},
      {"a truncated block", "/ca/certificates/import", {.PEM = truncated}, ""},
      {"a key that fits no certificate", "/ca/certificates/import", {.PEM = leaf.PEM + other.KeyPEM}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(admin_, std::string(c.path), c.up);
    EXPECT_EQ(got.Status, 400) << got.Body;
    if (!c.key.empty()) {
      EXPECT_EQ(got.Body, i18n::T("en", c.key) + "\n");
    }
    EXPECT_EQ(got.Body.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(std::stoul(Q("SELECT COUNT(*) FROM local_cas")), cas_before);
  EXPECT_EQ(std::stoul(Q("SELECT COUNT(*) FROM certificates")), rows_before);

  // The right password takes the CA over; a project ID of 10 KB is dropped.
  EXPECT_EQ(Post(admin_, "/ca/import", {.Files = {p12}, .Password = "s3cret"}).Status, 303);
  auto got = Post(operator_, "/ca/certificates/import", {.PEM = leaf.PEM, .ProjectID = std::string(10240, 'p')});
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(Q("SELECT project_id IS NULL FROM certificates WHERE common_name = 'bad.lab.test'"), "1");
  // A body past the route's 4 MiB is refused before any handler runs.
  for (const Upload& up : {Upload{.Files = {std::string((4 << 20) + 1, 'A')}}, Upload{.PEM = most_blocks}}) {
    auto big = Post(operator_, "/ca/certificates/import", up);
    EXPECT_EQ(big.Status, 413);
    EXPECT_EQ(big.Body, "The request is too large.\n");
  }
  EXPECT_EQ(Q("SELECT COUNT(*) FROM certificates WHERE common_name = 'bad.lab.test'"), "1");
}

TEST_F(LocalCAImportTest, CertificateListGroupsByCAAndKeepsProjectRows) {
  std::string sub = MustImportCA({.PEM = server_ca_.PEM + server_ca_.KeyPEM + root_.PEM});
  std::string root = cas_->Get(t_.ctx(), sub).value().value().ParentID;
  auto services = localCAServices(t_.server().DepsForTest(), nullptr, *cas_, nullptr, nullptr);
  base::Time now = base::RealClock::Get().Now();
  auto days = [&](int n) { return now + std::chrono::hours(24 * n); };
  std::vector<views::CertRow> rows{
      {.ID = "a", .CommonName = "zeta.lab.test", .Status = "active", .NotAfter = days(200), .LocalCAID = sub},
      {.ID = "b", .CommonName = "alpha.lab.test", .Status = "error", .NotAfter = days(200), .LocalCAID = sub},
      {.ID = "c", .CommonName = "soon.lab.test", .Status = "active", .NotAfter = days(10), .LocalCAID = sub},
      {.ID = "d", .CommonName = "project.lab.test", .Status = "active", .ProjectID = "p1", .NotAfter = days(5),
       .LocalCAID = sub},
      {.ID = "e", .CommonName = "Lab Server CA", .Status = "active", .NotAfter = days(1000), .IsCA = true, .LocalCAID = sub},
      {.ID = "f", .CommonName = "Lab Root", .Status = "active", .NotAfter = days(3000), .IsCA = true, .LocalCAID = root},
      {.ID = "g", .CommonName = "acme.example", .Status = "active"},
      {.ID = "h", .CommonName = "gone.lab.test", .Status = "active", .LocalCAID = "no-such-ca"},
  };
  caDomainSplit split = services->caDomainGroup(t_.ctx(), rows);
  ASSERT_TRUE(split.Group);
  ASSERT_EQ(split.Group->CAs.size(), 2u);
  const views::CAGroup& r = split.Group->CAs[0];
  const views::CAGroup& s = split.Group->CAs[1];
  EXPECT_EQ(r.CA.Name, "Lab Root");
  EXPECT_EQ(r.Depth, 0);
  EXPECT_EQ(r.Certs(), 0);
  EXPECT_EQ(s.CA.Name, "Lab Server CA");
  EXPECT_EQ(s.Depth, 1);
  std::vector<std::string> order;
  for (const auto& row : s.Rows) order.push_back(row.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"e", "b", "c", "a"})) << "CA rows first, then by common name";
  EXPECT_EQ(s.Certs(), 3);
  EXPECT_EQ(s.Expiring, 2) << "the error certificate and the one expiring in 10 days";
  std::vector<std::string> rest;
  for (const auto& row : split.Rows) rest.push_back(row.ID);
  EXPECT_EQ(rest, (std::vector<std::string>{"d", "g", "h"})) << "a project certificate stays in its project card";
  EXPECT_TRUE(services->canRenewImported(t_.ctx()));

  auto alone = services->caDomainGroup(t_.ctx(), {rows[6]});
  EXPECT_FALSE(alone.Group);
  EXPECT_EQ(alone.Rows.size(), 1u);

  // An intermediate whose root's certificate no longer parses has no place
  // in the tree: its rows stay in the list instead of vanishing.
  store::LocalCA broken{.Name = "Broken Root", .CertificatePEM = "not a certificate", .Imported = true};
  ASSERT_TRUE(cas_->Create(t_.ctx(), broken));
  store::LocalCA orphan{.Name = "Orphan CA", .ParentID = broken.ID, .Purpose = "tls-server",
                        .CertificatePEM = tls_ca_.PEM, .Imported = true};
  ASSERT_TRUE(cas_->Create(t_.ctx(), orphan));
  auto kept = services->caDomainGroup(
      t_.ctx(), {{.ID = "o", .CommonName = "orphan.lab.test", .Status = "active", .LocalCAID = orphan.ID}, rows[0]});
  ASSERT_TRUE(kept.Group);
  ASSERT_EQ(kept.Rows.size(), 1u);
  EXPECT_EQ(kept.Rows[0].ID, "o");
}

}  // namespace
}  // namespace quorvane::web
