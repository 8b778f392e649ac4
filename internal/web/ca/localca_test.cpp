// The local CA pages over HTTP against a server with a real database and
// issuer: creating roots and intermediates, issuing, downloads, deleting,
// the linking of imported certificates, every refusal in English and
// German, and input no form sends.

#include "web/ca/ca.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "httpd/exchange_testing.h"
#include "httpd/request.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca_request_testing.h"
#include "web/records_testing.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using testing::Fields;

using testing::Got;

// A server whose local CA runs over the test database; built = false gives
// one without a local CA.
class LocalCAPagesTest : public ::testing::Test {
 protected:
  explicit LocalCAPagesTest(bool built = true)
      : t_(RecordsServerOptions{.Adjust = [this, built](ServerOptions& o) {
          if (!built) return;
          o.db = &t_.db().db();
          cas_ = std::make_unique<store::LocalCARepo>(t_.db().db());
          issuer_ = std::make_unique<localca::Issuer>(cas_.get(), o.cipher, base::RealClock::Get());
          o.localCA = issuer_.get();
          o.localCAs = cas_.get();
        }}) {}

  Got Send(const TestSession& s, std::string method, std::string path, const Fields& fields = {},
           std::string lang = "en", bool csrf = true) {
    return testing::SendAs(t_.Handler(), t_.CookieName(), s, std::move(method), std::move(path), fields,
                           {.Lang = std::move(lang), .CSRF = csrf});
  }
  // The ID at the end of a redirect to "/ca/" or "/certificates/".
  static std::string IDOf(const Got& got) { return got.Location.substr(got.Location.rfind('/') + 1); }

  std::string MustRoot(std::string name = "Example Root CA", std::string permitted = "corp.example") {
    auto got = Send(admin_, "POST", "/ca",
                    {{"name", name}, {"years", "5"}, {"key_type", "ec256"}, {"permitted", permitted}});
    EXPECT_EQ(got.Status, 303) << got.Body;
    return IDOf(got);
  }
  std::string MustIntermediate(const std::string& root, std::string purpose = "tls-server") {
    auto got = Send(admin_, "POST", "/ca/" + root + "/intermediate",
                    {{"name", "Example TLS CA"}, {"purpose", purpose}, {"years", "3"}, {"key_type", "ec256"}});
    EXPECT_EQ(got.Status, 303) << got.Body;
    return IDOf(got);
  }
  std::string MustIssue(const std::string& ca, std::string names = "app.corp.example") {
    auto got = Send(operator_, "POST", "/ca/" + ca + "/issue",
                    {{"names", names}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}});
    EXPECT_EQ(got.Status, 303) << got.Body;
    return IDOf(got);
  }
  std::string Count(const std::string& sql) { return t_.db().Scalar(sql); }

  std::unique_ptr<store::LocalCARepo> cas_;
  std::unique_ptr<localca::Issuer> issuer_;
  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession operator_ = t_.Session("otto", "operator");
  TestSession viewer_ = t_.Session("vera", "viewer");
};

TEST(LocalCAFunctionsTest, FileBaseYearsNamesAndNumbers) {
  const struct {
    std::string_view name, want;
  } kBases[] = {{"Example Root CA 2026", "example-root-ca-2026"},
                {"\xc3\x84rzte CA", "rzte-ca"},
                {"--- (*) ---", "ca"},
                {"\xc3\x84\xc3\x96\xc3\x9c", "ca"},
                {"  Lab..CA  ", "lab-ca"},
                {"", "ca"}};
  for (const auto& c : kBases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileBase(c.name), c.want);
  }

  const base::Time now = base::ParseRFC3339("2026-03-01T00:00:00Z").value();
  const struct {
    std::string_view name;
    base::Duration left;
    std::int64_t want;
  } kYears[] = {{"3 years 200 days", std::chrono::hours(24 * (3 * 365 + 200)), 3},
                {"5 months", std::chrono::hours(24 * 150), 1},
                {"25 years", std::chrono::hours(24 * 365 * 25), 10},
                {"expired", -std::chrono::hours(24), 1}};
  for (const auto& c : kYears) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(yearsLeft(now + c.left, now), c.want);
  }

  const struct {
    std::string_view name, text;
    std::vector<std::string> want;
  } kNames[] = {{"repeat in capitals dropped", "a.example, A.EXAMPLE;b.example", {"a.example", "b.example"}},
                {"every separator", " x.example\t\r\ny.example;,z.example ", {"x.example", "y.example", "z.example"}},
                {"only separators", " ,;\n", {}}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitNames(c.text), c.want);
  }

  const struct {
    std::string_view name, query;
    std::int64_t want;
  } kInts[] = {{"plain", "n=42", 42},           {"blanks", "n=%20%207%20", 7},  {"negative", "n=-1", -1},
               {"overflow", "n=9999999999999999999", 0}, {"text", "n=12abc", 0}, {"missing", "", 0}};
  for (const auto& c : kInts) {
    SCOPED_TRACE(c.name);
    httpd::TestExchange ex(httpd::TestRequest{.Target = "/?" + std::string(c.query)});
    EXPECT_EQ(formInt(ex.Req(), "n"), c.want);
  }
}

TEST(LocalCAFunctionsTest, TallyQueryAndFlash) {
  EXPECT_EQ((importTally{.Imported = 3, .Renewed = 1, .Foreign = 2}).query(), "foreign=2&imported=3&renewed=1");
  EXPECT_EQ(importTally{}.query(), "");
  const struct {
    std::string_view name, query, lang;
    std::string want;
  } kCases[] = {
      {"none", "", "en", ""},
      {"zero", "imported=0&renewed=2", "en", ""},
      {"no number", "imported=many", "en", ""},
      {"renewed 0 adds nothing", "imported=2&renewed=0", "en", "2 certificates imported."},
      {"three sentences in order", "expired=1&imported=1&duplicate=1", "en",
       "1 certificate imported. 1 already here. 1 expired."},
      {"German", "imported=1&foreign=4", "de",
       i18n::T("de", "localca.certs.flash", 1) + " " + i18n::T("de", "localca.certs.flash_foreign", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req{.Target = "/ca?" + std::string(c.query)};
    req.Header.Set("Accept-Language", std::string(c.lang));
    httpd::TestExchange ex(std::move(req));
    EXPECT_EQ(importFlash(ex.Req()), c.want);
  }
}

TEST_F(LocalCAPagesTest, RootIntermediateAndIssueStoreRowsAuditAndTree) {
  std::string root = MustRoot();
  auto stored = cas_->Get(t_.ctx(), root).value().value();
  EXPECT_EQ(stored.Name, "Example Root CA");
  EXPECT_TRUE(stored.HasKey());
  ASSERT_FALSE(stored.CertificateID.empty());
  auto row = t_.certs().Get(t_.ctx(), stored.CertificateID).value();
  EXPECT_TRUE(row.IsCA);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.Source, "internal");
  EXPECT_EQ(row.LocalCAID, root);
  EXPECT_EQ(t_.certs().GetMaterial(t_.ctx(), row.ID).value().CertificatePEM, stored.CertificatePEM);

  std::string sub = MustIntermediate(root);
  std::string leaf = MustIssue(sub, "app.corp.example, APP.corp.example; www.corp.example");
  auto cert = t_.certs().Get(t_.ctx(), leaf).value();
  EXPECT_EQ(cert.CommonName, "app.corp.example");
  EXPECT_EQ(cert.SANs, (std::vector<std::string>{"www.corp.example"}));
  EXPECT_EQ(cert.Status, "active");
  EXPECT_EQ(cert.RenewBeforeDays, 30);
  EXPECT_FALSE(t_.certs().GetMaterial(t_.ctx(), leaf).value().PrivateKeyEnc.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_ca_issued WHERE certificate_id = '" + leaf + "'"), "1");
  EXPECT_EQ(Count("SELECT event FROM cert_history WHERE certificate_id = '" + leaf + "'"), "issued");
  EXPECT_EQ(Count("SELECT group_concat(action || '|' || target || '|' || detail, ';') FROM "
                  "(SELECT * FROM audit_log ORDER BY rowid)"),
            "localca_root|Example Root CA|valid until " + base::FormatRFC3339(stored.NotAfter).substr(0, 10) +
                ";localca_intermediate|Example TLS CA|valid until " +
                base::FormatRFC3339(cas_->Get(t_.ctx(), sub).value()->NotAfter).substr(0, 10) +
                ";localca_issue|app.corp.example|by Example TLS CA, valid until " +
                base::FormatRFC3339(cert.NotAfter).substr(0, 10));

  auto tree = Send(viewer_, "GET", "/ca");
  EXPECT_EQ(tree.Status, 200);
  EXPECT_NE(tree.Body.find("/certificates/" + leaf), std::string::npos);
  EXPECT_NE(tree.Body.find("only corp.example"), std::string::npos);
  auto detail = Send(viewer_, "GET", "/ca/" + sub);
  EXPECT_EQ(detail.Status, 200);
  EXPECT_NE(detail.Body.find("app.corp.example"), std::string::npos);

  // Renew-before days follow the lifetime.
  const struct {
    std::string_view days;
    std::int64_t want;
  } kRenew[] = {{"397", 30}, {"60", 20}, {"2", 1}};
  for (const auto& c : kRenew) {
    SCOPED_TRACE(c.days);
    auto got = Send(operator_, "POST", "/ca/" + sub + "/issue",
                    {{"names", "r" + std::string(c.days) + ".corp.example"}, {"days", std::string(c.days)},
                     {"key_type", "ec256"}, {"purpose", "tls-server"}});
    ASSERT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(t_.certs().Get(t_.ctx(), IDOf(got)).value().RenewBeforeDays, c.want);
  }
}

TEST_F(LocalCAPagesTest, EverySuccessTellsOpenPages) {
  httpd::TestRequest req{.Target = "/events"};
  req.Header.Set("Host", "certs.example.test");
  req.Header.Set("Cookie", t_.CookieName() + "=" + viewer_.Token);
  httpd::TestExchange events(std::move(req));
  events.Serve(t_.Handler());
  ASSERT_TRUE(t_.server().WaitEventClientsForTest(1, std::chrono::seconds(5)));
  std::string root = MustRoot();
  std::string sub = MustIntermediate(root);
  std::string leaf = MustIssue(sub);
  ASSERT_EQ(t_.certs().Delete(t_.ctx(), leaf).value(), true);
  ASSERT_EQ(Send(admin_, "POST", "/ca/" + sub + "/delete").Status, 303);
  events.Disconnect();
  ASSERT_TRUE(events.Wait(std::chrono::seconds(5)));
  std::string body = events.Body();
  std::size_t n = 0;
  for (std::size_t at = body.find("event: certificates"); at != std::string::npos;
       at = body.find("event: certificates", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 4u) << body;
}

TEST_F(LocalCAPagesTest, Downloads) {
  std::string root = MustRoot();
  std::string sub = MustIntermediate(root);
  auto ca = cas_->Get(t_.ctx(), sub).value().value();
  auto cer = Send(viewer_, "GET", "/ca/" + sub + "/download/cer");
  ASSERT_EQ(cer.Status, 200);
  EXPECT_EQ(cer.Header.Get("Content-Type"), "application/pkix-cert");
  EXPECT_EQ(cer.Header.Get("Content-Disposition"), "attachment; filename=\"example-tls-ca.cer\"");
  EXPECT_TRUE(ossl::ParseCertDER(cer.Body).has_value());
  auto pem = Send(viewer_, "GET", "/ca/" + sub + "/download/pem");
  EXPECT_EQ(pem.Body, ca.CertificatePEM);
  EXPECT_EQ(pem.Header.Get("Content-Disposition"), "attachment; filename=\"example-tls-ca.pem\"");
  auto chain = Send(viewer_, "GET", "/ca/" + sub + "/download/chain");
  EXPECT_EQ(chain.Body, ca.CertificatePEM + ca.ChainPEM);
  EXPECT_EQ(chain.Header.Get("Content-Disposition"), "attachment; filename=\"example-tls-ca-chain.pem\"");
  auto root_chain = Send(viewer_, "GET", "/ca/" + root + "/download/chain");
  EXPECT_EQ(root_chain.Body, cas_->Get(t_.ctx(), root).value()->CertificatePEM);
  ASSERT_TRUE(issuer_->SignCRL(t_.ctx(), sub).has_value());
  auto crl = Send(viewer_, "GET", "/ca/" + sub + "/download/crl");
  ASSERT_EQ(crl.Status, 200);
  EXPECT_EQ(crl.Header.Get("Content-Type"), "application/pkix-crl");
  EXPECT_EQ(crl.Body, cas_->CRL(t_.ctx(), sub).value().DER);
}

TEST_F(LocalCAPagesTest, RefusalsInEnglishAndGerman) {
  std::string root = MustRoot();
  std::string sub = MustIntermediate(root);
  store::LocalCA offline{.Name = "Offline Root", .KeyType = "ec256",
                         .CertificatePEM = cas_->Get(t_.ctx(), root).value()->CertificatePEM, .Imported = true};
  ASSERT_TRUE(cas_->Create(t_.ctx(), offline).has_value());
  std::string leaf = MustIssue(sub);
  const struct {
    std::string_view name;
    std::string method, path;
    Fields fields;
    int status;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {"unknown CA", "GET", "/ca/nosuch", {}, 404, "err.localca.not_found", {}},
      {"unknown format", "GET", "/ca/" + root + "/download/der", {}, 404, "err.localca.not_found", {}},
      {"no list yet", "GET", "/ca/" + root + "/download/crl", {}, 404, "err.crl.none", {}},
      {"intermediate form without key", "GET", "/ca/" + offline.ID + "/intermediate", {}, 400, "err.localca.no_key", {"Offline Root"}},
      {"issue form without key", "GET", "/ca/" + offline.ID + "/issue", {}, 400, "err.localca.no_key", {"Offline Root"}},
      {"intermediate below an intermediate", "GET", "/ca/" + sub + "/intermediate", {}, 400, "err.localca.not_root", {}},
      {"intermediate post below an intermediate", "POST", "/ca/" + sub + "/intermediate", {{"name", "x"}}, 400, "err.localca.not_root", {}},
      {"issue form of a created root", "GET", "/ca/" + root + "/issue", {}, 400, "err.localca.root_issues", {}},
      {"issue with a created root", "POST", "/ca/" + root + "/issue", {{"names", "a.corp.example"}}, 400, "err.localca.root_issues", {}},
      {"no names", "POST", "/ca/" + sub + "/issue", {{"names", " , ;"}, {"days", "90"}}, 400, "err.localca.name_required", {}},
      {"root without name", "POST", "/ca", {{"years", "5"}, {"key_type", "ec256"}}, 400, "err.localca.name_required", {}},
      {"root for 11 years", "POST", "/ca", {{"name", "R"}, {"years", "11"}, {"key_type", "ec256"}}, 400, "err.localca.root_years", {"10"}},
      {"years beyond any number", "POST", "/ca", {{"name", "R"}, {"years", "9999999999999999999"}, {"key_type", "ec256"}}, 400, "err.localca.root_years", {"10"}},
      {"domain with a blank", "POST", "/ca", {{"name", "R"}, {"years", "2"}, {"key_type", "ec256"}, {"permitted", "a b.example"}}, 400, "err.localca.domain_invalid", {"a b.example"}},
      {"unknown key type", "POST", "/ca", {{"name", "R"}, {"years", "2"}, {"key_type", "dsa1024"}}, 400, "err.localca.key_type", {"dsa1024"}},
      {"unknown CA purpose", "POST", "/ca/" + root + "/intermediate", {{"name", "I"}, {"years", "2"}, {"key_type", "ec256"}, {"purpose", "all"}}, 400, "err.localca.purpose", {"all"}},
      {"days -1", "POST", "/ca/" + sub + "/issue", {{"names", "a.corp.example"}, {"days", "-1"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}, 400, "err.localca.leaf_days", {"825"}},
      {"leaf purpose outside the CA's", "POST", "/ca/" + sub + "/issue", {{"names", "a.corp.example"}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "email"}}, 400, "err.localca.leaf_purpose", {"email"}},
      {"in use", "POST", "/ca/" + sub + "/delete", {}, 409, "err.localca.in_use", {}},
  };
  for (const auto& c : kCases) {
    for (std::string lang : {"en", "de"}) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      auto got = Send(admin_, c.method, c.path, c.fields, lang);
      EXPECT_EQ(got.Status, c.status);
      std::string want;
      switch (c.args.size()) {
        case 0: want = i18n::T(lang, c.key); break;
        default: want = i18n::T(lang, c.key, c.args[0]); break;
      }
      EXPECT_EQ(got.Body, want + "\n");
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas"), "3") << "no refusal stored a CA";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE is_ca = 0"), "1") << "no refusal stored a certificate";
  (void)leaf;
}

// A CA without name constraints holds DNS names to the host-name rule of
// every certificate here; addresses keep their own checks.
TEST_F(LocalCAPagesTest, UnconstrainedCAIssuesOnlyHostNames) {
  std::string sub = MustIntermediate(MustRoot("Free Root", ""));
  const struct {
    std::string_view names;
    std::string key, arg;  // empty: issued
  } kCases[] = {
      {"-x.example", "err.name.hyphen", "-x.example"},
      {"app.example, a!b.example", "err.name.char", "a!b.example"},
      {"app.example, 10.0.0.20", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.names);
    auto got = Send(operator_, "POST", "/ca/" + sub + "/issue",
                    {{"names", std::string(c.names)}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}});
    if (c.key.empty()) {
      EXPECT_EQ(got.Status, 303) << got.Body;
      continue;
    }
    EXPECT_EQ(got.Status, 400);
    EXPECT_EQ(got.Body, i18n::T("en", c.key, c.arg) + "\n");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE is_ca = 0"), "1") << "only the good names were issued";
}

TEST_F(LocalCAPagesTest, DeleteRefusesWhileUsedOrListed) {
  std::string root = MustRoot();
  std::string sub = MustIntermediate(root);
  EXPECT_EQ(Send(admin_, "POST", "/ca/" + root + "/delete").Status, 409) << "an intermediate below it";
  std::string leaf = MustIssue(sub);
  ASSERT_TRUE(issuer_->SignCRL(t_.ctx(), sub).has_value());
  ASSERT_TRUE(t_.certs().Delete(t_.ctx(), leaf).value());
  auto listed_until = cas_->ListedUntil(t_.ctx(), sub, base::RealClock::Get().Now()).value();
  auto listed = Send(admin_, "POST", "/ca/" + sub + "/delete", {}, "de");
  EXPECT_EQ(listed.Status, 409);
  EXPECT_EQ(listed.Body, i18n::T("de", "err.localca.listed", base::FormatRFC3339(listed_until).substr(0, 10)) + "\n");

  // A CA that never signed a list goes as soon as nothing uses it, its own
  // row with it.
  std::string other = MustIntermediate(root, "tls-client");
  std::string own_row = cas_->Get(t_.ctx(), other).value()->CertificateID;
  std::string other_leaf = Send(operator_, "POST", "/ca/" + other + "/issue",
                                {{"names", "dev.corp.example"}, {"days", "30"}, {"key_type", "ec256"}, {"purpose", "tls-client"}})
                               .Location;
  ASSERT_TRUE(t_.certs().Delete(t_.ctx(), other_leaf.substr(other_leaf.rfind('/') + 1)).value());
  auto gone = Send(admin_, "POST", "/ca/" + other + "/delete");
  EXPECT_EQ(gone.Status, 303);
  EXPECT_EQ(gone.Location, "/ca");
  EXPECT_FALSE(cas_->Get(t_.ctx(), other).value().has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE id = '" + own_row + "'"), "0");
  EXPECT_EQ(Count("SELECT action || '|' || target FROM audit_log ORDER BY rowid DESC LIMIT 1"), "localca_delete|Example TLS CA");
}

// A failing write of the certificate rows: the trigger refuses every
// insert that matches its condition.
void FailCertificateInserts(store::testing::TestDB& db, std::string_view when) {
  db.MustExec("CREATE TRIGGER fail_rows BEFORE INSERT ON certificates WHEN " + std::string(when) +
              " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

TEST_F(LocalCAPagesTest, AFailedCARowLeavesNoCAAndARetryMakesOne) {
  FailCertificateInserts(t_.db(), "NEW.is_ca = 1");
  auto failed = Send(admin_, "POST", "/ca", {{"name", "Root"}, {"years", "2"}, {"key_type", "ec256"}});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "internal error\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas"), "0");
  t_.db().MustExec("DROP TRIGGER fail_rows");
  MustRoot("Root");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas l JOIN certificates c ON c.id = l.certificate_id"), "1");
}

TEST_F(LocalCAPagesTest, AFailedIssueLeavesNoSerialNoRow) {
  std::string sub = MustIntermediate(MustRoot());
  FailCertificateInserts(t_.db(), "NEW.is_ca = 0");
  auto failed = Send(operator_, "POST", "/ca/" + sub + "/issue",
                     {{"names", "app.corp.example"}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}, "de");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, i18n::T("de", "err.internal") + "\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_ca_issued"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE is_ca = 0"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'localca_issue'"), "0");
}

// A new CA and an issued certificate are stored with their audit entry or
// not at all: the audit entry, written last, failing leaves neither.
TEST_F(LocalCAPagesTest, AFailingAuditEntryLeavesNoCAAndNoIssue) {
  auto refuse = [&](std::string_view action) {
    t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                     std::string(action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  };
  refuse("localca_root");
  auto root = Send(admin_, "POST", "/ca", {{"name", "Root"}, {"years", "2"}, {"key_type", "ec256"}});
  t_.db().MustExec("DROP TRIGGER refuse_audit");
  EXPECT_EQ(root.Status, 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates"), "0");

  std::string sub = MustIntermediate(MustRoot());
  refuse("localca_issue");
  auto issued = Send(operator_, "POST", "/ca/" + sub + "/issue",
                     {{"names", "app.corp.example"}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}});
  t_.db().MustExec("DROP TRIGGER refuse_audit");
  EXPECT_EQ(issued.Status, 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_ca_issued"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE is_ca = 0"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cert_history"), "0");

  refuse("localca_delete");
  EXPECT_EQ(Send(admin_, "POST", "/ca/" + sub + "/delete").Status, 500);
  t_.db().MustExec("DROP TRIGGER refuse_audit");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas WHERE id = '" + sub + "'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas l JOIN certificates c ON c.id = l.certificate_id WHERE l.id = '" +
                  sub + "'"),
            "1");
}

TEST_F(LocalCAPagesTest, BadInput) {
  std::string root = MustRoot();
  std::string sub = MustIntermediate(root);
  store::LocalCA garbage{.Name = "Broken", .KeyType = "ec256", .CertificatePEM = "not a certificate", .KeyEnc = "x"};
  ASSERT_TRUE(cas_->Create(t_.ctx(), garbage).has_value());
  std::string long_name(10 * 1024, 'a');
  const struct {
    std::string_view name;
    const TestSession* who;
    std::string method, path;
    Fields fields;
    bool csrf;
    int status;
  } kCases[] = {
      {"names of 10 KB", &operator_, "POST", "/ca/" + sub + "/issue", {{"names", long_name + ".corp.example"}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}, true, 400},
      {"control characters in a name", &operator_, "POST", "/ca/" + sub + "/issue", {{"names", "a\x01.corp.example"}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}, true, 400},
      {"root name of 10 KB", &admin_, "POST", "/ca", {{"name", long_name}, {"years", "2"}, {"key_type", "ec256"}}, true, 400},
      {"not UTF-8", &admin_, "POST", "/ca", {{"name", "\xff\xfe"}, {"years", "2"}, {"key_type", "ec256"}}, true, 400},
      {"id of 10 KB", &viewer_, "GET", "/ca/" + long_name, {}, true, 404},
      {"id with dots", &viewer_, "GET", "/ca/..%2F" + root, {}, true, 404},
      {"format with a path", &viewer_, "GET", "/ca/" + root + "/download/..%2Fpem", {}, true, 404},
      {"garbage CA: tree", &viewer_, "GET", "/ca", {}, true, 200},
      {"garbage CA: page", &viewer_, "GET", "/ca/" + garbage.ID, {}, true, 200},
      {"garbage CA: cer", &viewer_, "GET", "/ca/" + garbage.ID + "/download/cer", {}, true, 500},
      {"garbage CA: pem", &viewer_, "GET", "/ca/" + garbage.ID + "/download/pem", {}, true, 500},
      {"garbage CA: issue", &operator_, "POST", "/ca/" + garbage.ID + "/issue", {{"names", "a.corp.example"}, {"days", "9"}, {"key_type", "ec256"}}, true, 400},
      {"no CSRF", &admin_, "POST", "/ca", {{"name", "R"}, {"years", "2"}, {"key_type", "ec256"}}, false, 403},
      {"viewer creates", &viewer_, "POST", "/ca", {{"name", "R"}, {"years", "2"}, {"key_type", "ec256"}}, true, 403},
      {"viewer issues", &viewer_, "POST", "/ca/" + sub + "/issue", {{"names", "a.corp.example"}}, true, 403},
      {"operator deletes", &operator_, "POST", "/ca/" + sub + "/delete", {}, true, 403},
      {"operator opens the root form", &operator_, "GET", "/ca/new", {}, true, 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Send(*c.who, c.method, c.path, c.fields, "en", c.csrf);
    EXPECT_EQ(got.Status, c.status) << got.Body.substr(0, 200);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_cas"), "3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM certificates WHERE is_ca = 0"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM local_ca_issued"), "0");
}

TEST_F(LocalCAPagesTest, LiteralRoutesReachTheirOwnHandlers) {
  auto form = Send(admin_, "GET", "/ca/new");
  EXPECT_EQ(form.Status, 200);
  EXPECT_NE(form.Body.find("action=\"/ca\""), std::string::npos);
  EXPECT_NE(form.Body.find("name=\"permitted\""), std::string::npos);
  auto made = Send(admin_, "POST", "/ca", {{"name", "new"}, {"years", "2"}, {"key_type", "ec256"}});
  EXPECT_EQ(made.Status, 303);
  EXPECT_NE(IDOf(made), "new");
}

TEST_F(LocalCAPagesTest, LinksImportedCertificatesToTheirCAOnly) {
  std::string sub = MustIntermediate(MustRoot());
  auto loaded = issuer_->LoadCA(t_.ctx(), sub).value();
  auto root_cert = localca::ParseCert(cas_->Get(t_.ctx(), sub).value()->ChainPEM).value();
  auto leaf = localca::IssueLeaf(base::RealClock::Get(), *loaded.Cert, *loaded.Key, *root_cert,
                                 {.CAPurpose = "tls-server", .Names = {"old.corp.example"}, .Purpose = "tls-server",
                                  .Days = 30, .KeyType = "ec256"})
                  .value();
  auto imported = t_.certs()
                      .CreateImported(t_.ctx(),
                                      {.CommonName = "old.corp.example",
                                       .NotAfter = ossl::NotAfter(*leaf.Cert),
                                       .Material = {.CertificatePEM = leaf.CertPEM}},
                                      "")
                      .value();
  // A CA of the same name but another key issued nothing of it.
  auto stranger = localca::NewRoot(base::RealClock::Get(), {.Name = "Example TLS CA", .Years = 2, .KeyType = "ec256"}).value();
  auto stranger_key = localca::ParseKey(stranger.KeyPEM.View()).value();
  auto forged = localca::IssueLeaf(base::RealClock::Get(), *stranger.Cert, *stranger_key, *stranger.Cert,
                                   {.CAPurpose = "any", .Names = {"forged.corp.example"}, .Purpose = "tls-server",
                                    .Days = 30, .KeyType = "ec256"});
  ASSERT_TRUE(forged.has_value()) << forged.error().Message();
  ASSERT_TRUE(ossl::SameNameDER(*X509_get_issuer_name(forged->Cert.get()), *X509_get_subject_name(loaded.Cert.get())))
      << "the forged leaf names the intermediate as its issuer";
  auto foreign = t_.certs()
                     .CreateImported(t_.ctx(),
                                     {.CommonName = "forged.corp.example",
                                      .NotAfter = ossl::NotAfter(*forged->Cert),
                                      .Material = {.CertificatePEM = forged->CertPEM}},
                                     "")
                     .value();
  ASSERT_EQ(Send(viewer_, "GET", "/ca").Status, 200);
  EXPECT_EQ(t_.certs().Get(t_.ctx(), imported.ID).value().LocalCAID, sub);
  EXPECT_EQ(t_.certs().Get(t_.ctx(), foreign.ID).value().LocalCAID, "");
  auto tree = Send(viewer_, "GET", "/ca");
  EXPECT_NE(tree.Body.find("/certificates/" + imported.ID), std::string::npos);
}

TEST_F(LocalCAPagesTest, LinkingReadsUnlinkableRowsAgainOnlyAfterAChange) {
  std::string sub = MustIntermediate(MustRoot());
  auto stranger = localca::NewRoot(base::RealClock::Get(), {.Name = "Stranger", .Years = 2, .KeyType = "ec256"}).value();
  ASSERT_TRUE(t_.certs()
                  .CreateImported(t_.ctx(),
                                  {.CommonName = "foreign.example",
                                   .NotAfter = ossl::NotAfter(*stranger.Cert),
                                   .Material = {.CertificatePEM = stranger.CertPEM}},
                                  "")
                  .has_value());
  int material_reads = 0;
  t_.db().db().TraceForTest([&](std::string_view sql) {
    if (sql.starts_with("SELECT id, material_rev, certificate_pem FROM certificates")) material_reads++;
  });
  auto reads_of_tree = [&] {
    material_reads = 0;
    EXPECT_EQ(Send(viewer_, "GET", "/ca").Status, 200);
    return material_reads;
  };
  EXPECT_EQ(reads_of_tree(), 1) << "the first pass reads the imported row";
  EXPECT_EQ(reads_of_tree(), 0) << "nothing changed: nothing read";
  MustIssue(sub);
  EXPECT_EQ(reads_of_tree(), 1) << "the rows changed: read again";
  EXPECT_EQ(reads_of_tree(), 0);
  t_.db().db().TraceForTest(nullptr);
}

class LocalCAOffTest : public LocalCAPagesTest {
 protected:
  LocalCAOffTest() : LocalCAPagesTest(false) {}
};

TEST_F(LocalCAOffTest, EveryRouteAnswersOff) {
  const struct {
    std::string method, path;
  } kCases[] = {{"GET", "/ca"},          {"GET", "/ca/x"},           {"GET", "/ca/x/download/pem"},
                {"GET", "/ca/new"},      {"GET", "/ca/x/intermediate"}, {"GET", "/ca/x/issue"},
                {"POST", "/ca"},         {"POST", "/ca/x/intermediate"}, {"POST", "/ca/x/issue"},
                {"POST", "/ca/x/delete"}};
  for (const auto& c : kCases) {
    for (std::string lang : {"en", "de"}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + lang);
      auto got = Send(admin_, c.method, c.path, {}, lang);
      EXPECT_EQ(got.Status, 404);
      EXPECT_EQ(got.Body, i18n::T(lang, "err.localca.off") + "\n");
    }
  }
}

}  // namespace
}  // namespace quorvane::web
